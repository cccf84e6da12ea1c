#include "cubeclean/cube_patches.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace cubeclean {
namespace {

// A value that names its pixel: row + 10·column + 100·band.
double pixelCode(int row, int column, int band) { return row + 10.0 * column + 100.0 * band; }

template <class T>
std::vector<T> codedCube(int m, int n, int bands) {
  std::vector<T> cube(static_cast<size_t>(m) * n * bands);
  for (int b = 0; b < bands; ++b)
    for (int c = 0; c < n; ++c)
      for (int r = 0; r < m; ++r) cube[r + c * m + b * m * n] = static_cast<T>(pixelCode(r, c, b));
  return cube;
}

template <class T>
class CubePatchesTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(CubePatchesTest, Precisions);

TYPED_TEST(CubePatchesTest, PatchVectorsHoldRowMajorOffsetsBandByBand) {
  using T = TypeParam;
  const int m = 4, n = 5, bands = 2, p = 2;
  const int mp = m - p + 1, np = n - p + 1, length = p * p * bands;
  const std::vector<T> estimate = codedCube<T>(m, n, bands);
  std::vector<T> guide(estimate.begin(), estimate.begin() + m * n);  // band 0
  const int dims3[3] = {m, n, bands};
  const int dims2[2] = {m, n};
  std::vector<T> patchMatrix(mp * np * length), guidePatches(mp * np * p * p), sigma(mp * np);
  cub2Patch<T>(estimate.data(), estimate.data(), guide.data(), dims3, dims2, p, 1, 0,
               patchMatrix.data(), guidePatches.data(), sigma.data());
  for (int pc = 0; pc < np; ++pc) {
    for (int pr = 0; pr < mp; ++pr) {
      const int patch = pr + pc * mp;
      for (int b = 0; b < bands; ++b) {
        for (int i = 0; i < p; ++i) {
          for (int j = 0; j < p; ++j) {
            EXPECT_EQ(patchMatrix[patch * length + b * p * p + i * p + j],
                      static_cast<T>(pixelCode(pr + i, pc + j, b)))
                << "patch " << patch << " band " << b << " offset " << i << "," << j;
            if (b == 0) {
              EXPECT_EQ(guidePatches[patch * p * p + i * p + j],
                        static_cast<T>(pixelCode(pr + i, pc + j, 0)));
            }
          }
        }
      }
    }
  }
}

TYPED_TEST(CubePatchesTest, PatchSizeOneListsPixelsBandFastest) {
  using T = TypeParam;
  const int m = 3, n = 4, bands = 3;
  const std::vector<T> estimate = codedCube<T>(m, n, bands);
  const int dims3[3] = {m, n, bands};
  const int dims2[2] = {m, n};
  std::vector<T> patchMatrix(m * n * bands), guidePatches(m * n), sigma(m * n);
  cub2Patch<T>(estimate.data(), estimate.data(), estimate.data(), dims3, dims2, 1, 1, 0,
               patchMatrix.data(), guidePatches.data(), sigma.data());
  for (int x = 0; x < m * n; ++x) {
    for (int b = 0; b < bands; ++b) EXPECT_EQ(patchMatrix[x * bands + b], estimate[x + b * m * n]);
  }
}

// Noise level of a patch whose residual noisy − estimate is `residual` in
// every element: noiseScale·√|noiseSigma² − residual²|.
struct NoiseCase {
  const char* name;
  double noiseSigma;
  double noiseScale;
  double residual;
  double expected;
};

class PatchNoiseTest : public ::testing::TestWithParam<NoiseCase> {};

TEST_P(PatchNoiseTest, LevelIsScaledRootOfAbsoluteExcess) {
  const NoiseCase& tc = GetParam();
  const int m = 3, n = 3, bands = 2, p = 2;
  const int patches = 4, length = p * p * bands;
  std::vector<double> estimate(m * n * bands, 0.0), noisy(estimate);
  for (double& value : noisy) value += tc.residual;
  const int dims3[3] = {m, n, bands};
  const int dims2[2] = {m, n};
  std::vector<double> patchMatrix(patches * length), guidePatches(patches * p * p), sigma(patches);
  cub2Patch<double>(estimate.data(), noisy.data(), estimate.data(), dims3, dims2, p,
                    tc.noiseScale, tc.noiseSigma, patchMatrix.data(), guidePatches.data(),
                    sigma.data());
  for (double level : sigma) EXPECT_NEAR(level, tc.expected, 1e-12) << tc.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PatchNoiseTest,
    ::testing::Values(NoiseCase{"residual equals sigma", 0.5, 2.0, 0.5, 0.0},
                      NoiseCase{"residual above sigma", 0.5, 2.0, std::sqrt(0.25 + 0.16), 0.8},
                      NoiseCase{"residual below sigma", 0.5, 2.0, std::sqrt(0.25 - 0.16), 0.8},
                      NoiseCase{"no residual", 0.3, 1.0, 0.0, 0.3},
                      NoiseCase{"zero scale", 0.5, 0.0, 0.1, 0.0}),
    [](const ::testing::TestParamInfo<NoiseCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name) if (ch == ' ') ch = '_';
      return name;
    });

