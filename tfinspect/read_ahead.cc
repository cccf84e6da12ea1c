/*
 * Runs a producer thread that fills the ring's buffers in order with the stream's pieces, while
 * next() hands those pieces to one consumer. One mutex and one condition variable guard the
 * counters filled_, released_ and taken_. Piece i lives in buffer i % count, and the thread never
 * gets more than count pieces ahead of the pieces released, so it cannot overwrite a buffer the
 * caller may still hold.
 */
#include "tfinspect/read_ahead.h"

#include <algorithm>
#include <stdexcept>

namespace tfinspect {

ReadAheadRing::ReadAheadRing(size_t count, size_t bytes)
    : bufferBytes(std::max<size_t>(bytes, 1)), buffers(std::max<size_t>(count, 1)) {
  for (auto& buffer : buffers) buffer.reset(new char[bufferBytes]);
}

ReadAhead::ReadAhead(ReadFunction read, ReadAheadRing& ring)
    : read_(std::move(read)), ring_(ring), sizes_(ring.buffers.size()) {
  if (ring_.lent) throw std::logic_error("A read-ahead ring was lent twice at once");
  thread_ = std::thread(&ReadAhead::run, this);
  ring_.lent = true;
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
  ring_.lent = false;
}

void ReadAhead::run() {
  const size_t count = sizes_.size();
  std::exception_ptr failure;
  for (uint64_t piece = 0;; ++piece) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // With 3 buffers, the thread fills pieces 0, 1 and 2 and then waits until released_ is 1,
      // which happens on the caller's next() after it took piece 0.
      changed_.wait(lock, [&] { return stopping_ || piece - released_ < count; });
      if (stopping_) break;
    }
    // The buffer is the thread's alone until `filled_` counts it.
    size_t size = 0;
    try {
      size = fill(piece % count);
    } catch (...) {
      failure = std::current_exception();
      break;
    }
    if (size == 0) break;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++filled_;
    }
    changed_.notify_all();
    if (size < ring_.bufferBytes) break;  // the stream ended inside it
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    failure_ = failure;
  }
  changed_.notify_all();
}

size_t ReadAhead::fill(size_t index) {
  char* const buffer = ring_.buffers[index].get();
  size_t& size = sizes_[index];
  size = 0;
  while (size < ring_.bufferBytes) {
    const size_t got = read_(buffer + size, ring_.bufferBytes - size);
    if (got == 0) break;
    size += got;
  }
  return size;
}

std::string_view ReadAhead::next() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (holding_) {
    ++released_;
    holding_ = false;
    changed_.notify_all();
  }
  changed_.wait(lock, [&] { return filled_ > taken_ || finished_; });
  if (filled_ > taken_) {
    const size_t index = taken_++ % sizes_.size();
    holding_ = true;
    return {ring_.buffers[index].get(), sizes_[index]};
  }
  if (failure_) std::rethrow_exception(failure_);
  return {};
}

}  // namespace tfinspect
