// CRC-32C against published check values and values TensorFlow wrote, for
// each way of computing it; the instruction's interleaved streams against
// the table at every length, alignment and start value around the stream
// sizes; and the mask TensorFlow and LevelDB store checksums under.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "graphport/checkpoint/crc32c.h"

namespace graphport::crc32c {
namespace {

using Extend = uint32_t (*)(uint32_t, const void*, size_t);

struct Way {
  const char* name;
  Extend extend;
};

// The ways this machine can run: the table always, the instruction when
// present, and the dispatching entry point.
std::vector<Way> ways() {
  std::vector<Way> all = {{"Table", extendTable}, {"Dispatch", crc32c::extend}};
  if (hardwareAvailable()) all.push_back({"Hardware", extendHardware});
  return all;
}

std::string iota(int first, int step, int count) {
  std::string bytes;
  for (int i = 0; i < count; ++i) bytes += static_cast<char>(first + step * i);
  return bytes;
}

struct KnownValue {
  const char* name;
  std::string bytes;
  uint32_t crc;
};

const KnownValue kKnownValues[] = {
    {"Empty", "", 0},
    {"CheckString", "123456789", 0xe3069283},
    // The iSCSI test vectors.
    {"ThirtyTwoZeros", std::string(32, '\0'), 0x8a9136aa},
    {"ThirtyTwoOnes", std::string(32, '\xff'), 0x62a8ab43},
    {"Ascending", iota(0, 1, 32), 0x46dd794e},
    {"Descending", iota(31, -1, 32), 0x113fdb5c},
    {"ReadCommandPdu",
     std::string("\x01\xc0\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                 "\x14\x00\x00\x00\x00\x00\x04\x00\x00\x00\x00\x14\x00\x00\x00\x18"
                 "\x28\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00",
                 48),
     0xd9963a56},
    // Float tensors of a checkpoint TensorFlow wrote (half_plus_two_tf2):
    // 0.5 and 2.0, whose entries record 0x1f273806 and 0x4f78fd10 masked.
    {"TensorflowHalf", std::string("\x00\x00\x00\x3f", 4), 0x26973e52},
    {"TensorflowTwo", std::string("\x00\x00\x00\x40", 4), 0x091c567b},
};

TEST(Crc32cTest, KnownValuesEveryWay) {
  for (const Way& way : ways()) {
    for (const KnownValue& known : kKnownValues) {
      SCOPED_TRACE(std::string(way.name) + " " + known.name);
      EXPECT_EQ(way.extend(0, known.bytes.data(), known.bytes.size()), known.crc);
    }
  }
}

TEST(Crc32cTest, ExtendingContinuesTheChecksum) {
  const std::string text = "The quick brown fox jumps over the lazy dog, twice over.";
  for (const Way& way : ways()) {
    SCOPED_TRACE(way.name);
    const uint32_t whole = way.extend(0, text.data(), text.size());
    for (size_t split = 0; split <= text.size(); ++split) {
      const uint32_t first = way.extend(0, text.data(), split);
      EXPECT_EQ(way.extend(first, text.data() + split, text.size() - split), whole);
    }
  }
}

// The lengths where the instruction's loops change: the 8-byte words, the
// short and long blocks of three streams, and what follows them.
TEST(Crc32cTest, HardwareMatchesTableAtEveryBoundary) {
  if (!hardwareAvailable()) GTEST_SKIP() << "no SSE4.2 on this processor";
  std::mt19937 random(7);
  std::string buffer(3 * 8192 * 2 + 3 * 256 * 3 + 64, '\0');
  for (char& byte : buffer) byte = static_cast<char>(random());
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 3 * 256 + 40; ++n) lengths.push_back(n);
  for (size_t base : {3 * 256 * 2, 3 * 8192, 3 * 8192 + 3 * 256, 2 * 3 * 8192}) {
    for (size_t n = base - 9; n <= base + 9; ++n) lengths.push_back(n);
  }
  for (size_t length : lengths) {
    for (size_t offset = 0; offset < 8; ++offset) {
      const uint32_t start = static_cast<uint32_t>(random());
      ASSERT_EQ(extendHardware(start, buffer.data() + offset, length),
                extendTable(start, buffer.data() + offset, length))
          << "length " << length << ", offset " << offset;
    }
  }
}

TEST(Crc32cTest, MaskRoundTripsAndChangesTheValue) {
  for (const KnownValue& known : kKnownValues) {
    const uint32_t crc = known.crc;
    EXPECT_NE(mask(crc), crc) << known.name;
    EXPECT_NE(mask(mask(crc)), crc) << known.name;
    EXPECT_EQ(unmask(mask(crc)), crc) << known.name;
    EXPECT_EQ(unmask(unmask(mask(mask(crc)))), crc) << known.name;
  }
}

// Checksums TensorFlow stored, masked, next to the bytes they cover.
TEST(Crc32cTest, MaskMatchesTensorflow) {
  EXPECT_EQ(mask(0x26973e52), 0x1f273806u);  // the 0.5 tensor's entry
  EXPECT_EQ(mask(0x091c567b), 0x4f78fd10u);  // the 2.0 tensor's entry
  // The 4 bytes after a string tensor's length 613: the masked checksum of
  // that length as a 32-bit integer.
  const uint32_t length = 613;
  EXPECT_EQ(mask(value(&length, sizeof length)), 0x365ea6b1u);
}

}  // namespace
}  // namespace graphport::crc32c
