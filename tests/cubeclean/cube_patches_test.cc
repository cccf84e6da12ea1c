/*
 * Checks the patch helpers on small cubes stored column-major with band last, whose elements
 * encode their own row, column and band, so any wrong offset shows up as a wrong code. gatherPatch
 * is tested for the order of elements in a patch vector. patchNoiseLevels is tested for the
 * per-patch level it forms from the residual between a noisy cube and an estimate.
 * addPatchEstimate is tested for how estimates plus means build up a sum cube and a per-pixel hit
 * count inside a column range. Patches are numbered column-major over the grid of patch positions,
 * patch = pr + pc·mp.
 */
#include "cubeclean/cube_patches.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace cubeclean {
namespace {

// A value that names its pixel: row + 10·column + 100·band.
double pixelCode(int row, int column, int band) { return row + 10.0 * column + 100.0 * band; }

// Fills an m×n×bands cube at index r + c·m + b·m·n with its pixel code. The codes stay distinct
// while m and n are at most 10, which holds for every cube here, and they are small integers,
// exact in float.
template <class T>
std::vector<T> codedCube(int m, int n, int bands) {
  // The size is multiplied in size_t, so the product is not formed in int.
  std::vector<T> cube(static_cast<size_t>(m) * n * bands);
  for (int b = 0; b < bands; ++b)
    for (int c = 0; c < n; ++c)
      for (int r = 0; r < m; ++r) cube[r + c * m + b * m * n] = static_cast<T>(pixelCode(r, c, b));
  return cube;
}

template <class T>
class CubePatchesTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
// Every typed test of this suite runs once with float and once with double elements.
TYPED_TEST_SUITE(CubePatchesTest, Precisions);

TYPED_TEST(CubePatchesTest, PatchVectorsHoldRowMajorOffsetsBandByBand) {
  using T = TypeParam;
  // 2×2 patches on a 4×5 image give 3×4 patch positions, so 12 patches, each of 2·2·2 = 8
  // elements.
  const int m = 4, n = 5, bands = 2, p = 2;
  const std::vector<T> cube = codedCube<T>(m, n, bands);
  const PatchGrid grid(m, n, bands, p);
  // Band 0 is the first m·n elements of the cube, so a one-band grid over the same data reads band
  // 0 only.
  const PatchGrid guideGrid(m, n, 1, p);  // band 0 alone, as the guide image is cut
  ASSERT_EQ(grid.patches, 12u);
  ASSERT_EQ(grid.length, 8u);
  std::vector<T> vector(grid.length), guideVector(guideGrid.length);
  for (int pc = 0; pc < grid.np; ++pc) {
    for (int pr = 0; pr < grid.mp; ++pr) {
      const int patch = pr + pc * grid.mp;
      gatherPatch<T>(grid, cube.data(), patch, vector.data());
      gatherPatch<T>(guideGrid, cube.data(), patch, guideVector.data());
      for (int b = 0; b < bands; ++b) {
        for (int i = 0; i < p; ++i) {
          for (int j = 0; j < p; ++j) {
            // Element b·p² + i·p + j holds pixel (pr+i, pc+j) of band b: the rows of the patch run
            // in order, each row runs left to right, and the bands follow one another.
            EXPECT_EQ(vector[b * p * p + i * p + j], static_cast<T>(pixelCode(pr + i, pc + j, b)))
                << "patch " << patch << " band " << b << " offset " << i << "," << j;
            if (b == 0) {
              EXPECT_EQ(guideVector[i * p + j], static_cast<T>(pixelCode(pr + i, pc + j, 0)));
            }
          }
        }
      }
    }
  }
}

// With p = 1 the grid has one patch per pixel, numbered like the pixels (x = r + c·m), and the
// vector of length bands is that pixel's spectrum.
TYPED_TEST(CubePatchesTest, PatchSizeOneListsPixelsBandFastest) {
  using T = TypeParam;
  const int m = 3, n = 4, bands = 3;
  const std::vector<T> cube = codedCube<T>(m, n, bands);
  const PatchGrid grid(m, n, bands, 1);
  std::vector<T> vector(bands);
  for (int x = 0; x < m * n; ++x) {
    gatherPatch<T>(grid, cube.data(), x, vector.data());
    for (int b = 0; b < bands; ++b) EXPECT_EQ(vector[b], cube[x + b * m * n]);
  }
}

// Noise level of a patch whose residual noisy − estimate is `residual` in
// every element: noiseScale·√|noiseSigma² − residual²|.
struct NoiseCase {
  const char* name;
  double noiseSigma;
  double noiseScale;
  double residual;
  // Worked by hand from the formula above, e.g. 2·√|0.25 − 0.41| = 2·0.4 = 0.8.
  double expected;
};

class PatchNoiseTest : public ::testing::TestWithParam<NoiseCase> {};

TEST_P(PatchNoiseTest, LevelIsScaledRootOfAbsoluteExcess) {
  const NoiseCase& tc = GetParam();
  // A 3×3×2 cube with 2×2 patches gives four patches; with the same residual in every element,
  // each of them must reach the expected level.
  const int m = 3, n = 3, bands = 2, p = 2;
  std::vector<double> estimate(m * n * bands, 0.0), noisy(estimate);
  for (double& value : noisy) value += tc.residual;
  const PatchGrid grid(m, n, bands, p);
  // −1 marks a level that was never written, and no case expects it.
  std::vector<double> sigma(grid.patches, -1);
  patchNoiseLevels<double>(grid, estimate.data(), noisy.data(), tc.noiseScale, tc.noiseSigma,
                           sigma.data());
  for (double level : sigma) EXPECT_NEAR(level, tc.expected, 1e-12) << tc.name;
}

// Above and below σ the excess is ±0.16, so the absolute value is the same and both give 2·√0.16 =
// 0.8; with no residual the level is √0.09 = 0.3, and a zero scale gives 0 whatever the residual.
INSTANTIATE_TEST_SUITE_P(
    Cases, PatchNoiseTest,
    ::testing::Values(NoiseCase{"residual equals sigma", 0.5, 2.0, 0.5, 0.0},
                      NoiseCase{"residual above sigma", 0.5, 2.0, std::sqrt(0.25 + 0.16), 0.8},
                      NoiseCase{"residual below sigma", 0.5, 2.0, std::sqrt(0.25 - 0.16), 0.8},
                      NoiseCase{"no residual", 0.3, 1.0, 0.0, 0.3},
                      NoiseCase{"zero scale", 0.5, 0.0, 0.1, 0.0}),
    [](const ::testing::TestParamInfo<NoiseCase>& info) {
      // Test names may hold only letters, digits and underscores, so spaces become underscores.
      std::string name = info.param.name;
      for (char& ch : name) if (ch == ' ') ch = '_';
      return name;
    });

// The noise level of each patch is formed over that patch's own pixels.
TEST(PatchNoise, EachPatchSeesItsOwnResidual) {
  // 4×3 with 2×2 patches gives 3×2 positions: six patches of 8 elements.
  const int m = 4, n = 3, bands = 2, p = 2;
  const PatchGrid grid(m, n, bands, p);
  std::vector<double> estimate(m * n * bands, 0.0), noisy(estimate);
  noisy[3 + 2 * m + m * n] = 2;  // pixel (3, 2) of band 1: only the last patch holds it
  std::vector<double> sigma(grid.patches, -1);
  patchNoiseLevels<double>(grid, estimate.data(), noisy.data(), 1.0, 0.0, sigma.data());
  for (size_t patch = 0; patch < grid.patches; ++patch) {
    // The last patch has one residual of 2 among its 8 elements, so √(2²/8) = √0.5 with σ = 0 and
    // scale 1; every other patch sees no residual.
    EXPECT_NEAR(sigma[patch], patch + 1 == grid.patches ? std::sqrt(4.0 / 8) : 0, 1e-15)
        << "patch " << patch;
  }
}

// Adding every patch of a cube as its own estimate (mean zero), one count
// each, gives every pixel the number of patch positions covering it and its
// own value times that count; a column range touches only its columns.
TYPED_TEST(CubePatchesTest, AddedEstimatesCountCoveringPatchesAndRestorePixels) {
  using T = TypeParam;
  // 5×6 with 3×3 patches gives 3×4 positions: 12 patches of 18 elements.
  const int m = 5, n = 6, bands = 2, p = 3;
  const std::vector<T> cube = codedCube<T>(m, n, bands);
  const PatchGrid grid(m, n, bands, p);
  // A zero mean makes each added estimate exactly the gathered patch.
  const std::vector<T> zeroMean(grid.length, T(0));
  std::vector<T> vector(grid.length);
  std::vector<T> cubeSum(cube.size(), 0);
  std::vector<int> pixelHits(m * n, 0);
  // Only columns 2 and 3 are owned, because lastColumn is excluded.
  const int firstColumn = 2, lastColumn = 4;
  for (size_t patch = 0; patch < grid.patches; ++patch) {
    gatherPatch<T>(grid, cube.data(), static_cast<int>(patch), vector.data());
    addPatchEstimate<T>(grid, static_cast<int>(patch), vector.data(), zeroMean.data(),
                        firstColumn, lastColumn, cubeSum.data(), pixelHits.data());
  }
  // Counts the patch starts from max(0, position − p + 1) to min(position, last), which are the
  // positions whose patch covers the pixel. For example, column 3 with last 3 gives 3 − 1 + 1 = 3,
  // and row 0 gives 1.
  auto covering = [&](int position, int last) {
    return std::min(position, last) - std::max(0, position - p + 1) + 1;
  };
  for (int c = 0; c < n; ++c) {
    for (int r = 0; r < m; ++r) {
      const bool owned = c >= firstColumn && c < lastColumn;
      // Hits are counted per pixel, not per band, so pixelHits has m·n entries; pixels outside the
      // column range get none even though patches overlap them.
      const int hits = owned ? covering(r, grid.mp - 1) * covering(c, grid.np - 1) : 0;
      EXPECT_EQ(pixelHits[r + c * m], hits) << r << "," << c;
      for (int b = 0; b < bands; ++b) {
        const int index = r + c * m + b * m * n;
        EXPECT_EQ(cubeSum[index], cube[index] * static_cast<T>(hits)) << r << "," << c;
      }
    }
  }
}

TEST(PatchAggregation, PixelOfUnaddedPatchesKeepsZero) {
  // 3×3 with 2×2 patches gives four patches that each cover the centre (1, 1); only patch 0 covers
  // (0, 0).
  const int m = 3, n = 3, p = 2;
  const PatchGrid grid(m, n, 1, p);
  const std::vector<double> estimate(grid.length, 1.0), mean(grid.length, 0.5);
  std::vector<double> cubeSum(m * n, 0);
  std::vector<int> pixelHits(m * n, 0);
  for (int patch = 1; patch < 4; ++patch) {  // patch 0 (top left) got no estimate
    addPatchEstimate<double>(grid, patch, estimate.data(), mean.data(), 0, n, cubeSum.data(),
                             pixelHits.data());
  }
  EXPECT_EQ(cubeSum[0], 0);
  EXPECT_EQ(pixelHits[0], 0);
  EXPECT_EQ(pixelHits[1 + 1 * m], 3);  // centre: the three other patches
  // Each add contributes estimate + mean = 1 + 0.5, three times, which makes 4.5.
  EXPECT_EQ(cubeSum[1 + 1 * m], 4.5);
}

}  // namespace
}  // namespace cubeclean
