/*
 * Tests the ngMeet driver in layers. First come the per-iteration pass schedule and the effective
 * search radius, then the plan figures that size its tables and bound the argument checks. Whole
 * runs then go through the single- and double-precision entry points. They check exact results
 * where these can be worked out (no iterations, weightConst 0 giving plain subspace projections,
 * pixels in no group), identical bits across thread counts, and PSNR gains on a synthetic low-rank
 * cube and, when its fixture is present, a real scene.
 */
#include "cubeclean/ngmeet.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "npy.h"
#include "test_cubes.h"
#include "velmar/host/host_arrays.h"

namespace cubeclean {
namespace {

using testing::lowRankCube;
using testing::projectSpectra;
using testing::psnr;
using testing::withNoise;

struct ScheduleCase {
  int iterations;
  std::vector<NgMeetPass> expected;
};

TEST(NgMeetSchedule, RanksGrowByEvenStepsAndGroupsShrinkEveryOtherIteration) {
  // With first rank 3 and groupSize 70, ranks grow by 2, 4, 6 and 8 (3, 5, 9, 15, 23). Groups
  // start at 70 − 10 = 60 and lose 10 at iterations 2 and 4. Block matching runs on even
  // iterations, the input noise level is used only at iteration 0, and every pass but the last
  // blends. Zero or negative iterations give no passes.
  const ScheduleCase cases[] = {
      {-2, {}},
      {0, {}},
      {1, {{0, 3, 60, true, true, false}}},
      {2, {{0, 3, 60, true, true, true}, {1, 5, 60, false, false, false}}},
      {5,
       {{0, 3, 60, true, true, true},
        {1, 5, 60, false, false, true},
        {2, 9, 50, true, false, true},
        {3, 15, 50, false, false, true},
        {4, 23, 40, true, false, false}}},
  };
  for (const ScheduleCase& tc : cases) {
    const std::vector<NgMeetPass> passes = ngMeetSchedule(tc.iterations, 3, 70);
    ASSERT_EQ(passes.size(), tc.expected.size()) << tc.iterations << " iterations";
    for (size_t t = 0; t < passes.size(); ++t) {
      const NgMeetPass& got = passes[t];
      const NgMeetPass& want = tc.expected[t];
      EXPECT_EQ(got.iteration, want.iteration);
      EXPECT_EQ(got.rank, want.rank) << "iteration " << t;
      EXPECT_EQ(got.groupSize, want.groupSize) << "iteration " << t;
      EXPECT_EQ(got.blockMatching, want.blockMatching) << "iteration " << t;
      EXPECT_EQ(got.inputNoiseLevel, want.inputNoiseLevel) << "iteration " << t;
      EXPECT_EQ(got.blend, want.blend) << "iteration " << t;
    }
  }
}

TEST(NgMeetSchedule, SearchRadiusIsCappedAtTheGridExtent) {
  // A radius inside the grid is kept, 1000 over extents 30 and 25 is cut to 29, and radius 0 stays
  // 0.
  EXPECT_EQ(effectiveSearchRadius(10, 30, 25), 10);
  EXPECT_EQ(effectiveSearchRadius(1000, 30, 25), 29);
  EXPECT_EQ(effectiveSearchRadius(0, 1, 1), 0);
}

// The figures of a plan: what the argument checks limit and the driver
// sizes its tables with.
struct PlanCase {
  const char* name;
  int dims[3];
  NgMeetParameters parameters;
  int64_t keyCount, windowStride, smallestWindow, rankLimit, lastRank, firstGroupSize,
      lastGroupSize, tableSlots;
};

// Figures too large for int64_t are held at this value; (2·2·10⁹ + 1)² ≈ 1.6·10¹⁹ is past it, so
// windowStride and tableSlots saturate.
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

TEST(NgMeetPlan, FiguresFollowTheParametersAndTheShape) {
  // rankLimit is min(B, M·N), and lastRank follows the schedule, e.g. 3, 5, 9, 15 over four
  // iterations. Group sizes start at groupSize − 10 (70 → 60, 500 → 490, 11 → 1). windowStride is
  // (2r + 1)² with r capped by the grid: 7² = 49, or 9² = 81 for radius 100. In each case
  // tableSlots is keyCount times the larger of windowStride and groupSize, e.g. 9·500.
  const PlanCase cases[] = {
      {"small cube", {16, 14, 8}, {3, 3, 2, 2, 2, 20, 0.05, 1, 1},
       8 * 7, 49, 16, 8, 4, 10, 10, 56 * 49},
      {"benchmark scene", {512, 512, 31}, {5, 10, 4, 4, 3, 70, 0.04, 1, 1},
       130 * 130, 441, 121, 31, 15, 60, 50, 16900 * 441},
      {"radius beyond the grid", {6, 5, 3}, {2, 100, 1, 1, 1, 11, 0.1, 1, 1},
       5 * 4, 81, 20, 3, 1, 1, 1, 20 * 81},
      {"group larger than the window", {6, 5, 3}, {2, 1, 2, 3, 1, 500, 0.1, 1, 1},
       3 * 3, 9, 4, 3, 7, 490, 480, 9 * 500},
      // A single-row cube of 2·10⁹ pixels with a radius as long: the window
      // figures are held at the largest int64_t instead of wrapping.
      {"windows beyond 64 bits", {1, 2000000000, 1}, {1, 2000000000, 1, 1, 1, 11, 0.1, 1, 1},
       2000000000, kInt64Max, 2000000000, 1, 1, 1, 1, kInt64Max},
  };
  for (const PlanCase& tc : cases) {
    const NgMeetPlan plan(tc.parameters, tc.dims);
    EXPECT_EQ(plan.keyCount, tc.keyCount) << tc.name;
    EXPECT_EQ(plan.windowStride, tc.windowStride) << tc.name;
    EXPECT_EQ(plan.smallestWindow, tc.smallestWindow) << tc.name;
    EXPECT_EQ(plan.rankLimit, tc.rankLimit) << tc.name;
    EXPECT_EQ(plan.lastRank, tc.lastRank) << tc.name;
    EXPECT_EQ(plan.firstGroupSize, tc.firstGroupSize) << tc.name;
    EXPECT_EQ(plan.lastGroupSize, tc.lastGroupSize) << tc.name;
    EXPECT_EQ(plan.tableSlots, tc.tableSlots) << tc.name;
  }
}

void denoise(const std::vector<float>& noisy, int p, int r, int s, int iterations, int rank,
             int group, double sigma, double weight, double scale, const int* dims,
             std::vector<float>& estimate) {
  // The float entry point takes its real-valued parameters in float, so they are narrowed here.
  ngMeetDenoiseSingle(noisy.data(), p, r, s, iterations, rank, group, static_cast<float>(sigma),
                      static_cast<float>(weight), static_cast<float>(scale), dims,
                      estimate.data());
}
void denoise(const std::vector<double>& noisy, int p, int r, int s, int iterations, int rank,
             int group, double sigma, double weight, double scale, const int* dims,
             std::vector<double>& estimate) {
  ngMeetDenoiseDouble(noisy.data(), p, r, s, iterations, rank, group, sigma, weight, scale, dims,
                      estimate.data());
}

template <class T>
std::vector<T> uniformCube(size_t count, unsigned seed) {
  // Seeded, so each seed gives the same cube on every run; the values lie in [0, 1).
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> uniform(0, 1);
  std::vector<T> cube(count);
  for (T& v : cube) v = static_cast<T>(uniform(random));
  return cube;
}

template <class T>
class DriverTest : public ::testing::Test {
 protected:
  static double tolerance() { return sizeof(T) == 4 ? 2e-4 : 1e-9; }
};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(DriverTest, Precisions);

TYPED_TEST(DriverTest, NoIterationsLeaveTheEstimate) {
  using T = TypeParam;
  const int dims[3] = {6, 5, 4};
  const std::vector<T> noisy = uniformCube<T>(120, 1);
  for (int iterations : {0, -3}) {
    std::vector<T> estimate = noisy;
    // Both zero and negative iterations must return the estimate bit for bit.
    denoise(noisy, 2, 1, 1, iterations, 1, 11, 0.1, 1, 1, dims, estimate);
    EXPECT_EQ(estimate, noisy);
  }
}

// With weightConst 0 every group comes back unchanged, so each iteration is
// the projection onto its rank-k subspace, blended with the input except
// in the last: the result follows the rank schedule exactly.
TYPED_TEST(DriverTest, ProjectionsFollowTheRankScheduleAndBlending) {
  using T = TypeParam;
  const int m = 8, n = 8, bands = 21;
  const int dims[3] = {m, n, bands};
  const size_t pixels = m * n;
  const std::vector<T> noisy = uniformCube<T>(pixels * bands, 2);
  const std::vector<double> input(noisy.begin(), noisy.end());
  for (const int iterations : {1, 2, 5}) {
    // First ranks are chosen so the last pass reaches at most the 21 bands: 1 iteration uses rank
    // 20, 2 iterations use 18 then 20, and 5 iterations use 1, 3, 7, 13, 21.
    const int firstRank = iterations == 5 ? 1 : bands - 2 * iterations + 1;
    std::vector<double> expected = input;
    for (const NgMeetPass& pass : ngMeetSchedule(iterations, firstRank, 31)) {
      expected = projectSpectra(expected, pixels, bands, pass.rank);
      if (pass.blend) {
        // Every pass but the last mixes 90% of the projection with 10% of the original input, not
        // with the previous pass.
        for (size_t i = 0; i < expected.size(); ++i) expected[i] = 0.9 * expected[i] + 0.1 * input[i];
      }
    }
    std::vector<T> estimate = noisy;
    denoise(noisy, 1, 7, 1, iterations, firstRank, 31, 0.1, 0, 1, dims, estimate);
    for (size_t i = 0; i < estimate.size(); ++i) {
      ASSERT_NEAR(estimate[i], expected[i], this->tolerance())
          << iterations << " iterations, element " << i;
    }
  }
}

TYPED_TEST(DriverTest, FullSubspaceReturnsTheEstimate) {
  using T = TypeParam;
  const int dims[3] = {7, 6, 5};
  const std::vector<T> noisy = uniformCube<T>(7 * 6 * 5, 3);
  std::vector<T> estimate = noisy;
  // Rank 5 equals the 5 bands, so the projection is the identity and, with weightConst 0, the cube
  // comes back.
  denoise(noisy, 2, 2, 2, 1, 5, 19, 0.2, 0, 1, dims, estimate);
  for (size_t i = 0; i < noisy.size(); ++i) EXPECT_NEAR(estimate[i], noisy[i], this->tolerance());
}

// 1×1 patches, radius 0 and groups of one: only the key pixels (rows and
// columns 0, 2, 4) are in a group, and a group of one is its patch.  Every
// other pixel keeps the projection of the iteration's input, so each
// iteration projects the whole cube, blended with the input but in the last.
TYPED_TEST(DriverTest, PixelsInNoGroupKeepTheirProjection) {
  using T = TypeParam;
  const int m = 5, n = 5, bands = 4;
  const int dims[3] = {m, n, bands};
  const std::vector<T> noisy = uniformCube<T>(m * n * bands, 4);
  const std::vector<double> input(noisy.begin(), noisy.end());
  for (const int iterations : {1, 2}) {
    std::vector<double> expected = input;
    for (const NgMeetPass& pass : ngMeetSchedule(iterations, 1, 11)) {
      expected = projectSpectra(expected, m * n, bands, pass.rank);
      if (pass.blend) {
        for (size_t i = 0; i < expected.size(); ++i) {
          expected[i] = 0.9 * expected[i] + 0.1 * input[i];
        }
      }
    }
    std::vector<T> estimate = noisy;
    // groupSize 11 gives groups of 11 − 10 = 1 patch, and step 2 puts the keys at rows and columns
    // 0, 2 and 4.
    denoise(noisy, 1, 0, 2, iterations, 1, 11, 0.1, 1, 1, dims, estimate);
    for (size_t i = 0; i < estimate.size(); ++i) {
      ASSERT_NEAR(estimate[i], expected[i], this->tolerance())
          << iterations << " iterations, element " << i;
    }
  }
}

// The first iteration shrinks with √(k/B)·noiseSigma; the per-patch levels
// (all 0 here, with noiseScale 0) would leave the projection unchanged.
TYPED_TEST(DriverTest, FirstIterationUsesTheInputNoiseLevel) {
  using T = TypeParam;
  const int m = 9, n = 9, bands = 6, rank = 4;
  const int dims[3] = {m, n, bands};
  const std::vector<T> noisy = uniformCube<T>(m * n * bands, 5);
  const std::vector<double> projection =
      projectSpectra(std::vector<double>(noisy.begin(), noisy.end()), m * n, bands, rank);
  for (const double sigma : {0.0, 50.0}) {
    std::vector<T> estimate = noisy;
    // noiseScale 0 makes every per-patch level 0. Any change from the projection must therefore
    // come from the first iteration's √(k/B)·noiseSigma, here √(4/6)·50 for sigma 50.
    denoise(noisy, 2, 2, 2, 1, rank, 19, sigma, 1, 0, dims, estimate);
    double largest = 0;
    for (size_t i = 0; i < estimate.size(); ++i) {
      largest = std::max(largest, std::fabs(estimate[i] - projection[i]));
    }
    if (sigma == 0) {
      EXPECT_LT(largest, this->tolerance());
    } else {
      EXPECT_GT(largest, 0.1);
    }
  }
}

TYPED_TEST(DriverTest, SameBitsOnOneAndTwoThreads) {
  using T = TypeParam;
  const int dims[3] = {24, 20, 12};
  const std::vector<T> clean = lowRankCube<T>(24, 20, 12, 3, 6);
  const std::vector<T> noisy = withNoise(clean, 0.05, 7);
  std::vector<std::vector<T>> results;
  // Runs on one thread, then on two threads twice; the results must match across thread counts and
  // across the repeated two-thread runs.
  for (int threads : {1, 2, 2}) {
    // The limit holds only while control lives, which is one pass of the loop.
    tbb::global_control control(tbb::global_control::max_allowed_parallelism, threads);
    std::vector<T> estimate = noisy;
    denoise(noisy, 4, 4, 2, 3, 2, 26, 0.05, 1.5, 1, dims, estimate);
    results.push_back(estimate);
  }
  // The result must differ from the noisy input, so the equal bits cannot come from a call that
  // changed nothing.
  EXPECT_NE(results[0], noisy);
  EXPECT_EQ(results[1], results[0]);
  EXPECT_EQ(results[2], results[0]);
}

TYPED_TEST(DriverTest, DenoisesALowRankCube) {
  using T = TypeParam;
  const int m = 40, n = 40, bands = 30;
  const int dims[3] = {m, n, bands};
  const double sigma = 0.1;
  const std::vector<T> clean = lowRankCube<T>(m, n, bands, 3, 8);
  const std::vector<T> noisy = withNoise(clean, sigma, 9);
  std::vector<T> estimate = noisy;
  denoise(noisy, 4, 5, 3, 3, 2, 40, sigma, 1, 1, dims, estimate);
  const double before = psnr(clean, noisy);
  const double after = psnr(clean, estimate);
  std::printf("low-rank cube: PSNR %.2f dB -> %.2f dB\n", before, after);
  // The low-rank cube must gain more than 10 dB of PSNR.
  EXPECT_GT(after, before + 10);
}

TEST(DriverOnRealScene, DenoisesJasperRidge) {
  const std::string path =
      std::string(VELMAR_FIXTURES_DIR) + "/hyperspectral/jasper_ridge/jasper_cube.npy";
  // Skips rather than fails when the fixture file cannot be opened.
  if (!std::ifstream(path)) GTEST_SKIP() << "no fixture " << path;
  const velmar::host::ArrayPtr scene = velmar::npy::readNpy(path);
  const std::vector<size_t> shape = velmar::host::dimensions(scene.get());
  ASSERT_EQ(shape.size(), 3u);
  std::vector<float> clean = velmar::host::elements<float>(scene.get());
  for (float& value : clean) value /= 5000;  // raw counts to reflectance
  // The three dimensions of the file give rows, columns and bands.
  const int dims[3] = {static_cast<int>(shape[0]), static_cast<int>(shape[1]),
                       static_cast<int>(shape[2])};
  const double sigma = 0.05;
  const std::vector<float> noisy = withNoise(clean, sigma, 10);
  std::vector<float> estimate = noisy;
  denoise(noisy, 4, 5, 4, 3, 3, 40, sigma, 1, 1, dims, estimate);
  const double before = psnr(clean, noisy);
  const double after = psnr(clean, estimate);
  std::printf("Jasper Ridge: PSNR %.2f dB -> %.2f dB\n", before, after);
  // The real scene must gain more than 8 dB of PSNR.
  EXPECT_GT(after, before + 8);
}

}  // namespace
}  // namespace cubeclean
