// Tile and line-block plans: every pixel in exactly one core, read windows
// holding their core plus the halo clipped to the scene, short edge tiles
// merged into their neighbours; the blend of neighbouring tiles' estimates.
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "scene/tile_plan.h"

namespace velmar::scene {
namespace {

struct PlanCase {
  int rows, cols, tile, halo, minimumEdge;
  std::vector<int> rowStarts;  // core starts along each axis
  std::vector<int> colStarts;
};

class TilePlans : public ::testing::TestWithParam<PlanCase> {};

TEST_P(TilePlans, CoresCoverTheSceneOnceAndReadWindowsAddTheClippedHalo) {
  const PlanCase& k = GetParam();
  const std::vector<Tile> tiles = planTiles(k.rows, k.cols, k.tile, k.halo, k.minimumEdge);
  ASSERT_EQ(tiles.size(), k.rowStarts.size() * k.colStarts.size());
  std::vector<int> covered(static_cast<size_t>(k.rows) * k.cols, 0);
  for (size_t i = 0; i < tiles.size(); ++i) {
    const Tile& t = tiles[i];
    EXPECT_EQ(t.core.row, k.rowStarts[i / k.colStarts.size()]);
    EXPECT_EQ(t.core.col, k.colStarts[i % k.colStarts.size()]);
    EXPECT_GE(std::min(t.core.rows, t.core.cols), std::min({k.minimumEdge, k.rows, k.cols}));
    for (int r = t.core.row; r < t.core.row + t.core.rows; ++r) {
      for (int c = t.core.col; c < t.core.col + t.core.cols; ++c) ++covered[r * k.cols + c];
    }
    EXPECT_EQ(t.read.row, std::max(0, t.core.row - k.halo));
    EXPECT_EQ(t.read.col, std::max(0, t.core.col - k.halo));
    EXPECT_EQ(t.read.row + t.read.rows, std::min(k.rows, t.core.row + t.core.rows + k.halo));
    EXPECT_EQ(t.read.col + t.read.cols, std::min(k.cols, t.core.col + t.core.cols + k.halo));
  }
  for (int count : covered) ASSERT_EQ(count, 1);
}

// Blending: each extent lies in its tile's read window, a pixel is said to
// be shared with earlier tiles exactly when an earlier extent holds it, and
// the weights at every pixel add up to 1.
TEST_P(TilePlans, BlendWeightsAddUpToOneAndEarlierTilesAreKnown) {
  const PlanCase& k = GetParam();
  const std::vector<Tile> tiles = planTiles(k.rows, k.cols, k.tile, k.halo, k.minimumEdge);
  const int blend = blendWidth(tiles, k.halo);
  EXPECT_LE(blend, k.halo / 2);
  std::vector<double> total(static_cast<size_t>(k.rows) * k.cols, 0.0);
  std::vector<int> extents(total.size(), 0);
  for (const Tile& t : tiles) {
    const TileBlend weights(t, k.rows, k.cols, blend);
    const Window& e = weights.extent();
    EXPECT_GE(e.row, t.read.row);
    EXPECT_GE(e.col, t.read.col);
    EXPECT_LE(e.row + e.rows, t.read.row + t.read.rows);
    EXPECT_LE(e.col + e.cols, t.read.col + t.read.cols);
    for (int r = e.row; r < e.row + e.rows; ++r) {
      for (int c = e.col; c < e.col + e.cols; ++c) {
        const size_t pixel = static_cast<size_t>(r) * k.cols + c;
        ASSERT_EQ(weights.sharedWithEarlier(r, c), extents[pixel] > 0) << r << ", " << c;
        const double w = weights.weight(r, c);
        ASSERT_GT(w, 0.0);
        ASSERT_LE(w, 1.0);
        total[pixel] += w;
        ++extents[pixel];
      }
    }
  }
  for (double sum : total) ASSERT_NEAR(sum, 1.0, 1e-12);
}

TEST(TileBlends, WidthIsHalfTheHaloAndAtMostHalfTheSmallestCore) {
  EXPECT_EQ(blendWidth(planTiles(128, 128, 64, 16, 12), 16), 8);
  EXPECT_EQ(blendWidth(planTiles(128, 128, 64, 5, 12), 5), 2);
  EXPECT_EQ(blendWidth(planTiles(128, 76, 64, 40, 12), 40), 6);  // a core of 12 columns
  EXPECT_EQ(blendWidth(planTiles(50, 50, 200, 16, 12), 16), 8);  // one tile: nothing to blend
  const TileBlend only(planTiles(50, 50, 200, 16, 12)[0], 50, 50, 8);
  EXPECT_EQ(only.extent(), (Window{0, 0, 50, 50}));
  EXPECT_EQ(only.weight(0, 49), 1.0);
}

TEST(TileBlends, WeightsFallLinearlyAcrossABorder) {
  // Two tiles side by side, cores [0, 64) and [64, 128), blend 2: the
  // left tile's weights over columns 62..65 are 7/8, 5/8, 3/8, 1/8.
  const std::vector<Tile> tiles = planTiles(64, 128, 64, 4, 12);
  const TileBlend left(tiles[0], 64, 128, 2), right(tiles[1], 64, 128, 2);
  EXPECT_EQ(left.extent(), (Window{0, 0, 64, 66}));
  EXPECT_EQ(right.extent(), (Window{0, 62, 64, 66}));
  const double expected[] = {0.875, 0.625, 0.375, 0.125};
  for (int k = 0; k < 4; ++k) {
    EXPECT_DOUBLE_EQ(left.weight(10, 62 + k), expected[k]);
    EXPECT_DOUBLE_EQ(right.weight(10, 62 + k), 1.0 - expected[k]);
  }
  EXPECT_EQ(left.weight(10, 61), 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TilePlans,
    ::testing::Values(
        PlanCase{128, 128, 64, 12, 12, {0, 64}, {0, 64}},            // exact fit
        PlanCase{100, 130, 64, 12, 12, {0, 64}, {0, 64}},           // edges of 36, and 2 merged
        PlanCase{100, 138, 64, 12, 12, {0, 64}, {0, 64}},            // 138 = 64 + 74: 10 merged
        PlanCase{76, 76, 64, 12, 12, {0, 64}, {0, 64}},              // 12 left: kept
        PlanCase{75, 75, 64, 12, 12, {0}, {0}},                      // 11 left: merged, one tile
        PlanCase{10, 300, 64, 20, 12, {0}, {0, 64, 128, 192, 256}},  // scene thinner than a tile
        PlanCase{1, 1, 8, 3, 12, {0}, {0}},
        PlanCase{50, 50, 200, 0, 12, {0}, {0}}));                    // whole scene

TEST(TilePlans, MergedEdgeKeepsTheWholeRemainder) {
  const std::vector<Tile> tiles = planTiles(10, 138, 64, 4, 12);
  ASSERT_EQ(tiles.size(), 2u);
  EXPECT_EQ(tiles[1].core.cols, 74);
  EXPECT_EQ(tiles[1].read, (Window{0, 60, 10, 78}));
}

TEST(TilePlans, AHaloBeyondTheSceneReadsTheWholeScene) {
  for (int halo : {1000, std::numeric_limits<int>::max()}) {
    for (const Tile& t : planTiles(10, 300, 64, halo, 12)) {
      EXPECT_EQ(t.read, (Window{0, 0, 10, 300})) << "halo " << halo;
    }
  }
}

TEST(TilePlans, RefusesBadSizes) {
  EXPECT_THROW(planTiles(0, 5, 4, 1, 1), std::invalid_argument);
  EXPECT_THROW(planTiles(5, 5, 0, 1, 1), std::invalid_argument);
  EXPECT_THROW(planTiles(5, 5, 4, -1, 1), std::invalid_argument);
  EXPECT_THROW(planLineBlocks(5, 5, 0), std::invalid_argument);
}

TEST(LineBlocks, CoverEveryLineInOrder) {
  const std::vector<Window> blocks = planLineBlocks(10, 7, 4);
  EXPECT_EQ(blocks, (std::vector<Window>{{0, 0, 4, 7}, {4, 0, 4, 7}, {8, 0, 2, 7}}));
  EXPECT_EQ(planLineBlocks(3, 7, 100), (std::vector<Window>{{0, 0, 3, 7}}));
}

}  // namespace
}  // namespace velmar::scene
