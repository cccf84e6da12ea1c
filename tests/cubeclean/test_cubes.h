// Cubes and reference computations shared by the cubeclean tests.
#ifndef CUBECLEAN_TESTS_TEST_CUBES_H_
#define CUBECLEAN_TESTS_TEST_CUBES_H_

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <random>
#include <vector>

namespace cubeclean::testing {

// An M×N×B cube (column-major) of `rank` smooth abundance maps times
// positive spectra, values within [0, 1].
template <class T>
std::vector<T> lowRankCube(int m, int n, int bands, int rank, unsigned seed) {
  // A fixed seed makes each call with the same arguments produce the same cube.
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  // Spectrum r occupies entries r·bands to r·bands + bands − 1.
  std::vector<double> spectra(static_cast<size_t>(rank) * bands);
  for (int r = 0; r < rank; ++r) {
    const double centre = uniform(random) * bands;
    const double width = 3 + uniform(random) * bands / 2.0;
    for (int b = 0; b < bands; ++b) {
      // A Gaussian bump lifted to 0.2: the value is 1.0 at b = centre and tends to 0.2 far away,
      // so every spectrum lies in [0.2, 1].
      spectra[r * bands + b] = 0.2 + 0.8 * std::exp(-std::pow((b - centre) / width, 2));
    }
  }
  // Two phases per component, one for rows and one for columns, each in [0, 6.283).
  std::vector<double> phase(2 * rank);
  for (double& value : phase) value = uniform(random) * 6.283;
  std::vector<T> cube(static_cast<size_t>(m) * n * bands);
  for (int c = 0; c < n; ++c) {
    for (int row = 0; row < m; ++row) {
      std::vector<double> abundance(rank);
      for (int r = 0; r < rank; ++r) {
        // 1 + sin·cos keeps each abundance within [0, 2].
        abundance[r] = 1.0 + std::sin(phase[2 * r] + 0.21 * (r + 1) * row) *
                                 std::cos(phase[2 * r + 1] + 0.17 * (r + 2) * c);
      }
      const double total = std::accumulate(abundance.begin(), abundance.end(), 0.0);
      for (int b = 0; b < bands; ++b) {
        double value = 0;
        // Dividing by the total makes the weights sum to one, so each value is a convex mix of
        // spectra and stays within [0.2, 1].
        for (int r = 0; r < rank; ++r) value += abundance[r] / total * spectra[r * bands + b];
        // Column-major cube: row + c·m + b·m·n.
        cube[row + static_cast<size_t>(c) * m + static_cast<size_t>(b) * m * n] =
            static_cast<T>(value);
      }
    }
  }
  return cube;
}

// Adds independent N(0, sigma²) noise to every element of a copy; the cast back to T rounds float
// cubes.
template <class T>
std::vector<T> withNoise(const std::vector<T>& clean, double sigma, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> normal(0.0, sigma);
  std::vector<T> noisy(clean);
  for (T& value : noisy) value = static_cast<T>(value + normal(random));
  return noisy;
}

// Peak signal-to-noise ratio in dB, the peak being the clean cube's largest
// magnitude.
template <class T>
double psnr(const std::vector<T>& clean, const std::vector<T>& estimate) {
  double peak = 0;
  double squares = 0;
  for (size_t i = 0; i < clean.size(); ++i) {
    peak = std::max(peak, std::fabs(static_cast<double>(clean[i])));
    const double difference = static_cast<double>(estimate[i]) - clean[i];
    squares += difference * difference;
  }
  // 10·log10(peak² / mean squared error); for example, peak 1 and MSE 0.01 give 20 dB.
  return 10 * std::log10(peak * peak / (squares / clean.size()));
}

// Eigenvectors of the symmetric n×n matrix `a` (column-major) by cyclic
// Jacobi rotations, as columns ordered by descending eigenvalue.
inline std::vector<double> symmetricEigenvectors(std::vector<double> a, int n) {
  // v starts as the identity and collects every rotation; its columns end as the eigenvectors.
  std::vector<double> v(static_cast<size_t>(n) * n, 0);
  for (int i = 0; i < n; ++i) v[i * n + i] = 1;
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0;
    double total = 0;
    for (int q = 0; q < n; ++q) {
      for (int p = 0; p < n; ++p) {
        total += a[p + q * n] * a[p + q * n];
        if (p != q) off += a[p + q * n] * a[p + q * n];
      }
    }
    // Stops once the off-diagonal squares are at most 1e-30 of all squares, or after 100 sweeps.
    if (off <= 1e-30 * total) break;
    for (int p = 0; p < n; ++p) {
      for (int q = p + 1; q < n; ++q) {
        const double apq = a[p + q * n];
        if (apq == 0) continue;
        const double theta = (a[q + q * n] - a[p + p * n]) / (2 * apq);
        // t is the smaller-magnitude root of t² + 2θt − 1 = 0, so |t| ≤ 1; c and s are the cosine
        // and sine of the rotation that zeroes a[p, q].
        const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1);
        const double s = t * c;
        // Column update, followed by the row update below: together they form JᵀAJ, which keeps a
        // symmetric with the same eigenvalues.
        for (int r = 0; r < n; ++r) {
          const double arp = a[r + p * n];
          const double arq = a[r + q * n];
          a[r + p * n] = c * arp - s * arq;
          a[r + q * n] = s * arp + c * arq;
        }
        for (int r = 0; r < n; ++r) {
          const double apr = a[p + r * n];
          const double aqr = a[q + r * n];
          a[p + r * n] = c * apr - s * aqr;
          a[q + r * n] = s * apr + c * aqr;
        }
        // v ← v·J, accumulating the same rotation.
        for (int r = 0; r < n; ++r) {
          const double vrp = v[r + p * n];
          const double vrq = v[r + q * n];
          v[r + p * n] = c * vrp - s * vrq;
          v[r + q * n] = s * vrp + c * vrq;
        }
      }
    }
  }
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  // After convergence the diagonal holds the eigenvalues, so the order sorts them largest first.
  std::sort(order.begin(), order.end(), [&](int i, int j) { return a[i + i * n] > a[j + j * n]; });
  std::vector<double> sorted(static_cast<size_t>(n) * n);
  for (int j = 0; j < n; ++j) {
    // Column order[j] of v becomes column j of the result.
    std::copy(v.begin() + order[j] * n, v.begin() + (order[j] + 1) * n, sorted.begin() + j * n);
  }
  return sorted;
}

