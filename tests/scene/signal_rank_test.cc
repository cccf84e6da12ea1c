// Eigenvalues by Jacobi rotations against matrices of known spectrum, and
// the signal rank of cubes built from a known number of spectra under
// white noise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

#include "scene/signal_rank.h"

namespace velmar::scene {
namespace {

// Q diag(values) Qᵀ for a random orthogonal Q (Gram-Schmidt of a random matrix).
std::vector<double> withSpectrum(const std::vector<double>& values, unsigned seed) {
  const int n = static_cast<int>(values.size());
  std::mt19937 random(seed);
  std::normal_distribution<double> normal;
  std::vector<std::vector<double>> q(n, std::vector<double>(n));
  for (int i = 0; i < n; ++i) {
    for (double& v : q[i]) v = normal(random);
    for (int j = 0; j < i; ++j) {
      double dot = 0;
      for (int k = 0; k < n; ++k) dot += q[i][k] * q[j][k];
      for (int k = 0; k < n; ++k) q[i][k] -= dot * q[j][k];
    }
    double norm = 0;
    for (double v : q[i]) norm += v * v;
    for (double& v : q[i]) v /= std::sqrt(norm);
  }
  std::vector<double> matrix(static_cast<size_t>(n) * n, 0.0);
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) {
      for (int k = 0; k < n; ++k) matrix[r * n + c] += q[k][r] * values[k] * q[k][c];
    }
  }
  return matrix;
}

TEST(SymmetricEigenvalues, RecoverKnownSpectraInDecreasingOrder) {
  const std::vector<std::vector<double>> cases = {
      {7.0},
      {3.0, 1.0},
      {5.0, 5.0, 5.0},                        // repeated
      {4.0, 2.5, 0.0, -1.0, -3.0},            // indefinite and singular
      {1e3, 1.0, 1e-3, 1e-6, 0.5, 2.0, 9.0},  // wide range
  };
  for (const auto& values : cases) {
    const int n = static_cast<int>(values.size());
    std::vector<double> expected = values;
    std::sort(expected.begin(), expected.end(), std::greater<>());
    const std::vector<double> found = symmetricEigenvalues(withSpectrum(values, 3 + n), n);
    ASSERT_EQ(found.size(), expected.size());
    for (int i = 0; i < n; ++i) EXPECT_NEAR(found[i], expected[i], 1e-9 * expected[0]) << i;
  }
  // Already diagonal: no rotation, just the sort.
  EXPECT_EQ(symmetricEigenvalues({2, 0, 0, 9}, 2), (std::vector<double>{9, 2}));
}

// A rows*cols x bands cube (kCube layout) mixing `strengths.size()` random
// spectra with random abundances of standard deviation strengths[m], plus
// noise of standard deviation `sigma`.
std::vector<double> mixedCube(size_t pixels, int bands, const std::vector<double>& strengths,
                              double sigma, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> normal;
  std::vector<double> cube(pixels * bands);
  for (double& v : cube) v = sigma * normal(random);
  for (double strength : strengths) {
    std::vector<double> spectrum(bands);
    for (double& v : spectrum) v = normal(random) / std::sqrt(static_cast<double>(bands));
    for (size_t p = 0; p < pixels; ++p) {
      const double abundance = strength * normal(random);
      for (int b = 0; b < bands; ++b) cube[b * pixels + p] += abundance * spectrum[b];
    }
  }
  return cube;
}

TEST(SignalRank, CountsTheComponentsAboveTheNoise) {
  struct Case {
    const char* what;
    int bands;
    std::vector<double> strengths;  // of each component, sigma = 0.05
    int expected;
  };
  const std::vector<Case> cases = {
      {"noise only", 31, {}, 0},
      {"one material", 31, {1.0}, 1},
      {"three materials", 31, {1.0, 0.3, 0.1}, 3},
      {"many bands, five materials", 120, {1.0, 0.5, 0.2, 0.1, 0.08}, 5},
      // A component far below the noise adds less than the noise spread.
      {"one strong, one buried", 31, {1.0, 0.002}, 1},
  };
  const size_t pixels = 4000;
  for (const Case& c : cases) {
    const std::vector<double> cube = mixedCube(pixels, c.bands, c.strengths, 0.05, 17);
    EXPECT_EQ(signalRank(cube.data(), std::vector<uint8_t>(pixels, 1), c.bands, 0.05), c.expected)
        << c.what;
  }
}

TEST(SignalRank, ReadsOnlyValidPixels) {
  const size_t pixels = 3000;
  const int bands = 20;
  std::vector<double> cube = mixedCube(pixels, bands, {1.0, 0.2}, 0.05, 5);
  std::vector<uint8_t> valid(pixels, 1);
  // Wild independent values under a no-data region would add components.
  std::mt19937 random(9);
  std::normal_distribution<double> normal;
  for (size_t p = 0; p < pixels; p += 3) {
    valid[p] = 0;
    for (int b = 0; b < bands; ++b) cube[b * pixels + p] = 50 * normal(random);
  }
  EXPECT_EQ(signalRank(cube.data(), valid, bands, 0.05), 2);
  EXPECT_EQ(signalRank(cube.data(), std::vector<uint8_t>(pixels, 0), bands, 0.05), 0);
}

TEST(SignalRank, ALowerNoiseLevelAdmitsWeakerComponents) {
  const size_t pixels = 4000;
  const std::vector<double> cube = mixedCube(pixels, 31, {1.0, 0.01}, 0.005, 23);
  const std::vector<uint8_t> valid(pixels, 1);
  EXPECT_EQ(signalRank(cube.data(), valid, 31, 0.005), 2);
  EXPECT_EQ(signalRank(cube.data(), valid, 31, 0.05), 1);  // the second is under this noise
}

}  // namespace
}  // namespace velmar::scene
