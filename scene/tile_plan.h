// Splitting a scene into pieces that are processed one at a time: tiles with
// a halo for denoising, blocks of whole lines for unmixing.  Plain functions
// of the sizes (no I/O), so any front (the command, a Python or Dask
// scheduler) can plan the same pieces; any thread may call them.
#ifndef VELMAR_SCENE_TILE_PLAN_H_
#define VELMAR_SCENE_TILE_PLAN_H_

#include <vector>

namespace velmar::scene {

// A rectangle of the scene: first row and column, and its extent.
struct Window {
  int row = 0;
  int col = 0;
  int rows = 0;
  int cols = 0;
  bool operator==(const Window& other) const {
    return row == other.row && col == other.col && rows == other.rows && cols == other.cols;
  }
};

// One tile: the core it produces and the larger window it reads (the core
// plus up to `halo` pixels on each side, clipped to the scene).
struct Tile {
  Window core;
  Window read;
};

// Tiles of `tile` x `tile` cores covering a rows x cols scene in row-major
// order.  Along each axis the cores are `tile` long except the last; a last
// core shorter than `minimumEdge` is merged into its neighbour (so cores are
// between minimumEdge and tile + minimumEdge - 1 long, unless the scene
// itself is shorter).  Throws std::invalid_argument for non-positive sizes
// or a negative halo.
std::vector<Tile> planTiles(int rows, int cols, int tile, int halo, int minimumEdge);

// The widest blend (see TileBlend) the tiles allow: half the halo, so a
// blended estimate never comes from the outer half of a tile's halo, and
// at most half the smallest core, so the blends at a core's two borders
// never overlap.
int blendWidth(const std::vector<Tile>& tiles, int halo);

// How one tile's estimate enters the result when neighbouring tiles blend:
// over extent(), its core widened by `blend` pixels across each border it
// shares with another tile (within its read window when blend <= halo),
// weighted by weight().  Along each axis the weight falls linearly across
// the 2 * blend pixels about a shared border, so at every pixel the weights
// of the tiles there add up to 1, and neighbouring tiles' estimates pass
// into each other instead of meeting at a seam.  With blend 0 the extent
// is the core and every weight 1.  Any thread may use one.
class TileBlend {
 public:
  // `blend` at most blendWidth(tiles, halo) of the plan holding `tile`.
  TileBlend(const Tile& tile, int sceneRows, int sceneCols, int blend);

  const Window& extent() const { return extent_; }
  // Weight of the pixel at scene row, col inside extent(): the product of
  // a weight along the rows and one along the columns.
  double weight(int row, int col) const { return rowWeight(row) * columnWeight(col); }
  double rowWeight(int row) const { return rows_.weight(row); }
  double columnWeight(int col) const { return cols_.weight(col); }
  // Whether that pixel also lies in the extent of a tile planned before
  // this one (planTiles' row-major order), which has already given its
  // weighted estimate there.
  bool sharedWithEarlier(int row, int col) const {
    return rows_.sharedBefore(row) || cols_.sharedBefore(col);
  }

 private:
  // One axis: the core [start, end), and whether a tile lies before and
  // after it.
  struct Axis {
    int start;
    int end;
    bool before;
    bool after;
    int blend;
    double weight(int x) const;
    bool sharedBefore(int x) const { return before && x < start + blend; }
  };

  Axis rows_;
  Axis cols_;
  Window extent_;
};

// Blocks of whole lines, each at most `linesPerBlock` lines, covering
// `rows` lines of `cols` columns.
std::vector<Window> planLineBlocks(int rows, int cols, int linesPerBlock);

}  // namespace velmar::scene

#endif  // VELMAR_SCENE_TILE_PLAN_H_
