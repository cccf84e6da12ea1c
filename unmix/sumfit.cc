#include "unmix/sumfit.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <vector>

#include "blasthreads/blas_thread_limit.h"
#include "unmix/lapack.h"
#include "unmix/simplex_fit.h"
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

// A sum-to-one answer whose sum is further from one than this went through
// cancellation and is recomputed.
constexpr double kSumTolerance = 1e-13;

// The removal loop on one pixel; leaves S and x (first S.size() values)
// and returns true when they are the pixel's optimum, false when the
// pixel needs fitOnSimplex.
bool fclsRemovalLoop(const PixelDims& pixelDims, const EndmemberDims& endmemberDims,
                     size_t pixel, const double* B, const SimplexModel& model,
                     SubsetSolverCache& solvers, FclsWork& work) {
  const size_t L = endmemberDims[0];
  const size_t p = endmemberDims[1];
  const double* y = B + pixel * pixelDims[0];  // the first L values are used
  std::vector<int>& S = work.S;
  std::vector<double>& x = work.x;
  std::vector<double>& zLS = work.zLS;
  S.resize(p);
  std::iota(S.begin(), S.end(), 0);
  x.resize(p);
  zLS.resize(p);
  EndmemberSet current(p);
  std::vector<int>& negatives = work.negatives;
  const lapack_int bands = static_cast<lapack_int>(L), increment = 1;
  const double one = 1.0, zero = 0.0;
  double lambda = 0.0;
  for (;;) {
    const size_t k = S.size();
    const SubsetSolver& solver = solvers.solver(current, S);
    const lapack_int order = static_cast<lapack_int>(k);
    dgemv_("N", &order, &bands, &one, solver.leastSquares.data(), &order, y, &increment, &zero,
           zLS.data(), &increment, 1);

    // Sum-to-one correction of the least-squares solution.
    lambda = (std::accumulate(zLS.begin(), zLS.begin() + k, 0.0) - 1.0) / solver.sigma;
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
    // Every ratio NaN, or the last endmember about to go: no answer here.
    if (removed < 0 || k == 1) return false;
    if (k == p) work.fullSolution.assign(zLS.begin(), zLS.begin() + p);
    current.remove(S[removed]);
    S.erase(S.begin() + removed);
  }
  const size_t k = S.size();
  // Cancellation in the correction (pixels far from the endmembers' span,
  // NaN or infinite values) shows in the sum.
  const double sum = std::accumulate(x.begin(), x.begin() + k, 0.0);
  if (!(std::fabs(sum - 1.0) <= kSumTolerance)) return false;
  if (k == p) return true;  // the unconstrained optimum on the simplex's plane is feasible

  // The gradient E^T*(E*x - y) = G*(x - zFull), with G*zFull = E^T*y from
  // the first pass's least-squares solution.  On S it is -lambda; no
  // removed endmember may lie below that.
  std::vector<double>& difference = work.difference;
  std::vector<double>& gradient = work.gradient;
  std::vector<double>& full = work.xFull;
  full.assign(p, 0.0);
  for (size_t i = 0; i < k; ++i) full[S[i]] = x[i];
  difference.resize(p);
  double magnitude = 0.0;
  for (size_t i = 0; i < p; ++i) {
    difference[i] = full[i] - work.fullSolution[i];
    magnitude += std::fabs(full[i]) + std::fabs(work.fullSolution[i]);
  }
  gradient.assign(p, 0.0);
  for (size_t j = 0; j < p; ++j) {
    for (size_t i = 0; i < p; ++i) gradient[i] += model.gram[i + j * p] * difference[j];
  }
  const double tolerance = kSimplexOptimalityTolerance * model.gramMax * magnitude;
  double lowest = gradient[S[0]], highest = lowest;
  for (int i : S) {
    lowest = std::min(lowest, gradient[i]);
    highest = std::max(highest, gradient[i]);
  }
  if (!(highest - lowest <= tolerance)) return false;
  return mostImprovingIndex(full.data(), gradient.data(), p, tolerance) < 0;
}

}  // namespace

void fcls(const PixelDims& pixelDims, const EndmemberDims& endmemberDims, size_t pixel,
          const double* B, double* result, const SimplexModel& model, SubsetSolverCache& solvers,
          FclsWork& work) {
  const size_t p = endmemberDims[1];
  if (p == 0) return;
  double* column = result + p * pixel;
  if (fclsRemovalLoop(pixelDims, endmemberDims, pixel, B, model, solvers, work)) {
    for (size_t i = 0; i < work.S.size(); ++i) column[work.S[i]] = work.x[i];
  } else {
    fitOnSimplex(model, B + pixel * pixelDims[0], column);
  }
}

void fclsAllPixels(const PixelDims& pixelDims, const EndmemberDims& endmemberDims, const double* E,
                   const double* B, double* result) {
  static RecentSolverStore recent;
  const std::shared_ptr<SubsetSolverStore> store =
      recent.storeFor(E, endmemberDims[0], endmemberDims[1]);
  const SimplexModel model(E, endmemberDims[0], endmemberDims[1]);
  tbb::enumerable_thread_specific<SubsetSolverCache> solvers(store.get());
  tbb::enumerable_thread_specific<FclsWork> works;
  // Under ThreadSanitizer, what the loop guarantees: work before it happens
  // before every body, and every body before it returns.
  char loopStart = 0, loopEnd = 0;
  happensBefore(&loopStart);
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, pixelDims[1], 1),
      [&](const tbb::blocked_range<size_t>& pixels) {
        happensAfter(&loopStart);
        SubsetSolverCache& local = solvers.local();
        FclsWork& work = works.local();
        for (size_t j = pixels.begin(); j != pixels.end(); ++j) {
          fcls(pixelDims, endmemberDims, j, B, result, model, local, work);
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
