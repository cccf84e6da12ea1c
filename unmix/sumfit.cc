#include "unmix/sumfit.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "blasthreads/blas_thread_limit.h"
#include "unmix/lapack.h"
#include "unmix/thread_annotations.h"

namespace velmar::unmix {
namespace {

// The position among `negatives` whose ratio x[i] has the largest magnitude
// (the first of equal maxima; NaN never chosen), or -1 when there is none.
int removalPosition(const std::vector<int>& negatives, const std::vector<double>& x) {
  double best = -2147483648.0;
  int chosen = -1;
  for (int i : negatives) {
    const double magnitude = std::fabs(x[i]);
    if (magnitude > best) {
      best = magnitude;
      chosen = i;
    }
  }
  return chosen;
}

}  // namespace

void fcls(const PixelDims& pixelDims, const EndmemberDims& endmemberDims, size_t pixel,
          const double* B, double* result, SubsetSolverCache& solvers) {
  const size_t L = endmemberDims[0];
  const size_t p = endmemberDims[1];
  if (p == 0) return;
  const double* y = B + pixel * pixelDims[0];  // the first L values are used
  std::vector<int> S(p);
  std::iota(S.begin(), S.end(), 0);
  EndmemberSet current(p);
  std::vector<double> zLS(p), x(p);
  std::vector<int> negatives;
  const lapack_int bands = static_cast<lapack_int>(L), increment = 1;
  const double one = 1.0, zero = 0.0;
  for (;;) {
    const size_t k = S.size();
    const SubsetSolver& solver = solvers.solver(current, S);
    const lapack_int order = static_cast<lapack_int>(k);
    dgemv_("N", &order, &bands, &one, solver.leastSquares.data(), &order, y, &increment, &zero,
           zLS.data(), &increment, 1);

    // Sum-to-one correction of the least-squares solution.
    const double lambda = (std::accumulate(zLS.begin(), zLS.begin() + k, 0.0) - 1.0) / solver.sigma;
    negatives.clear();
    for (size_t i = 0; i < k; ++i) {
      x[i] = zLS[i] - solver.s[i] * lambda;
      if (x[i] < 0) {
        negatives.push_back(static_cast<int>(i));
        x[i] = x[i] / solver.s[i];
      }
    }
    if (negatives.empty()) break;
    const int removed = removalPosition(negatives, x);
    if (removed < 0) break;
    current.remove(S[removed]);
    S.erase(S.begin() + removed);
  }
  for (size_t i = 0; i < S.size(); ++i) result[S[i] + p * pixel] = x[i];
}

void fclsAllPixels(const PixelDims& pixelDims, const EndmemberDims& endmemberDims, const double* E,
                   const double* B, double* result) {
  SubsetSolverStore store(E, endmemberDims[0]);
  tbb::enumerable_thread_specific<SubsetSolverCache> solvers(&store);
  // Under ThreadSanitizer, what the loop guarantees: work before it happens
  // before every body, and every body before it returns.
  char loopStart = 0, loopEnd = 0;
  happensBefore(&loopStart);
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, pixelDims[1], 1),
      [&](const tbb::blocked_range<size_t>& pixels) {
        happensAfter(&loopStart);
        SubsetSolverCache& local = solvers.local();
        for (size_t j = pixels.begin(); j != pixels.end(); ++j) {
          fcls(pixelDims, endmemberDims, j, B, result, local);
        }
        happensBefore(&loopEnd);
      },
      tbb::auto_partitioner());
  happensAfter(&loopEnd);
}

void sumfitMain(const PixelDims& pixelDims, const EndmemberDims& endmemberDims, const double* E,
                const double* B, double* result) {
  // Workers call BLAS at once; overlapping calls share the counted limit.
  const velmar::blas::BlasThreadLimit singleThreadedBlas(1);
  fclsAllPixels(pixelDims, endmemberDims, E, B, result);
}

}  // namespace velmar::unmix
