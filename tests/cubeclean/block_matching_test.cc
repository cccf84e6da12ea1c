/*
 * Tests the key-grid, window and block-matching helpers with hand-worked answers. keyGrid picks
 * 1-based key positions along one axis; neighborIndex turns the row and column grids into, for
 * each key, its patch and a fixed-stride slice of window patch indices; blockMatchMain ranks one
 * key's window by distance on a guide image and writes the closest patches as that key's group.
 * sortArr is the ordering underneath, checked alone.
 */
#include "cubeclean/block_matching.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace cubeclean {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// One keyGrid case: the 1-based positions expected for a run of `positions` with stride `step`.
struct GridCase {
  int positions;
  int step;
  std::vector<int> expected;
};

// After the last regular step, every later position is added: for 12 and step 4, 1, 5, 9, then 10,
// 11 and 12; an empty run gives no keys.
TEST(KeyGrid, RegularStepsThenEveryRemainingPosition) {
  const GridCase cases[] = {
      {9, 4, {1, 5, 9}},
      {10, 4, {1, 5, 9, 10}},
      {12, 4, {1, 5, 9, 10, 11, 12}},
      {5, 1, {1, 2, 3, 4, 5}},
      {3, 10, {1, 2, 3}},
      {1, 4, {1}},
      {0, 4, {}},
  };
  for (const GridCase& tc : cases) {
    EXPECT_THAT(keyGrid(tc.positions, tc.step), ElementsAreArray(tc.expected))
        << "positions " << tc.positions << " step " << tc.step;
    EXPECT_EQ(keyGridLength(tc.positions, tc.step), static_cast<int>(tc.expected.size()));
  }
}

// An 8×8 image with 2×2 patches: a 7×7 patch grid, keys at rows and
// columns 1, 4, 7 (1-based), search radius 2.
class WindowTest : public ::testing::Test {
 protected:
  // kMp = kM − kP + 1 = 7 patch positions per axis; keyGrid(7, 3) yields 1, 4, 7, so 3 × 3 keys.
  static constexpr int kM = 8, kN = 8, kP = 2, kMp = 7, kRadius = 2;
  // The most patches a window can hold, 5 × 5 = 25; each key owns this many slots in
  // windowPatches_.
  static constexpr int kStride = (2 * kRadius + 1) * (2 * kRadius + 1);

  void SetUp() override {
    rowGrid_ = keyGrid(kMp, 3);
    colGrid_ = keyGrid(kMp, 3);
    keys_ = static_cast<int>(rowGrid_.size() * colGrid_.size());
    windowSize_.assign(keys_, 0);
    keyPatch_.assign(keys_, 0);
    windowPatches_.assign(keys_ * kStride, 0);
    const int dims2[2] = {kM, kN};
    neighborIndex(dims2, kRadius, 3, kP, rowGrid_, colGrid_, windowSize_.data(), keyPatch_.data(),
                  windowPatches_.data());
  }

  // The filled part of a key's slots; the slots after windowSize_[key] are not part of the window.
  std::vector<int> window(int key) const {
    return std::vector<int>(windowPatches_.begin() + key * kStride,
                            windowPatches_.begin() + key * kStride + windowSize_[key]);
  }
  // Patch indices of the rectangle, column by column.
  static std::vector<int> rectangle(int top, int bottom, int left, int right) {
    // Patch indices are column-major, c × 7 + r, so patch row 3, column 3 is 24.
    std::vector<int> out;
    for (int c = left; c <= right; ++c)
      for (int r = top; r <= bottom; ++r) out.push_back(c * kMp + r);
    return out;
  }

  std::vector<int> rowGrid_, colGrid_, windowSize_, keyPatch_, windowPatches_;
  int keys_ = 0;
};

TEST_F(WindowTest, CornerWindowIsClippedAndListedColumnMajor) {
  EXPECT_EQ(keys_, 9);
  EXPECT_EQ(windowSize_[0], (kRadius + 1) * (kRadius + 1));
  EXPECT_EQ(keyPatch_[0], 0);
  EXPECT_THAT(window(0), ElementsAre(0, 1, 2, 7, 8, 9, 14, 15, 16));
  // The corner window fills only 9 of its 25 slots, and the remaining slots keep the zeros SetUp
  // assigned.
  for (int slot = windowSize_[0]; slot < kStride; ++slot) EXPECT_EQ(windowPatches_[slot], 0);
}

TEST_F(WindowTest, FullWindowListsEveryPosition) {
  // Key index = row-grid index + column-grid index × 3, so key 4 is the middle key, whose 5 × 5
  // window fits inside the grid.
  const int key = 1 + 1 * 3;  // patch row 3, column 3 (0-based)
  EXPECT_EQ(keyPatch_[key], 3 * kMp + 3);
  EXPECT_EQ(windowSize_[key], kStride);
  EXPECT_THAT(window(key), ElementsAreArray(rectangle(1, 5, 1, 5)));
}

