/*
 * Derives the per-iteration schedule and the size figures of a call from the parameters and the
 * cube's shape. The schedule and the plan's last-iteration figures use the same two formulas for
 * rank and group size. Every product is formed in 64 bits, and the window and table sizes
 * saturate.
 */
#include "cubeclean/ngmeet_plan.h"

#include <algorithm>
#include <limits>

#include "cubeclean/block_matching.h"

namespace cubeclean {

namespace {

// a·b for a, b >= 0, held at the int64_t maximum where it would overflow
// (windows of radii near 2³¹ on a long single-row cube).
int64_t saturatingProduct(int64_t a, int64_t b) {
  const int64_t largest = std::numeric_limits<int64_t>::max();
  // The b != 0 test keeps the division defined; for b > 0, a > ⌊max/b⌋ holds exactly when a·b
  // would exceed the maximum.
  return b != 0 && a > largest / b ? largest : a * b;
}

}  // namespace

int64_t passRank(int subspaceRank, int64_t iteration) {
  return subspaceRank + iteration * (iteration + 1);
}

int64_t passGroupSize(int groupSize, int64_t iteration) {
  return groupSize - 10 * (iteration / 2 + 1);
}

std::vector<NgMeetPass> ngMeetSchedule(int iterations, int subspaceRank, int groupSize) {
  std::vector<NgMeetPass> passes;
  for (int t = 0; t < iterations; ++t) {
    passes.push_back(NgMeetPass{t, static_cast<int>(passRank(subspaceRank, t)),
                                static_cast<int>(passGroupSize(groupSize, t)), t % 2 == 0,
                                t == 0, t < iterations - 1});
  }
  return passes;
}

int effectiveSearchRadius(int searchRadius, int gridRows, int gridCols) {
  // E.g. a 5×8 patch grid with searchRadius 20 gives min(20, 7) = 7; the max with 0 keeps the
  // result non-negative for an empty grid.
  return std::min(searchRadius, std::max(std::max(gridRows, gridCols) - 1, 0));
}

NgMeetPlan::NgMeetPlan(const NgMeetParameters& parameters, const int* dims)
    : parameters(parameters), m(dims[0]), n(dims[1]), bands(dims[2]) {
  pixels = static_cast<int64_t>(m) * n;
  patchRows = m - parameters.patchSize + 1;
  patchCols = n - parameters.patchSize + 1;
  keyRows = keyGridLength(patchRows, parameters.gridStep);
  keyCols = keyGridLength(patchCols, parameters.gridStep);
  keyCount = static_cast<int64_t>(keyRows) * keyCols;
  radius = effectiveSearchRadius(parameters.searchRadius, patchRows, patchCols);
  const int64_t side = 2 * static_cast<int64_t>(radius) + 1;
  windowStride = saturatingProduct(side, side);
  // A corner key's window reaches one way along each axis, clipped at the grid edge: radius 7 on a
  // 5×8 grid gives (4+1)·(7+1) = 40 candidates.
  smallestWindow = (std::min(radius, patchRows - 1) + int64_t{1}) *
                   (std::min(radius, patchCols - 1) + int64_t{1});
  rankLimit = std::min<int64_t>(bands, pixels);
  // Clamped at 0 so the last-iteration figures stay defined when iterations <= 0.
  const int64_t last = std::max(parameters.iterations - 1, 0);
  lastRank = passRank(parameters.subspaceRank, last);
  firstGroupSize = passGroupSize(parameters.groupSize, 0);
  lastGroupSize = passGroupSize(parameters.groupSize, last);
  tableSlots = saturatingProduct(keyCount, std::max<int64_t>(windowStride, parameters.groupSize));
}

}  // namespace cubeclean
