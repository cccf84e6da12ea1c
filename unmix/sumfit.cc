#include "unmix/sumfit.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "unmix/lapack.h"
#include "unmix/qr_solver.h"

namespace velmar::unmix {
namespace {

// Sets OpenBLAS's process-wide thread count for the lifetime of the object
// and restores the previous count afterwards.  Construct and destroy it on
// the calling thread, outside any parallel loop.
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

void fcls(const PixelDims& pixelDims, const EndmemberDims& endmemberDims, const double* E,
          size_t pixel, const double* B, double* result) {
  const size_t bandCount = pixelDims[0];
  const size_t L = endmemberDims[0];
  const size_t p = endmemberDims[1];
  if (p == 0) return;

  const std::vector<double> y(B + pixel * bandCount, B + pixel * bandCount + L);
  std::vector<double> Ec(E, E + L * p);
  std::vector<int> S(p);
  std::iota(S.begin(), S.end(), 0);
  std::vector<double> EcT(p * L), G(p * p), s(p), zLS(p), x(p);
  std::vector<lapack_int> pivots(p);
  std::vector<int> negatives;

  const lapack_int bands = static_cast<lapack_int>(L);
  const lapack_int oneColumn = 1;
  const double one = 1.0, zero = 0.0;
  size_t k = p;
  for (;;) {
    negatives.clear();
    for (size_t c = 0; c < k; ++c) {
      for (size_t r = 0; r < L; ++r) EcT[c + r * k] = Ec[r + c * L];
    }
    mldivide_QR(Ec.data(), y.data(), bands, static_cast<int64_t>(k), zLS.data());

    const lapack_int order = static_cast<lapack_int>(k);
    dgemm_("N", "N", &order, &order, &bands, &one, EcT.data(), &order, Ec.data(), &bands, &zero,
           G.data(), &order, 1, 1);
    std::fill(s.begin(), s.begin() + k, 1.0);
    lapack_int info = 0;
    dgesv_(&order, &oneColumn, G.data(), &order, pivots.data(), s.data(), &order, &info);
    // info is deliberately ignored: a singular G leaves s as ones.

    // Sum-to-one correction of the least-squares solution.
    const double sigma = std::accumulate(s.begin(), s.begin() + k, 0.0);
    const double lambda = (std::accumulate(zLS.begin(), zLS.begin() + k, 0.0) - 1.0) / sigma;
    for (size_t i = 0; i < k; ++i) {
      x[i] = zLS[i] - s[i] * lambda;
      if (x[i] < 0) {
        negatives.push_back(static_cast<int>(i));
        x[i] = x[i] / s[i];
      }
    }
    if (negatives.empty()) break;
    const int removed = removalPosition(negatives, x);
    if (removed < 0) break;

    // Drop column `removed` of Ec and its endmember index.
    std::copy(Ec.begin() + (removed + 1) * L, Ec.begin() + k * L, Ec.begin() + removed * L);
    S.erase(S.begin() + removed);
    --k;
  }
  for (size_t i = 0; i < k; ++i) result[S[i] + p * pixel] = x[i];
}

void fclsAllPixels(const PixelDims& pixelDims, const EndmemberDims& endmemberDims,
                   const double* E, const double* B, double* result) {
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, pixelDims[1], 1),
      [&](const tbb::blocked_range<size_t>& pixels) {
        for (size_t j = pixels.begin(); j != pixels.end(); ++j) {
          fcls(pixelDims, endmemberDims, E, j, B, result);
        }
      },
      tbb::auto_partitioner());
}

void sumfitMain(const PixelDims& pixelDims, const EndmemberDims& endmemberDims, const double* E,
                const double* B, double* result) {
  const BlasThreadLimit singleThreadedBlas(1);
  fclsAllPixels(pixelDims, endmemberDims, E, B, result);
}

}  // namespace velmar::unmix
