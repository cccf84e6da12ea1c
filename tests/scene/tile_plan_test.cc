// Tile and line-block plans: every pixel in exactly one core, read windows
// holding their core plus the halo clipped to the scene, short edge tiles
// merged into their neighbours.
#include <gtest/gtest.h>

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
