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

// Valid pixels whose spectra are gathered at once for the second moments.
constexpr size_t kChunk = 256;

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
        const double t =
            (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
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

int signalRank(const double* cube, const std::vector<uint8_t>& valid, int bands, double sigma) {
  const size_t pixels = valid.size();
  const size_t bandCount = static_cast<size_t>(bands);
  // Second moments over the valid pixels, gathered in chunks of kChunk
  // valid pixels (band after band, each read in order) so that every
  // product runs over contiguous values.
  std::vector<double> moments(bandCount * bandCount, 0.0);
  std::vector<double> chunk(bandCount * kChunk);
  size_t good = 0;
  for (size_t first = 0; first < pixels;) {
    size_t last = first, count = 0;
    for (; last < pixels && count < kChunk; ++last) count += valid[last];
    for (size_t b = 0; b < bandCount; ++b) {
      const double* plane = cube + b * pixels;
      double* out = chunk.data() + b * kChunk;
      for (size_t p = first; p < last; ++p) {
        if (valid[p]) *out++ = plane[p];
      }
    }
    for (size_t i = 0; i < bandCount; ++i) {
      const double* x = chunk.data() + i * kChunk;
      for (size_t j = i; j < bandCount; ++j) {
        const double* y = chunk.data() + j * kChunk;
        double sums[4] = {0, 0, 0, 0};  // independent sums keep the multiplier busy
        size_t k = 0;
        for (; k + 4 <= count; k += 4) {
          for (int lane = 0; lane < 4; ++lane) sums[lane] += x[k + lane] * y[k + lane];
        }
        for (; k < count; ++k) sums[0] += x[k] * y[k];
        moments[i * bandCount + j] += (sums[0] + sums[1]) + (sums[2] + sums[3]);
      }
    }
    good += count;
    first = last;
  }
  if (good == 0) return 0;
  for (size_t i = 0; i < bandCount; ++i) {
    for (size_t j = i; j < bandCount; ++j) {
      moments[i * bandCount + j] /= static_cast<double>(good);
      moments[j * bandCount + i] = moments[i * bandCount + j];
    }
  }
  const double edge =
      sigma * sigma * std::pow(1 + std::sqrt(static_cast<double>(bands) / good), 2);
  const std::vector<double> values = symmetricEigenvalues(std::move(moments), bands);
  return static_cast<int>(std::count_if(values.begin(), values.end(),
                                        [edge](double v) { return v > edge; }));
}

}  // namespace velmar::scene