TEST_F(WindowTest, KeysRunDownTheRowsFirst) {
  // Key 2 sits at patch row 6, the bottom edge, so its window is clipped to rows 4–6.
  const int key = 2 + 0 * 3;  // last grid row, first column
  EXPECT_EQ(keyPatch_[key], 6);
  EXPECT_THAT(window(key), ElementsAreArray(rectangle(4, 6, 0, 2)));
  const int lastKey = 2 + 2 * 3;
  EXPECT_EQ(keyPatch_[lastKey], 6 * kMp + 6);
  EXPECT_THAT(window(lastKey), ElementsAreArray(rectangle(4, 6, 4, 6)));
}

TEST(BlockMatch, ZeroRadiusGroupsEachKeyAlone) {
  std::vector<int> rows = keyGrid(4, 2), cols = keyGrid(3, 2);
  const int keys = static_cast<int>(rows.size() * cols.size());
  // With radius 0 each window has one slot, so one int per key suffices for windowPatches and for
  // groups of size 1.
  std::vector<int> windowSize(keys), keyPatch(keys), windowPatches(keys), groups(keys);
  const int dims2[2] = {4, 3};
  neighborIndex(dims2, 0, 2, 1, rows, cols, windowSize.data(), keyPatch.data(),
                windowPatches.data());
  const std::vector<double> guide = {4, 1, 7, 3, 9, 2, 8, 5, 6, 0, 11, 10};
  const PatchGrid grid(4, 3, 1, 1);
  for (int key = 0; key < keys; ++key) {
    EXPECT_EQ(windowSize[key], 1);
    blockMatchMain<double>(grid, guide.data(), windowPatches.data(), windowSize.data(),
                           keyPatch.data(), 1, 1, key, groups);
  }
  // Each key's group of one is its own patch, since its window holds nothing else.
  EXPECT_EQ(groups, keyPatch);
}

// Distances run over whole 2×2 patches read from the image: on
// f(r, c) = r − c the patches on the key's diagonal equal it, and the four
// patches one step off it lie at distance 4.
TEST(BlockMatch, DistancesRunOverWholePatches) {
  const int m = 4, n = 4;
  std::vector<double> guide(m * n);
  for (int c = 0; c < n; ++c) {
    for (int r = 0; r < m; ++r) guide[r + c * m] = r - c;
  }
  const PatchGrid grid(m, n, 1, 2);
  const std::vector<int> window = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  const int windowSize = 9, keyPatch = 0;
  std::vector<int> table(6, -1);
  blockMatchMain<double>(grid, guide.data(), window.data(), &windowSize, &keyPatch, 6, 9, 0,
                         table);
  // Patches on the diagonal (0, 4, 8) match the key exactly; 1, 3, 5 and 7 each differ by 1 in all
  // four pixels, distance 4, and a group of six keeps the first three of them by slot.
  EXPECT_THAT(table, ElementsAre(0, 4, 8, 1, 3, 5));
}

// One key over a hand-made window of five single-value guide patches.
class RankingTest : public ::testing::Test {
 protected:
  std::vector<int> group(const std::vector<double>& guide, int size) {
    std::vector<int> table(size, -1);
    const int windowSize = 5, keyPatch = 2;
    const std::vector<int> window = {0, 1, 2, 3, 4};
    const PatchGrid grid(5, 1, 1, 1);
    blockMatchMain<double>(grid, guide.data(), window.data(), &windowSize, &keyPatch, size, 5, 0,
                           table);
    return table;
  }
};

TEST_F(RankingTest, ClosestFirstAndTiesByWindowSlot) {
  // Key patch 2 has value 5; patches 0 and 4 equal it, 1 and 3 lie at
  // distance 1 on either side.
  const std::vector<double> guide = {5, 6, 5, 4, 5};
  // Equal distances keep window-slot order, so slot 0 precedes the key patch itself.
  EXPECT_THAT(group(guide, 5), ElementsAre(0, 2, 4, 1, 3));
  EXPECT_THAT(group(guide, 2), ElementsAre(0, 2));
}

TEST_F(RankingTest, ConstantGuideTakesLeadingSlotsWithOrWithoutKey) {
  const std::vector<double> guide(5, 0.5);
  // The key patch is not forced into its group: with all distances equal, a group of two takes
  // slots 0 and 1 and leaves out key patch 2.
  EXPECT_THAT(group(guide, 2), ElementsAre(0, 1));
  EXPECT_THAT(group(guide, 3), ElementsAre(0, 1, 2));
}

TEST(SortArr, OrdersByValueThenPositionWithNanLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::pair<double, int>> out;
  // Ties keep input order (1 at position 1 before 1 at position 3), and both NaNs go after every
  // number.
  sortArr<double>({3, 1, nan, 1, 0, nan}, 6, out);
  ASSERT_EQ(out.size(), 6u);
  const int positions[] = {4, 1, 3, 0, 2, 5};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i].second, positions[i]) << "rank " << i;
  EXPECT_EQ(out[0].first, 0);
  EXPECT_TRUE(std::isnan(out[5].first));
}

TEST(SortArr, SortsOnlyTheFirstNValues) {
  std::vector<std::pair<float, int>> out;
  // With n = 2 the −7 at position 2 is ignored, so it never appears in the output.
  sortArr<float>({2, 1, -7}, 2, out);
  EXPECT_THAT(out, ElementsAre(std::make_pair(1.0f, 1), std::make_pair(2.0f, 0)));
}

}  // namespace
}  // namespace cubeclean
