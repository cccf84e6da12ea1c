/*
 * Implements the in-place patch access that PatchGrid describes. PatchGrid fixes the sizes, and
 * gatherPatch copies one patch into its vector. patchNoiseLevels fills one noise level per patch
 * in a TBB loop over patch columns. addPatchEstimate adds one patch's estimate into the cube sums,
 * limited to a column range. The noise and addition routines write only slots owned by their patch
 * column or column range, which lets their parallel callers run them side by side without locks.
 */
#include "cubeclean/cube_patches.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <cmath>

namespace cubeclean {

// Sizes are widened to size_t before multiplying so that M·N and P²·k cannot overflow int. length
// and patches read area, mp and np, which works only because those fields are declared, and so
// initialised, earlier.
PatchGrid::PatchGrid(int rows, int columns, int bandCount, int patchSize)
    : m(rows), n(columns), bands(bandCount), p(patchSize), mp(rows - patchSize + 1),
      np(columns - patchSize + 1), pixels(static_cast<size_t>(rows) * columns),
      area(static_cast<size_t>(patchSize) * patchSize), length(area * bandCount),
      patches(static_cast<size_t>(mp) * np) {}

template <class T>
void gatherPatch(const PatchGrid& grid, const T* cube, int patch, T* vector) {
  const T* corner = cube + grid.corner(patch);
  for (int b = 0; b < grid.bands; ++b) {
    const T* band = corner + static_cast<size_t>(b) * grid.pixels;
    T* block = vector + static_cast<size_t>(b) * grid.area;
    for (int j = 0; j < grid.p; ++j) {
      const T* column = band + static_cast<size_t>(j) * grid.m;
      // Cube columns are read contiguously and written transposed into the row-major block: with P
      // = 2, pixel (pr+1, pc) lands at element 2 and (pr, pc+1) at element 1.
      for (int i = 0; i < grid.p; ++i) block[i * grid.p + j] = column[i];
    }
  }
}

namespace {

// The noise levels of patch column pc: the residual noisy − estimate over
// each patch's elements in patch-vector order (band, row offset, column
// offset).  Each squared difference is added in double precision and the
// running sum is kept in T; the mean is divided in T; the level itself is
// formed in double.
template <class T>
void columnNoiseLevels(const PatchGrid& grid, const T* estimate, const T* noisy, size_t pc,
                       double sigmaSquared, T noiseScale, T* patchSigma) {
  for (int pr = 0; pr < grid.mp; ++pr) {
    // Each call writes only the patches of column pc, so parallel calls for different columns
    // touch disjoint slots.
    const size_t patch = pr + pc * grid.mp;
    T sum = 0;
    for (int b = 0; b < grid.bands; ++b) {
      for (int i = 0; i < grid.p; ++i) {
        // Starts at pixel (pr+i, pc, b); adding j·M moves to column pc+j, matching element b·P² +
        // i·P + j.
        const size_t first = b * grid.pixels + pc * grid.m + pr + i;  // pixel (pr+i, pc, b)
        for (int j = 0; j < grid.p; ++j) {
          const size_t pixel = first + static_cast<size_t>(j) * grid.m;
          const T difference = noisy[pixel] - estimate[pixel];
          sum = static_cast<T>(static_cast<double>(sum) +
                               static_cast<double>(difference) * static_cast<double>(difference));
        }
      }
    }
    const T meanSquare = sum / static_cast<T>(grid.length);
    // fabs keeps the root real when the residual exceeds the noise: with noiseSigma 0.1 (0.01) and
    // a mean square of 0.0064 the level is noiseScale·√0.0036 = 0.06·noiseScale, and a mean square
    // of 0.0136 gives the same level.
    patchSigma[patch] =
        static_cast<T>(static_cast<double>(noiseScale) *
                       std::sqrt(std::fabs(sigmaSquared - static_cast<double>(meanSquare))));
  }
}

}  // namespace

template <class T>
void patchNoiseLevels(const PatchGrid& grid, const T* estimate, const T* noisy, T noiseScale,
                      T noiseSigma, T* patchSigma) {
  // Squared once in double, outside the loop, so every column uses the same value.
  const double sigmaSquared = static_cast<double>(noiseSigma) * static_cast<double>(noiseSigma);
  // A grain of 1 lets TBB split the work down to single patch columns.
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, grid.np, 1),
      [&](const tbb::blocked_range<size_t>& columns) {
        for (size_t pc = columns.begin(); pc != columns.end(); ++pc) {
          columnNoiseLevels(grid, estimate, noisy, pc, sigmaSquared, noiseScale, patchSigma);
        }
      },
      tbb::auto_partitioner());
}

template <class T>
void addPatchEstimate(const PatchGrid& grid, int patch, const T* estimate, const T* mean,
                      int firstColumn, int lastColumn, T* cubeSum, int* pixelHits) {
  // The patch covers cube columns pc to pc+P−1; jLow and jHigh clip its column offsets to
  // [firstColumn, lastColumn). With pc = 5, P = 4 and range [7, 20), jLow = 2 and jHigh = 4, so
  // only cube columns 7 and 8 are added.
  const int pc = patch / grid.mp;
  const int jLow = std::max(0, firstColumn - pc);
  const int jHigh = std::min(grid.p, lastColumn - pc);
  // With no overlap, including a negative jHigh when the range lies left of the patch, nothing is
  // added.
  if (jLow >= jHigh) return;
  const size_t corner = grid.corner(patch);
  for (int b = 0; b < grid.bands; ++b) {
    T* band = cubeSum + corner + static_cast<size_t>(b) * grid.pixels;
    const size_t block = static_cast<size_t>(b) * grid.area;
    for (int j = jLow; j < jHigh; ++j) {
      T* column = band + static_cast<size_t>(j) * grid.m;
      for (int i = 0; i < grid.p; ++i) {
        const size_t e = block + static_cast<size_t>(i) * grid.p + j;
        // e follows patch-vector order, so pixel (pr+i, pc+j) of band b receives element b·P² +
        // i·P + j.
        column[i] += estimate[e] + mean[e];
      }
    }
  }
  // Counts are kept per pixel, not per band, so they are added once, outside the band loop.
  for (int j = jLow; j < jHigh; ++j) {
    int* column = pixelHits + corner + static_cast<size_t>(j) * grid.m;
    for (int i = 0; i < grid.p; ++i) column[i] += 1;
  }
}

template void gatherPatch<float>(const PatchGrid&, const float*, int, float*);
template void gatherPatch<double>(const PatchGrid&, const double*, int, double*);
template void patchNoiseLevels<float>(const PatchGrid&, const float*, const float*, float, float,
                                      float*);
template void patchNoiseLevels<double>(const PatchGrid&, const double*, const double*, double,
                                       double, double*);
template void addPatchEstimate<float>(const PatchGrid&, int, const float*, const float*, int, int,
                                      float*, int*);
template void addPatchEstimate<double>(const PatchGrid&, int, const double*, const double*, int,
                                       int, double*, int*);

}  // namespace cubeclean
