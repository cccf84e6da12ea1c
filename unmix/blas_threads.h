// Scoped limit on OpenBLAS's thread count.
#ifndef VELMAR_UNMIX_BLAS_THREADS_H_
#define VELMAR_UNMIX_BLAS_THREADS_H_

#include "unmix/lapack.h"

namespace velmar::unmix {

// Sets OpenBLAS's process-wide thread count for the lifetime of the object
// and restores the previous count afterwards.  Construct and destroy it on
// the calling thread, outside any parallel loop; calls of the unmixing
// modules do not overlap, so they do not fight over the setting.
class BlasThreadLimit {
 public:
  explicit BlasThreadLimit(int count) : previous_(openblas_get_num_threads()) {
    openblas_set_num_threads(count);
  }
  ~BlasThreadLimit() { openblas_set_num_threads(previous_); }
  BlasThreadLimit(const BlasThreadLimit&) = delete;
  BlasThreadLimit& operator=(const BlasThreadLimit&) = delete;

 private:
  int previous_;
};

}  // namespace velmar::unmix

#endif  // VELMAR_UNMIX_BLAS_THREADS_H_
