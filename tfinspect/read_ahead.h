// ReadAhead: pulls a byte stream on a thread of its own into a ring of a
// few large buffers while the caller consumes the buffers filled before, so
// that reading (and checksumming) one part of a stream overlaps whatever the
// caller does with the part before.  Memory stays at the ring's buffers.
//
// The stream's error, if any, is raised to the caller where it occurred:
// after the bytes read before it.  Destruction stops and joins the thread,
// also when it waits for a free buffer or the caller stopped early.
//
// The `read` function is called on the thread only, between construction
// and destruction, and must not be used by others meanwhile.  The ring is
// borrowed: allocated once by the owner of a series of ReadAheads (so each
// stream does not fault in fresh pages), lent to one at a time.  next() is
// for one consumer thread.
#ifndef TFINSPECT_READ_AHEAD_H_
#define TFINSPECT_READ_AHEAD_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace tfinspect {

// The buffers a ReadAhead fills in turn.
struct ReadAheadRing {
  ReadAheadRing(size_t count, size_t bufferBytes);

  size_t bufferBytes;
  std::vector<std::unique_ptr<char[]>> buffers;
  bool lent = false;  // to a ReadAhead now
};

class ReadAhead {
 public:
  // Copies at most `capacity` bytes of the stream into `destination` and
  // returns how many, 0 at its end; throws on failure.
  using ReadFunction = std::function<size_t(char* destination, size_t capacity)>;

  // Throws std::logic_error when the ring is lent already.
  ReadAhead(ReadFunction read, ReadAheadRing& ring);
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead();

  // The next bytes of the stream, valid until the next call or destruction:
  // a full buffer, but for the last; empty at the end.  Rethrows the
  // stream's error when it comes next.
  std::string_view next();

 private:
  void run();
  // Fills buffer `index` as far as the stream goes; returns the bytes in it.
  size_t fill(size_t index);

  ReadFunction read_;
  ReadAheadRing& ring_;       // buffer i % count holds the stream's i-th piece
  std::vector<size_t> sizes_;  // bytes in each buffer

  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_: pieces the thread filled, pieces the caller gave back,
  // whether the thread stopped (at the end or on `failure_`) or must stop.
  uint64_t filled_ = 0;
  uint64_t released_ = 0;
  bool finished_ = false;
  bool stopping_ = false;
  std::exception_ptr failure_;
  // The caller's side: pieces it took, whether it still holds the last.
  uint64_t taken_ = 0;
  bool holding_ = false;

  std::thread thread_;  // last: starts once the rest is in place
};

}  // namespace tfinspect

#endif  // TFINSPECT_READ_AHEAD_H_
