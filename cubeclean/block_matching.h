// Non-local block matching: key patches on a grid, their search windows, and
// the groups of window candidates most similar to each key.
//
// Patch indices follow cube_patches.h (p = pr + pc·Mp).  Key q = i + j·R is
// the key at rowGrid[i], colGrid[j] (R = rowGrid.size()).  Per key,
// windowPatches holds windowStride slots, of which the first windowSize[q]
// list the candidates column-major over the window; groupTable holds
// groupSize slots.  The caller owns every table.  blockMatchMain for
// different keys may run at once: each writes only its own key's slots.
#ifndef CUBECLEAN_BLOCK_MATCHING_H_
#define CUBECLEAN_BLOCK_MATCHING_H_

#include <utility>
#include <vector>

#include "cubeclean/cube_patches.h"

namespace cubeclean {

// Length of keyGrid(positions, step) without building it.
int keyGridLength(int positions, int step);

// Ascending 1-based key positions along one axis of `positions` patch
// positions: 1, 1+step, 1+2·step, ... up to the last not above `positions`,
// then every position after that one.  Empty when positions < 1.
// Requires step >= 1.
std::vector<int> keyGrid(int positions, int step);

// Fills, for every key, its candidate count, its own patch index and its
// candidate list (windows of half-width searchRadius clipped to the patch
// grid).  dims2 = {M, N}; gridStep is unused (the grid is in the lists);
// windowPatches has (2·searchRadius+1)² slots per key.
void neighborIndex(const int* dims2, int searchRadius, int gridStep, int patchSize,
                   std::vector<int>& rowGrid, std::vector<int>& colGrid, int* windowSize,
                   int* keyPatch, int* windowPatches);

// Ranks key `key`'s candidates by squared distance to the key patch over
// the patches of the single-band image `guide` (grid: its patch grid, one
// band), read in place, and writes the `groupSize` closest (ties: earlier
// window slot first) to its groupTable slots.
// Requires 1 <= groupSize <= windowSize[key].
template <class T>
void blockMatchMain(const PatchGrid& grid, const T* guide, const int* windowPatches,
                    const int* windowSize, const int* keyPatch, int groupSize, int windowStride,
                    int key, std::vector<int>& groupTable);

// Appends (values[t], t) for t < n to `out` and sorts `out` ascending by
// value, equal values by position.  NaN sorts after every number, so the
// order stays well defined.
template <class T>
void sortArr(std::vector<T> values, int n, std::vector<std::pair<T, int>>& out);

}  // namespace cubeclean

#endif  // CUBECLEAN_BLOCK_MATCHING_H_
