#include "scene/tile_plan.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace velmar::scene {

namespace {

// Start and length of each core along an axis of `length` pixels.
std::vector<std::pair<int, int>> splitAxis(int length, int tile, int minimumEdge) {
  std::vector<std::pair<int, int>> cores;
  for (int start = 0; start < length; start += tile) {
    cores.emplace_back(start, std::min(tile, length - start));
  }
  if (cores.size() > 1 && cores.back().second < minimumEdge) {
    const int merged = cores.back().second;
    cores.pop_back();
    cores.back().second += merged;
  }
  return cores;
}

}  // namespace

std::vector<Tile> planTiles(int rows, int cols, int tile, int halo, int minimumEdge) {
  if (rows <= 0 || cols <= 0 || tile <= 0 || halo < 0 || minimumEdge < 0) {
    throw std::invalid_argument("planTiles: sizes must be positive and the halo non-negative");
  }
  // A halo reaching past the scene reads all of it; clamped so that the
  // window bounds below cannot overflow.
  const int reach = std::min(halo, std::max(rows, cols));
  std::vector<Tile> tiles;
  for (const auto& [row, height] : splitAxis(rows, tile, minimumEdge)) {
    for (const auto& [col, width] : splitAxis(cols, tile, minimumEdge)) {
      Tile t;
      t.core = {row, col, height, width};
      const int top = std::max(0, row - reach);
      const int left = std::max(0, col - reach);
      const int bottom = std::min(rows, row + height + reach);
      const int right = std::min(cols, col + width + reach);
      t.read = {top, left, bottom - top, right - left};
      tiles.push_back(t);
    }
  }
  return tiles;
}

int blendWidth(const std::vector<Tile>& tiles, int halo) {
  int width = halo / 2;
  for (const Tile& tile : tiles) width = std::min({width, tile.core.rows / 2, tile.core.cols / 2});
  return std::max(width, 0);
}

double TileBlend::Axis::weight(int x) const {
  // Across a shared border the 2 * blend pixels from start - blend (or
  // from end - blend) take the weights (k + 0.5) / (2 * blend), k = 0, 1, ...
  // rising into this core (falling out of it), which the neighbour's
  // weights complement to 1.
  const double span = 2.0 * blend;
  if (before && x < start + blend) return (x - (start - blend) + 0.5) / span;
  if (after && x >= end - blend) return ((end + blend) - x - 0.5) / span;
  return 1.0;
}

TileBlend::TileBlend(const Tile& tile, int sceneRows, int sceneCols, int blend) {
  const Window& c = tile.core;
  rows_ = {c.row, c.row + c.rows, c.row > 0, c.row + c.rows < sceneRows, blend};
  cols_ = {c.col, c.col + c.cols, c.col > 0, c.col + c.cols < sceneCols, blend};
  const int top = rows_.before ? c.row - blend : c.row;
  const int left = cols_.before ? c.col - blend : c.col;
  const int bottom = rows_.after ? rows_.end + blend : rows_.end;
  const int right = cols_.after ? cols_.end + blend : cols_.end;
  extent_ = {top, left, bottom - top, right - left};
}

std::vector<Window> planLineBlocks(int rows, int cols, int linesPerBlock) {
  if (rows <= 0 || cols <= 0 || linesPerBlock <= 0) {
    throw std::invalid_argument("planLineBlocks: sizes must be positive");
  }
  std::vector<Window> blocks;
  for (int row = 0; row < rows; row += linesPerBlock) {
    blocks.push_back({row, 0, std::min(linesPerBlock, rows - row), cols});
  }
  return blocks;
}

}  // namespace velmar::scene
