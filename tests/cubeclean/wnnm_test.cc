/*
 * Tests the weighted nuclear norm estimate at three levels. First, closedWNNM shrinking a list of
 * singular values. Second, wnnmSingle and wnnmDouble on whole matrices, compared with the
 * shrinkage written out on a plain gesvd. Third, group estimation: nlPatEstimationDouble produces
 * each key's centred low-rank block and mean, and addGroupEstimates adds those into per-pixel sums
 * and hit counts. The last test runs addGroupEstimates as owners of disjoint column ranges on two
 * TBB threads and demands bit equality with a serial pass. The overloaded wnnm and randomMatrix
 * let the typed tests use one name for float and double.
 */
#include "cubeclean/wnnm.h"

#include "cubeclean/openblas.h"

#include <gtest/gtest.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>


namespace cubeclean {
namespace {

// One closedWNNM case: threshold c, offset eps, descending singular values, and the values
// expected to survive.
struct ShrinkCase {
  const char* name;
  double c;
  double eps;
  std::vector<double> singular;
  std::vector<double> shrunk;  // expected kept values
};

TEST(ClosedWnnm, KeepsValuesAboveTwiceRootOfThreshold) {
  // Worked case "threshold one": 2√c = 2. For s = 3, d = 9 − 4 = 5, giving (3 + √5)/2. For s =
  // 2.5, d = 2.25, giving (2.5 + 1.5)/2 = 2.0. s = 2.0 is not strictly above 2 and is dropped. In
  // "eps tips the balance", s = 1.6 gives d = 2.1² − 4 = 0.41 and is kept, while s = 1.4 gives
  // 1.9² − 4 < 0 and is dropped.
  const ShrinkCase cases[] = {
      // s + eps > 2√c keeps s; the shrunk value is ((s − eps) + √d)/2.
      {"threshold one", 1.0, 0.0, {3.0, 2.5, 2.0, 1.0}, {(3 + std::sqrt(5.0)) / 2, 2.0}},
      {"zero threshold keeps all", 0.0, 0.0, {4.0, 1.5, 0.25}, {4.0, 1.5, 0.25}},
      {"eps tips the balance", 1.0, 0.5, {1.6, 1.4}, {(1.1 + std::sqrt(1.1 * 1.1 - 4 * (1 - 0.8))) / 2}},
      {"all below", 4.0, 0.0, {3.9, 1.0}, {}},
      // d = 1 − 0.4 > 0 but (s − eps) + √d = −1 + √0.6 < 0: kept as 0.
      {"negative sum gives zero", 0.1, 1.0, {0.0}, {0.0}},
  };
  for (const ShrinkCase& tc : cases) {
    std::vector<double> singular = tc.singular;
    std::vector<double> shrunk(singular.size(), -1.0);
    // kept preset to 99 and shrunk to −1 show whether the call resets kept and leaves entries
    // beyond it unwritten.
    unsigned long kept = 99;
    closedWNNM<double>(singular.data(), tc.c, tc.eps, static_cast<int>(singular.size()), shrunk,
                       kept);
    ASSERT_EQ(kept, tc.shrunk.size()) << tc.name;
    for (size_t i = 0; i < kept; ++i) EXPECT_NEAR(shrunk[i], tc.shrunk[i], 1e-12) << tc.name;
    // Entries past kept must still hold the −1 they were filled with.
    for (size_t i = kept; i < shrunk.size(); ++i) EXPECT_EQ(shrunk[i], -1.0) << tc.name;
  }
}

TEST(ClosedWnnm, NoValuesTouchesNothing) {
  std::vector<float> shrunk = {7.0f};
  unsigned long kept = 5;
  // With a count of 0, a null pointer is passed for the values; only kept may change.
  closedWNNM<float>(nullptr, 1.0f, 1e-7f, 0, shrunk, kept);
  EXPECT_EQ(kept, 0u);
  EXPECT_EQ(shrunk[0], 7.0f);
}

// Overloads that let typed tests call one name for both precisions.
void wnnm(float* group, float w, float sigma, const int* shape, float* out) {
  wnnmSingle(group, w, sigma, shape, out);
}
void wnnm(double* group, double w, double sigma, const int* shape, double* out) {
  wnnmDouble(group, w, sigma, shape, out);
}

template <class T>
std::vector<T> randomMatrix(int rows, int cols, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> normal(0, 1);
  std::vector<T> out(static_cast<size_t>(rows) * cols);
  for (T& v : out) v = static_cast<T>(normal(random));
  return out;
}

template <class T>
class WnnmTest : public ::testing::Test {
 protected:
  // float results are compared at 1e-4 and double results at 1e-12.
  static double tolerance() { return sizeof(T) == 4 ? 1e-4 : 1e-12; }
};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(WnnmTest, Precisions);

TYPED_TEST(WnnmTest, ZeroNoiseOrWeightReproducesGroup) {
  using T = TypeParam;
  const int shapes[][2] = {{12, 5}, {5, 12}, {7, 7}};  // n < L, n > L (square U), square
  for (const auto& dims : shapes) {
    for (const T weight : {T(1.5), T(0)}) {
      // Both pairs make the test's threshold c = 2√n·w·σ² zero: weight 1.5 with σ = 0, and weight
      // 0 with σ = 3.
      const T sigma = weight == 0 ? T(3) : T(0);
      const std::vector<T> original = randomMatrix<T>(dims[0], dims[1], 7);
      // Prefilling −9 makes any element the call leaves unwritten fail the comparison.
      std::vector<T> group = original, estimate(original.size(), T(-9));
      wnnm(group.data(), weight, sigma, dims, estimate.data());
      for (size_t i = 0; i < original.size(); ++i) {
        EXPECT_NEAR(estimate[i], original[i], this->tolerance())
            << dims[0] << "x" << dims[1] << " element " << i;
      }
    }
  }
}

TYPED_TEST(WnnmTest, ThresholdAboveEverySingularValueGivesZero) {
  using T = TypeParam;
  const int shape[2] = {6, 4};
  std::vector<T> group = randomMatrix<T>(6, 4, 3), estimate(24, T(-9));
  // σ = 100 gives c = 2·√4·1·10⁴ = 40000 and 2√c = 400, far above the singular values of a 6×4
  // standard normal matrix.
  wnnm(group.data(), T(1), T(100), shape, estimate.data());
  for (T value : estimate) EXPECT_EQ(value, T(0));
}

TYPED_TEST(WnnmTest, ModerateThresholdShrinksTowardLowRank) {
  using T = TypeParam;
  // Rank-one matrix plus small noise: the estimate lies closer to the
  // rank-one part than the input does.
  const int rows = 20, cols = 10, shape[2] = {rows, cols};
  std::vector<T> clean(rows * cols), noisy(rows * cols);
  const std::vector<T> noise = randomMatrix<T>(rows, cols, 11);
  for (int c = 0; c < cols; ++c)
    for (int r = 0; r < rows; ++r) {
      // sin(0.3r)·(c − 4.5) is an outer product of a row vector and a column vector, hence rank
      // one.
      clean[r + c * rows] = static_cast<T>(std::sin(0.3 * r) * (c - 4.5));
      noisy[r + c * rows] = clean[r + c * rows] + T(0.05) * noise[r + c * rows];
    }
  std::vector<T> group = noisy, estimate(rows * cols);
  wnnm(group.data(), T(1), T(0.05), shape, estimate.data());
  double before = 0, after = 0;
  for (int i = 0; i < rows * cols; ++i) {
    before += std::pow(noisy[i] - clean[i], 2);
    after += std::pow(estimate[i] - clean[i], 2);
  }
  // The estimate must at least halve the squared error of the noisy input.
  EXPECT_LT(after, 0.5 * before);
}

// Against the shrinkage written out on a plain SVD of the whole group, for
// groups that are reduced by QR first (tall) and groups that are not.
TYPED_TEST(WnnmTest, MatchesShrinkageOfThePlainSvd) {
  using T = TypeParam;
  // Tall, mildly tall, a single column, and wide shapes.
  const int shapes[][2] = {{375, 50}, {40, 20}, {12, 1}, {30, 18}, {18, 30}};
  for (const auto& dims : shapes) {
    const int64_t m = dims[0], n = dims[1], mn = std::min(m, n);
    // Three strong directions plus noise: the threshold keeps some values.
    std::vector<T> group = randomMatrix<T>(dims[0], dims[1], 21);
    for (int64_t c = 0; c < n; ++c) {
      for (int64_t r = 0; r < m; ++r) {
        group[r + c * m] = T(0.05) * group[r + c * m] +
                           static_cast<T>(std::sin(0.1 * r) * (c + 1) + std::cos(0.3 * r) +
                                          (r % 3 == 0 ? 0.5 * std::sin(0.2 * c) : 0.0));
      }
    }
    const T weight = 1, sigma = T(0.2);
    std::vector<T> copy = group, u(m * mn), s(mn), vt(mn * n);
    // Reference SVD of a copy: u is m×mn, and vt is mn×n with leading dimension mn; 0 means
    // success.
    ASSERT_EQ(gesvd<T>(m, n, copy.data(), m, s.data(), u.data(), m, vt.data(), mn), 0);
    // c = 2√n·w·σ², for example 375×50: 2·√50·1·0.04 ≈ 0.566.
    const T c = T(2) * (static_cast<T>(std::sqrt(static_cast<double>(n))) * weight) * sigma * sigma;
    std::vector<T> shrunk(mn, 0);
    unsigned long kept = 0;
    closedWNNM<T>(s.data(), c, std::numeric_limits<T>::epsilon(), static_cast<int>(mn), shrunk,
                  kept);
    // The reference keeps at least the leading component even when closedWNNM keeps none.
    if (kept == 0) kept = 1;
    // kept must be below mn so the threshold really drops values; the (mn == 1) term raises the
    // bound to 2 for the single-column shape.
    ASSERT_LT(kept, static_cast<unsigned long>(mn) + (mn == 1)) << m << "x" << n;
    double scale = 0;
    for (T v : group) scale = std::max(scale, static_cast<double>(std::fabs(v)));

    std::vector<T> input = group, estimate(m * n, T(-9));
    wnnm(input.data(), weight, sigma, dims, estimate.data());
    for (int64_t col = 0; col < n; ++col) {
      for (int64_t row = 0; row < m; ++row) {
        double expected = 0;
        // Rebuilds U_k·diag(shrunk)·V_kᵀ in double as the expected element.
        for (unsigned long r = 0; r < kept; ++r) {
          expected += static_cast<double>(u[row + r * m]) * shrunk[r] * vt[r + col * mn];
        }
        // Tolerance is 50 times the precision's tolerance, relative to the group's largest
        // magnitude.
        ASSERT_NEAR(estimate[row + col * m], expected, 50 * this->tolerance() * scale)
            << m << "x" << n << " element (" << row << ", " << col << ")";
      }
    }
  }
}

// Four one-pixel patches of six bands (a 4×1×6 cube cut with P = 1, so
// patch p is pixel p); groups list them by index.
class GroupEstimationTest : public ::testing::Test {
 protected:
  static constexpr int kPixels = 4, kBands = 6;
  // One-pixel patches: grid.length is kBands and patch p is pixel p.
  const PatchGrid grid_{kPixels, 1, kBands, 1};
  // Stored column-major as kPixels×kBands, so pixel p of band t sits at p + t·kPixels.
  std::vector<double> cube_ = randomMatrix<double>(kPixels, kBands, 5);
  // Per-patch noise levels, zero unless a test sets them.
  std::vector<double> sigma_ = {0, 0, 0, 0};
  std::vector<double> sum_ = std::vector<double>(kPixels * kBands, 0);
  std::vector<int> hits_ = std::vector<int>(kPixels, 0);

