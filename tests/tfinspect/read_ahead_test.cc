// ReadAhead: the stream arrives whole and in order through a small ring, in
// pieces of any size; an error arrives after the bytes read before it; the
// thread reads no further ahead than the ring holds; and destruction
// returns whatever the thread is doing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tfinspect/read_ahead.h"

namespace tfinspect {
namespace {

constexpr size_t kBuffers = 3;
constexpr size_t kBufferBytes = 64;

char byteAt(size_t position) { return static_cast<char>(position % 251); }

std::string expectedBytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = byteAt(i);
  return bytes;
}

// A stream of `size` bytes handed out in uneven pieces, failing when a read
// would pass `failAt`.  Counts what the thread has read.
struct PatternStream {
  size_t size;
  size_t failAt = SIZE_MAX;
  std::atomic<size_t> position{0};
  size_t calls = 0;

  size_t read(char* destination, size_t capacity) {
    const size_t at = position.load();
    size_t count = std::min({capacity, size - at, 1 + (calls++ * 37) % 50});
    if (at + count > failAt) throw std::runtime_error("failed at " + std::to_string(failAt));
    for (size_t i = 0; i < count; ++i) destination[i] = byteAt(at + i);
    position += count;
    return count;
  }
};

ReadAhead::ReadFunction reader(PatternStream& stream) {
  return [&stream](char* destination, size_t capacity) { return stream.read(destination, capacity); };
}

// Everything next() gives until the end; the pieces' sizes in `pieces`.
std::string drain(ReadAhead& ahead, std::vector<size_t>* pieces = nullptr) {
  std::string all;
  for (std::string_view piece; !(piece = ahead.next()).empty();) {
    all.append(piece);
    if (pieces) pieces->push_back(piece.size());
  }
  return all;
}

TEST(ReadAhead, DeliversTheWholeStreamInOrderInFullBuffers) {
  ReadAheadRing ring(kBuffers, kBufferBytes);
  for (size_t size : {size_t{0}, size_t{1}, kBufferBytes - 1, kBufferBytes, kBufferBytes + 1,
                      kBuffers * kBufferBytes, 20 * kBufferBytes + 7}) {
    PatternStream stream{size};
    std::vector<size_t> pieces;
    {
      ReadAhead ahead(reader(stream), ring);  // the same ring, lent in turn
      EXPECT_EQ(drain(ahead, &pieces), expectedBytes(size)) << size;
      EXPECT_TRUE(ahead.next().empty()) << size;  // and stays at the end
    }
    for (size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_EQ(pieces[i], kBufferBytes) << size;
  }
}

TEST(ReadAhead, RaisesTheErrorAfterTheBytesReadBeforeIt) {
  ReadAheadRing ring(kBuffers, kBufferBytes);
  PatternStream stream{10 * kBufferBytes, 5 * kBufferBytes + 10};
  ReadAhead ahead(reader(stream), ring);
  std::string got;
  for (int i = 0; i < 5; ++i) got.append(ahead.next());
  EXPECT_EQ(got, expectedBytes(5 * kBufferBytes));
  for (int again = 0; again < 2; ++again) {  // not a false end the second time
    try {
      ahead.next();
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "failed at 330");
    }
  }
}

// Waits up to a few seconds for `done`.
template <class Condition>
bool eventually(Condition done) {
  for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

TEST(ReadAhead, ReadsNoFurtherAheadThanTheRingHolds) {
  ReadAheadRing ring(kBuffers, kBufferBytes);
  PatternStream stream{100 * kBufferBytes};
  ReadAhead ahead(reader(stream), ring);
  const size_t full = kBuffers * kBufferBytes;
  ASSERT_TRUE(eventually([&] { return stream.position.load() == full; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(stream.position.load(), full);
  ahead.next();  // holds one buffer: still nothing to fill
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(stream.position.load(), full);
  ahead.next();  // gives the first back
  ASSERT_TRUE(eventually([&] { return stream.position.load() == full + kBufferBytes; }));
}

TEST(ReadAhead, DestructionReturnsWhileTheThreadWaitsOrReads) {
  ReadAheadRing ring(kBuffers, kBufferBytes);
  for (int taken : {0, 1, 2}) {
    PatternStream stream{1000 * kBufferBytes};
    {
      ReadAhead ahead(reader(stream), ring);
      for (int i = 0; i < taken; ++i) ahead.next();
    }  // the thread may be blocked on a full ring or in a read: joined either way
    EXPECT_LE(stream.position.load(), (kBuffers + taken) * kBufferBytes) << taken;
  }
  PatternStream stream{10};
  ReadAhead again(reader(stream), ring);  // the ring came back each time
  EXPECT_EQ(drain(again), expectedBytes(10));
}

TEST(ReadAhead, RefusesARingLentAlready) {
  ReadAheadRing ring(kBuffers, kBufferBytes);
  PatternStream first{10};
  PatternStream second{10};
  ReadAhead ahead(reader(first), ring);
  EXPECT_THROW({ ReadAhead other(reader(second), ring); }, std::logic_error);
  EXPECT_EQ(drain(ahead), expectedBytes(10));
}

}  // namespace
}  // namespace tfinspect
