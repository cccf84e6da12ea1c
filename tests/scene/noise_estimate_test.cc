// The robust noise estimate on scenes with known added noise: the
// synthetic scene at several levels, with no-data holes, and Jasper Ridge.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <random>

#include "npy.h"
#include "scene/noise_estimate.h"
#include "synthetic_scene.h"

namespace velmar::scene {
namespace {

// Fills one list of details per band from the cube and its pixel mask, then reduces all of them to
// a single noise sigma.
double estimate(const std::vector<double>& cube, const std::vector<uint8_t>& valid, int rows,
                int cols, int bands) {
  std::vector<std::vector<float>> details(bands);
  collectDiagonalDetails(cube.data(), valid, rows, cols, bands, 1, details);
  return robustNoiseSigma(details);
}

class KnownNoise : public ::testing::TestWithParam<double> {};

TEST_P(KnownNoise, SyntheticSceneEstimateWithinFivePercent) {
  const double sigma = GetParam();
  const auto scene = examples::makeSyntheticScene(96, 80, 24);
  const std::vector<double> noisy = examples::withGaussianNoise(scene.cube, sigma, 11);
  const std::vector<uint8_t> valid(96 * 80, 1);
  // The noise is seeded with 11, so the run repeats exactly; the estimate must land within 5% of
  // the sigma that was added.
  EXPECT_NEAR(estimate(noisy, valid, 96, 80, 24), sigma, 0.05 * sigma);
}

INSTANTIATE_TEST_SUITE_P(Levels, KnownNoise, ::testing::Values(0.005, 0.02, 0.05, 0.1));

TEST(NoiseEstimate, IgnoresBlocksWithNoData) {
  const auto scene = examples::makeSyntheticScene(64, 64, 8);
  std::vector<double> noisy = examples::withGaussianNoise(scene.cube, 0.03, 5);
  std::vector<uint8_t> valid(64 * 64, 1);
  // Wild values under a no-data hole (a third of the scene) must not count.
  for (int c = 10; c < 50; ++c) {
    for (int r = 5; r < 45; ++r) {
      // Pixels are indexed column by column, 64 rows to a column, and each band is a plane of 64 ×
      // 64 values; the hole covers 40 × 40 pixels filled with ±1e6 in a checkerboard.
      const size_t i = static_cast<size_t>(c) * 64 + r;
      valid[i] = 0;
      for (int b = 0; b < 8; ++b) noisy[b * valid.size() + i] = 1e6 * ((r + c) % 2 ? 1 : -1);
    }
  }
  // The tolerance is 10% of the added 0.03.
  EXPECT_NEAR(estimate(noisy, valid, 64, 64, 8), 0.03, 0.003);
}

TEST(NoiseEstimate, NoDetailsGiveNaN) {
  std::vector<std::vector<float>> details(3);
  // Three bands with no details at all.
  EXPECT_TRUE(std::isnan(robustNoiseSigma(details)));
}

TEST(NoiseEstimate, JasperRidgeWithAddedNoise) {
  const std::string path = std::string(VELMAR_FIXTURES_DIR) +
                           "/hyperspectral/jasper_ridge/jasper_cube.npy";
  if (access(path.c_str(), R_OK) != 0) GTEST_SKIP() << "fixture absent";
  ArrayPtr array = npy::readNpy(path);
  const float* raw = static_cast<const float*>(qaGetData(array.get()));
  const size_t count = qaGetNumberOfElements(array.get());
  const std::vector<uint8_t> valid(10000, 1);
  std::vector<double> clean(count);
  for (size_t i = 0; i < count; ++i) clean[i] = raw[i] / 5000.0;
  // The scene has noise (and texture) of its own: independent noise adds in
  // quadrature to it.
  const double own = estimate(clean, valid, 100, 100, 198);
  EXPECT_GT(own, 0.001);
  EXPECT_LT(own, 0.03);
  for (double sigma : {0.02, 0.05, 0.1}) {
    // Reseeded for each level so each level's added noise repeats from run to run.
    std::mt19937 random(3);
    std::normal_distribution<double> normal(0, sigma);
    std::vector<double> noisy(clean);
    for (double& value : noisy) value += normal(random);
    // Independent levels combine as the square root of the sum of squares: an own level of 0.01
    // with sigma 0.02 would give about 0.0224.
    const double expected = std::hypot(own, sigma);
    EXPECT_NEAR(estimate(noisy, valid, 100, 100, 198), expected, 0.05 * expected) << sigma;
  }
}

}  // namespace
}  // namespace velmar::scene