  double patch(int p, int t) const { return cube_[p + t * kPixels]; }
  double sum(int p, int t) const { return sum_[p + t * kPixels]; }

  // Estimates the groups of `table` (`size` members each) and adds them.
  void estimate(std::vector<int> table, int size) {
    // Each group occupies size consecutive table entries, so there are table.size()/size keys.
    const int keys = static_cast<int>(table.size()) / size;
    std::vector<int> keyPatch;
    // A key's own patch is the first member of its group.
    for (int key = 0; key < keys; ++key) keyPatch.push_back(table[key * size]);
    // Each key gets a kBands·size low-rank block and a kBands mean, at offsets key·kBands·size and
    // key·kBands.
    std::vector<double> lowRanks(keys * kBands * size), means(keys * kBands);
    for (int key = 0; key < keys; ++key) {
      nlPatEstimationDouble(keyPatch.data(), key, table, sigma_.data(), grid_, cube_.data(),
                            size, 1, size, lowRanks.data() + key * kBands * size,
                            means.data() + key * kBands);
    }
    // The owned column range [0, 1) is the whole of this one-column cube.
    addGroupEstimates<double>(grid_, table, size, size, 0, keys, lowRanks.data(), means.data(),
                              0, 1, sum_.data(), hits_.data());
  }
};

TEST_F(GroupEstimationTest, GroupOfOnePatchReturnsThePatch) {
  // A single member equals the group mean, so the centred matrix is zero and the mean alone
  // returns the patch.
  sigma_ = {5, 5, 5, 5};  // any threshold: the centred matrix is zero
  estimate({2}, 1);
  EXPECT_EQ(hits_[2], 1);
  EXPECT_EQ(hits_[0], 0);
  for (int t = 0; t < kBands; ++t) EXPECT_NEAR(sum(2, t), patch(2, t), 1e-15);
}

TEST_F(GroupEstimationTest, ZeroNoiseAddsEachMemberBackOnce) {
  // Patches 0 and 1 sit in both groups and 2 and 3 in one each, so the hits are 2, 2, 1, 1.
  estimate({3, 1, 0, 0, 1, 2}, 3);  // key 0: patches 3, 1, 0; key 1: patches 0, 1, 2
  const int expectedHits[] = {2, 2, 1, 1};
  for (int p = 0; p < kPixels; ++p) {
    EXPECT_EQ(hits_[p], expectedHits[p]);
    for (int t = 0; t < kBands; ++t) EXPECT_NEAR(sum(p, t), expectedHits[p] * patch(p, t), 1e-12);
  }
}

TEST_F(GroupEstimationTest, HeavyThresholdReturnsGroupMean) {
  // A huge σ removes every singular value, leaving each member equal to the group mean; each patch
  // has one hit, so its sum is that mean.
  sigma_ = {1e3, 1e3, 1e3, 1e3};
  estimate({0, 1, 2, 3}, 4);
  for (int t = 0; t < kBands; ++t) {
    const double mean = (patch(0, t) + patch(1, t) + patch(2, t) + patch(3, t)) / 4;
    for (int p = 0; p < kPixels; ++p) EXPECT_NEAR(sum(p, t), mean, 1e-12);
  }
}

// The members are read from the cube where they lie: a group of
// overlapping 2×2 patches of a two-band cube estimated with zero noise
// adds each member's own pixels back.
TEST(GroupEstimation, ReadsMembersInPlace) {
  const int m = 5, n = 4, bands = 2;
  const PatchGrid grid(m, n, bands, 2);
  const std::vector<double> cube = randomMatrix<double>(m * n, bands, 7);
  // With 5×4 pixels and 2×2 patches there are 4×3 patch positions, indexed row + 4·col.
  const std::vector<int> table = {0, 1, 5, 11};  // patches (0,0), (1,0), (1,1), (3,2)
  const std::vector<int> keyPatch = {0};
  const std::vector<double> sigma(grid.patches, 0);
  const int size = static_cast<int>(table.size());
  std::vector<double> lowRank(grid.length * size), mean(grid.length);
  // With zero σ, the low-rank part plus the mean must rebuild each member exactly.
  nlPatEstimationDouble(keyPatch.data(), 0, table, sigma.data(), grid, cube.data(), size, 1, size,
                        lowRank.data(), mean.data());
  std::vector<double> vector(grid.length);
  for (int g = 0; g < size; ++g) {
    // gatherPatch reads member g's grid.length values straight from the cube as the reference.
    gatherPatch<double>(grid, cube.data(), table[g], vector.data());
    for (size_t t = 0; t < grid.length; ++t) {
      EXPECT_NEAR(lowRank[g * grid.length + t] + mean[t], vector[t], 1e-12)
          << "member " << g << " element " << t;
    }
  }
}

// Owners of disjoint column ranges adding at once on two workers give what
// one serial pass gives, bit for bit: every count, every sum.
TEST(GroupEstimates, OwnersOfColumnRangesAddLikeOneSerialPass) {
  const int m = 6, n = 20, bands = 2, keys = 300, size = 6;
  // 3×3 patches of a 6×20 cube give 4·18 = 72 patch positions.
  const PatchGrid grid(m, n, bands, 3);
  const int patches = static_cast<int>(grid.patches);
  const int length = static_cast<int>(grid.length);
  std::vector<int> table(keys * size);
  std::mt19937 random(4);
  for (int key = 0; key < keys; ++key) {
    const int first = static_cast<int>(random() % patches);
    // Members lie 3 apart modulo the patch count, so the 6 members of a group are distinct.
    for (int g = 0; g < size; ++g) table[key * size + g] = (first + 3 * g) % patches;
  }
  // Random blocks stand in for estimates, since only the addition is under test.
  const std::vector<float> lowRanks = randomMatrix<float>(length * size, keys, 5);
  const std::vector<float> means = randomMatrix<float>(length, keys, 6);

  // Sums start at 0.5, so the test checks adding onto existing content.
  std::vector<float> serialSum(m * n * bands, 0.5f), parallelSum(serialSum);
  std::vector<int> serialHits(m * n, 0), parallelHits(serialHits);
  addGroupEstimates<float>(grid, table, size, size, 0, keys, lowRanks.data(), means.data(), 0, n,
                           serialSum.data(), serialHits.data());
  {
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 2);
    // Grain 1 lets each column be its own owned range.
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 1),
                      [&](const tbb::blocked_range<size_t>& owned) {
                        addGroupEstimates<float>(grid, table, size, size, 0, keys,
                                                 lowRanks.data(), means.data(),
                                                 static_cast<int>(owned.begin()),
                                                 static_cast<int>(owned.end()),
                                                 parallelSum.data(), parallelHits.data());
                      });
  }
  EXPECT_EQ(parallelHits, serialHits);
  EXPECT_EQ(parallelSum, serialSum);
  int total = 0;
  for (int count : serialHits) total += count;
  // Each membership covers P² = 9 pixels: 300·6·9 = 16200 hits in all.
  EXPECT_EQ(total, keys * size * 9);
}

}  // namespace
}  // namespace cubeclean
