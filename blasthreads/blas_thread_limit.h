// Scoped limits on OpenBLAS's thread count, safe when calls overlap.
//
// The count is process-wide, not per thread, and each module linking
// OpenBLAS has a copy of its own (see cmake/Velmar.cmake).  Overlapping
// calls of a module that each set the count and restored the value they
// found would race, and the last to finish could leave the count the other
// one set.  Here every limit is a request counted by the module's
// ThreadCountRequests: the count is the smallest request in force (never
// above the count found before the first one), and the count found is
// restored when the last request ends.
#ifndef VELMAR_BLASTHREADS_BLAS_THREAD_LIMIT_H_
#define VELMAR_BLASTHREADS_BLAS_THREAD_LIMIT_H_

#include <algorithm>
#include <mutex>
#include <set>

#include "velmar/module/thread_limit.h"

extern "C" {
void openblas_set_num_threads(int count);
int openblas_get_num_threads(void);
}

namespace velmar::blas {

// The thread-count requests in force on this module's OpenBLAS.  One per
// module (a function-local static of an inline function, private to the
// module).  Any thread may add or drop requests.
class ThreadCountRequests {
 public:
  static ThreadCountRequests& instance() {
    static ThreadCountRequests requests;
    return requests;
  }

  void add(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (requests_.empty()) found_ = openblas_get_num_threads();
    requests_.insert(count);
    apply();
  }

  void drop(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.erase(requests_.find(count));
    if (requests_.empty()) {
      openblas_set_num_threads(found_);
    } else {
      apply();
    }
  }

 private:
  ThreadCountRequests() = default;

  void apply() {
    const int count = std::min(found_, *requests_.begin());
    if (count != openblas_get_num_threads()) openblas_set_num_threads(count);
  }

  std::mutex mutex_;
  std::multiset<int> requests_;
  int found_ = 0;
};

// Holds OpenBLAS's count at `count` threads or fewer for its lifetime; a
// count of 0 or less requests nothing.  Create and destroy it on one
// thread, outside any parallel loop that calls BLAS.
class BlasThreadLimit {
 public:
  explicit BlasThreadLimit(int count) : count_(count) {
    if (count_ > 0) ThreadCountRequests::instance().add(count_);
  }
  ~BlasThreadLimit() {
    if (count_ > 0) ThreadCountRequests::instance().drop(count_);
  }
  BlasThreadLimit(const BlasThreadLimit&) = delete;
  BlasThreadLimit& operator=(const BlasThreadLimit&) = delete;

 private:
  int count_;
};

// The limit a module call holds around its work: the host's thread limit
// (none when the host sets none).
class HostBlasThreadLimit : public BlasThreadLimit {
 public:
  HostBlasThreadLimit() : BlasThreadLimit(qaThreadLimit()) {}
};

}  // namespace velmar::blas

#endif  // VELMAR_BLASTHREADS_BLAS_THREAD_LIMIT_H_
