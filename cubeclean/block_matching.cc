/*
 * Builds the key grids, search windows and groups of non-local matching. keyGrid picks key
 * positions along one axis, and keyGridLength predicts their count for reserving. neighborIndex
 * turns the row and column grids into each key's clipped window list and its own patch index.
 * blockMatchMain then ranks one key's candidates by patch distance on the guide image, using
 * sortArr for a deterministic order, and writes the nearest into that key's group slots. The
 * window tables must be filled by neighborIndex before blockMatchMain reads them.
 */
#include "cubeclean/block_matching.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace cubeclean {

// Counts the regular keys 1, 1+step, ... plus the tail after the last of them: positions 10 and
// step 4 give regularSteps 2, lastRegular 9 and length 3 + 1 = 4 (grid 1, 5, 9, 10).
int keyGridLength(int positions, int step) {
  if (positions < 1) return 0;
  const int regularSteps = (positions - 1) / step;
  const int lastRegular = 1 + regularSteps * step;
  return regularSteps + 1 + (positions - lastRegular);
}

std::vector<int> keyGrid(int positions, int step) {
  std::vector<int> grid;
  if (positions < 1) return grid;
  grid.reserve(keyGridLength(positions, step));
  int value = 1;
  for (;;) {
    grid.push_back(value);
    // Testing value > positions - step instead of value + step > positions keeps the sum from
    // overflowing int for large steps.
    if (value > positions - step) break;  // the next step would pass `positions`
    value += step;
  }
  // Appends every position after the last regular key, so the final patch position is always a
  // key.
  for (int rest = grid.back() + 1; rest <= positions; ++rest) grid.push_back(rest);
  return grid;
}

void neighborIndex(const int* dims2, int searchRadius, int /*gridStep*/, int patchSize,
                   std::vector<int>& rowGrid, std::vector<int>& colGrid, int* windowSize,
                   int* keyPatch, int* windowPatches) {
  const int lastRow = dims2[0] - patchSize;  // M − P
  const int lastCol = dims2[1] - patchSize;  // N − P
  const int mp = lastRow + 1;
  // Computed in size_t so that key * stride below is not formed in int; clipping keeps every
  // window within this many slots.
  const size_t stride = static_cast<size_t>(2 * searchRadius + 1) * (2 * searchRadius + 1);
  const int rows = static_cast<int>(rowGrid.size());
  const int cols = static_cast<int>(colGrid.size());
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      const int key = i + j * rows;
      const int r = rowGrid[i] - 1;
      const int c = colGrid[j] - 1;
      // Windows are clipped to the valid patch corners [0, M − P] × [0, N − P]: with searchRadius
      // 2 and r = 0, rows 0 to 2 are kept, three of five.
      const int top = std::max(r - searchRadius, 0);
      const int bottom = std::min(r + searchRadius, lastRow);
      const int left = std::max(c - searchRadius, 0);
      const int right = std::min(c + searchRadius, lastCol);
      int* slot = windowPatches + key * stride;
      for (int cc = left; cc <= right; ++cc) {
        // Column outer and row inner, so an earlier slot always holds a lower patch index.
        for (int rr = top; rr <= bottom; ++rr) *slot++ = cc * mp + rr;
      }
      windowSize[key] = (bottom - top + 1) * (right - left + 1);
      keyPatch[key] = c * mp + r;
    }
  }
}

template <class T>
void blockMatchMain(const PatchGrid& grid, const T* guide, const int* windowPatches,
                    const int* windowSize, const int* keyPatch, int groupSize, int windowStride,
                    int key, std::vector<int>& groupTable) {
  const int p = grid.p;
  const int count = windowSize[key];
  const int* candidates = windowPatches + static_cast<size_t>(key) * windowStride;
  std::vector<T> keyValues(grid.area);
  gatherPatch(grid, guide, keyPatch[key], keyValues.data());
  // Each sum runs over the patch elements in vector order (row offset
  // major), reading the candidate's pixels where they lie in the image.
  std::vector<T> distance(count);
  // The key's values come from gatherPatch at element i·P + j, and the candidate's row i, column j
  // lies at corner + i + j·M, so each term pairs the same pixel offset.
  for (int t = 0; t < count; ++t) {
    const T* corner = guide + grid.corner(candidates[t]);
    T sum = 0;
    for (int i = 0; i < p; ++i) {
      const T* row = corner + i;
      const T* keyRow = keyValues.data() + static_cast<size_t>(i) * p;
      for (int j = 0; j < p; ++j) {
        const T difference = keyRow[j] - row[static_cast<size_t>(j) * grid.m];
        sum += difference * difference;
      }
    }
    distance[t] = sum;
  }
  std::vector<std::pair<T, int>> ranked;
  // Ranks window slots, not patch indices. Ties keep the earlier slot, so groups do not depend on
  // how the sort is carried out.
  sortArr(std::move(distance), count, ranked);
  int* group = groupTable.data() + static_cast<size_t>(key) * groupSize;
  for (int g = 0; g < groupSize; ++g) group[g] = candidates[ranked[g].second];
}

template <class T>
void sortArr(std::vector<T> values, int n, std::vector<std::pair<T, int>>& out) {
  // out is appended to, not cleared, so callers pass it empty to get exactly n entries.
  for (int t = 0; t < n; ++t) out.emplace_back(values[t], t);
  std::sort(out.begin(), out.end(), [](const std::pair<T, int>& a, const std::pair<T, int>& b) {
    const bool aNan = std::isnan(a.first);
    const bool bNan = std::isnan(b.first);
    // A NaN orders after any number. Two NaNs, or two equal numbers, fall back to position, which
    // keeps the comparison a strict weak ordering as std::sort requires.
    if (aNan != bNan) return bNan;
    if (!aNan && a.first != b.first) return a.first < b.first;
    return a.second < b.second;
  });
}

template void blockMatchMain<float>(const PatchGrid&, const float*, const int*, const int*,
                                    const int*, int, int, int, std::vector<int>&);
template void blockMatchMain<double>(const PatchGrid&, const double*, const int*, const int*,
                                     const int*, int, int, int, std::vector<int>&);
template void sortArr<float>(std::vector<float>, int, std::vector<std::pair<float, int>>&);
template void sortArr<double>(std::vector<double>, int, std::vector<std::pair<double, int>>&);

}  // namespace cubeclean
