// posfitMain: runs the AVX2 build of the solver where the processor has
// AVX2, the portable build elsewhere (see posfit.h).
#include "unmix/posfit.h"

namespace velmar::unmix {
inline namespace VELMAR_POSFIT_BUILD {

PosfitStatus posfitMain(const double* A, const double* b, const double* w0, double tol, int n,
                        uint64_t maxIter, double* x, NonFiniteInput nonFinite) {
#if defined(VELMAR_POSFIT_HAS_AVX2_BUILD)
  static const bool processorHasAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  if (processorHasAvx2) return avx2::posfitSolve(A, b, w0, tol, n, maxIter, x, nonFinite);
#endif
  return posfitSolve(A, b, w0, tol, n, maxIter, x, nonFinite);
}

}  // namespace VELMAR_POSFIT_BUILD
}  // namespace velmar::unmix
