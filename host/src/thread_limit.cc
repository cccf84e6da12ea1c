// The process's thread limit: TBB's global control and the value modules read.
#include "velmar/thread_limit.h"

#include <tbb/global_control.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "velmar/host_threads.h"

namespace {

std::atomic<int> limit{0};

}  // namespace

namespace velmar::host {

void setThreadLimit(int count) {
  if (count < 0) throw std::invalid_argument("the thread limit must be 0 or more");
  static std::mutex mutex;
  static std::unique_ptr<tbb::global_control> control;
  std::lock_guard<std::mutex> lock(mutex);
  // The new control takes effect before the old one goes; TBB obeys the
  // smallest of those alive.
  std::unique_ptr<tbb::global_control> next;
  if (count > 0) {
    next = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                 static_cast<size_t>(count));
  }
  control = std::move(next);
  limit.store(count, std::memory_order_relaxed);
}

int threadLimit() { return limit.load(std::memory_order_relaxed); }

}  // namespace velmar::host

extern "C" int qaThreadLimit(void) { return velmar::host::threadLimit(); }