// Aggregating the patches of a cube, one hit each, gives every pixel the
// number of patch positions covering it and its own value back.
TYPED_TEST(CubePatchesTest, AggregationCountsCoveringPatchesAndRestoresPixels) {
  using T = TypeParam;
  const int m = 5, n = 6, bands = 2, p = 3;
  const int mp = m - p + 1, np = n - p + 1, length = p * p * bands;
  const std::vector<T> cube = codedCube<T>(m, n, bands);
  const int dims3[3] = {m, n, bands};
  const int dims2[2] = {m, n};
  std::vector<T> patchSum(mp * np * length), guidePatches(mp * np * p * p), sigma(mp * np);
  cub2Patch<T>(cube.data(), cube.data(), cube.data(), dims3, dims2, p, 1, 0, patchSum.data(),
               guidePatches.data(), sigma.data());
  std::vector<int> patchHits(patchSum.size(), 1);
  std::vector<T> cubeSum(cube.size(), 0);
  std::vector<int> cubeHits(cube.size(), 0);

  patch2cub<T>(patchSum, patchHits, dims3, p, 1, cubeSum, cubeHits);
  for (int x = 0; x < m * n; ++x) {
    EXPECT_EQ(cubeSum[x], 0) << "band 0 must stay untouched";
    EXPECT_EQ(cubeHits[x], 0);
  }
  patch2cub<T>(patchSum, patchHits, dims3, p, 0, cubeSum, cubeHits);

  auto covering = [&](int position, int last) {
    return std::min(position, last) - std::max(0, position - p + 1) + 1;
  };
  for (int b = 0; b < bands; ++b) {
    for (int c = 0; c < n; ++c) {
      for (int r = 0; r < m; ++r) {
        const int index = r + c * m + b * m * n;
        EXPECT_EQ(cubeHits[index], covering(r, mp - 1) * covering(c, np - 1));
        EXPECT_EQ(cubeSum[index], cube[index] * static_cast<T>(cubeHits[index]));
      }
    }
  }
  EXPECT_EQ(cubeHits[0], 1);                         // corner: one patch
  EXPECT_EQ(cubeHits[(m - 1) + (n - 1) * m], 1);     // opposite corner
  EXPECT_EQ(cubeHits[2 + 2 * m], p * p);             // P−1 from every border
}

TEST(PatchAggregation, PixelOfUncountedPatchesKeepsZero) {
  const int m = 3, n = 3, bands = 1, p = 2, length = p * p;
  const int dims3[3] = {m, n, bands};
  std::vector<double> patchSum(4 * length, 1.0);
  std::vector<int> patchHits(4 * length, 1);
  // Patch 0 (top left) got no estimate: zero sum and count.
  std::fill(patchSum.begin(), patchSum.begin() + length, 0.0);
  std::fill(patchHits.begin(), patchHits.begin() + length, 0);
  std::vector<double> cubeSum(m * n, 0);
  std::vector<int> cubeHits(m * n, 0);
  patch2cub<double>(patchSum, patchHits, dims3, p, 0, cubeSum, cubeHits);
  EXPECT_EQ(cubeSum[0], 0);
  EXPECT_EQ(cubeHits[0], 0);
  EXPECT_EQ(cubeHits[1 + 1 * m], 3);  // centre: the three other patches
}

}  // namespace
}  // namespace cubeclean