// Every pixel spectrum of the M·N×B cube projected onto the span of the
// `rank` leading left singular vectors of its B×MN unfolding.
inline std::vector<double> projectSpectra(const std::vector<double>& cube, size_t pixels,
                                          int bands, int rank) {
  // B×B Gram matrix of the band vectors, the unfolding times its transpose.
  std::vector<double> gram(static_cast<size_t>(bands) * bands, 0);
  for (int b1 = 0; b1 < bands; ++b1) {
    for (int b2 = 0; b2 < bands; ++b2) {
      double sum = 0;
      for (size_t x = 0; x < pixels; ++x) sum += cube[x + b1 * pixels] * cube[x + b2 * pixels];
      gram[b1 + b2 * bands] = sum;
    }
  }
  // Eigenvectors of this Gram matrix are the left singular vectors of the B×MN unfolding.
  const std::vector<double> basis = symmetricEigenvectors(gram, bands);
  std::vector<double> projected(cube.size(), 0);
  for (size_t x = 0; x < pixels; ++x) {
    // The basis columns are orthonormal, so adding coefficient·column for each of the rank leading
    // columns gives the orthogonal projection of the spectrum.
    for (int j = 0; j < rank; ++j) {
      double coefficient = 0;
      for (int b = 0; b < bands; ++b) coefficient += basis[b + j * bands] * cube[x + b * pixels];
      for (int b = 0; b < bands; ++b) projected[x + b * pixels] += coefficient * basis[b + j * bands];
    }
  }
  return projected;
}

}  // namespace cubeclean::testing

#endif  // CUBECLEAN_TESTS_TEST_CUBES_H_
