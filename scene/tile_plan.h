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

// Blocks of whole lines, each at most `linesPerBlock` lines, covering
// `rows` lines of `cols` columns.
std::vector<Window> planLineBlocks(int rows, int cols, int linesPerBlock);

}  // namespace velmar::scene

#endif  // VELMAR_SCENE_TILE_PLAN_H_
