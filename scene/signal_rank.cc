#include "scene/signal_rank.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

namespace velmar::scene {

namespace {

// Sweeps of rotations before giving up on the off-diagonal part: Jacobi
// converges quadratically, a few sweeps are enough for any order here.
constexpr int kMaxSweeps = 50;

}  // namespace

std::vector<double> symmetricEigenvalues(std::vector<double> a, int n) {
  const auto at = [&](int i, int j) -> double& { return a[static_cast<size_t>(i) * n + j]; };
  double total = 0;
  for (double v : a) total += v * v;
  const double tolerance = 1e-30 * total;
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    double off = 0;
    for (int i = 0; i < n; ++i) {
      for (int j = i + 1; j < n; ++j) off += at(i, j) * at(i, j);
    }
    if (off <= tolerance) break;
    for (int p = 0; p < n; ++p) {
      for (int q = p + 1; q < n; ++q) {
        const double apq = at(p, q);
        if (apq == 0) continue;
        // The rotation that zeroes a[p][q] (Golub and Van Loan, 8.5.2).
        const double theta = (at(q, q) - at(p, p)) / (2 * apq);
        const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1);
        const double s = t * c;
        for (int k = 0; k < n; ++k) {
          const double akp = at(k, p), akq = at(k, q);
          at(k, p) = c * akp - s * akq;
          at(k, q) = s * akp + c * akq;
        }
        for (int k = 0; k < n; ++k) {
          const double apk = at(p, k), aqk = at(q, k);
          at(p, k) = c * apk - s * aqk;
          at(q, k) = s * apk + c * aqk;
        }
      }
    }
  }
  std::vector<double> values(n);
  for (int i = 0; i < n; ++i) values[i] = at(i, i);
  std::sort(values.begin(), values.end(), std::greater<>());
  return values;
}

int signalRank(const std::vector<double>& cube, const std::vector<uint8_t>& valid, int bands,
               double sigma) {
  const size_t pixels = valid.size();
  const size_t good = static_cast<size_t>(std::count(valid.begin(), valid.end(), 1));
  if (good == 0) return 0;
  // Second moments over the valid pixels, in double whatever the cube's size.
  std::vector<double> moments(static_cast<size_t>(bands) * bands, 0.0);
  for (int i = 0; i < bands; ++i) {
    const double* x = cube.data() + static_cast<size_t>(i) * pixels;
    for (int j = i; j < bands; ++j) {
      const double* y = cube.data() + static_cast<size_t>(j) * pixels;
      double sum = 0;
      for (size_t p = 0; p < pixels; ++p) {
        if (valid[p]) sum += x[p] * y[p];
      }
      moments[static_cast<size_t>(i) * bands + j] = moments[static_cast<size_t>(j) * bands + i] =
          sum / static_cast<double>(good);
    }
  }
  const double edge = sigma * sigma * std::pow(1 + std::sqrt(static_cast<double>(bands) / good), 2);
  const std::vector<double> values = symmetricEigenvalues(std::move(moments), bands);
  return static_cast<int>(std::count_if(values.begin(), values.end(),
                                        [edge](double v) { return v > edge; }));
}

}  // namespace velmar::scene
