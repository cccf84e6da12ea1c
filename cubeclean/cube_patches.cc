#include "cubeclean/cube_patches.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <cmath>
#include <cstddef>

namespace cubeclean {

namespace {

// Sizes of a k-band cube cut into P×P patches.
struct PatchGrid {
  PatchGrid(const int* dims3, int patchSize)
      : m(dims3[0]), bands(dims3[2]), p(patchSize), mp(dims3[0] - patchSize + 1),
        np(dims3[1] - patchSize + 1), area(static_cast<size_t>(patchSize) * patchSize),
        length(area * dims3[2]), pixels(static_cast<size_t>(dims3[0]) * dims3[1]) {}
  int m, bands, p, mp, np;
  size_t area, length, pixels;
};

// Band b of every patch vector, one pass per (row offset, column offset),
// walking the cube column by column.
template <class T>
void copyBandPatches(const PatchGrid& grid, const T* estimate, size_t b, T* patchMatrix) {
  for (int i = 0; i < grid.p; ++i) {
    for (int j = 0; j < grid.p; ++j) {
      const size_t element = b * grid.area + static_cast<size_t>(i) * grid.p + j;
      for (int pc = 0; pc < grid.np; ++pc) {
        const T* source = estimate + b * grid.pixels + static_cast<size_t>(pc + j) * grid.m + i;
        T* target = patchMatrix + static_cast<size_t>(pc) * grid.mp * grid.length + element;
        for (int pr = 0; pr < grid.mp; ++pr) target[pr * grid.length] = source[pr];
      }
    }
  }
}

// Noise levels of the patches in patch column pc from the residual
// noisy − estimate, summed over the patch vector in element order: each
// squared difference is added in double precision and the running sum is
// kept in T; the mean is divided in T; the level itself is formed in double.
template <class T>
void columnNoiseLevels(const PatchGrid& grid, const T* noisy, const T* patchMatrix, size_t pc,
                       double sigmaSquared, T noiseScale, T* patchSigma) {
  for (int pr = 0; pr < grid.mp; ++pr) {
    const size_t patch = pr + pc * grid.mp;
    const T* patchEstimate = patchMatrix + patch * grid.length;
    T sum = 0;
    size_t element = 0;
    for (int b = 0; b < grid.bands; ++b) {
      for (int i = 0; i < grid.p; ++i) {
        const T* noisyRow = noisy + b * grid.pixels + pc * grid.m + pr + i;
        for (int j = 0; j < grid.p; ++j, ++element) {
          const T difference = noisyRow[static_cast<size_t>(j) * grid.m] - patchEstimate[element];
          sum = static_cast<T>(static_cast<double>(sum) +
                               static_cast<double>(difference) * static_cast<double>(difference));
        }
      }
    }
    const T meanSquare = sum / static_cast<T>(grid.length);
    patchSigma[patch] =
        static_cast<T>(static_cast<double>(noiseScale) *
                       std::sqrt(std::fabs(sigmaSquared - static_cast<double>(meanSquare))));
  }
}

}  // namespace

template <class T>
void cub2Patch(const T* estimate, const T* noisy, const T* guide, const int* dims3,
               const int* dims2, int patchSize, T noiseScale, T noiseSigma, T* patchMatrix,
               T* guidePatches, T* patchSigma) {
  const PatchGrid grid(dims3, patchSize);
  const int p = patchSize;

  // The estimate's patches, bands in parallel: each writes only its own
  // elements of every patch vector.
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, grid.bands, 1),
      [&](const tbb::blocked_range<size_t>& bands) {
        for (size_t b = bands.begin(); b != bands.end(); ++b) {
          copyBandPatches(grid, estimate, b, patchMatrix);
        }
      },
      tbb::auto_partitioner());

  // The guide's patches: loop bounds from dims2, addressing from dims3.
  const int guideMp = dims2[0] - p + 1;
  const int guideNp = dims2[1] - p + 1;
  for (int i = 0; i < p; ++i) {
    for (int j = 0; j < p; ++j) {
      const size_t element = static_cast<size_t>(i) * p + j;
      for (int pc = 0; pc < guideNp; ++pc) {
        for (int pr = 0; pr < guideMp; ++pr) {
          guidePatches[(pr + static_cast<size_t>(pc) * grid.mp) * grid.area + element] =
              guide[pr + i + static_cast<size_t>(pc + j) * grid.m];
        }
      }
    }
  }

  // Noise levels, patch columns in parallel (each patch's level is its own).
  // The noisy element is read straight from the cube, the estimate element
  // from the patch matrix just written.
  const double sigmaSquared = static_cast<double>(noiseSigma) * static_cast<double>(noiseSigma);
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, grid.np, 1),
      [&](const tbb::blocked_range<size_t>& columns) {
        for (size_t pc = columns.begin(); pc != columns.end(); ++pc) {
          columnNoiseLevels(grid, noisy, patchMatrix, pc, sigmaSquared, noiseScale, patchSigma);
        }
      },
      tbb::auto_partitioner());
}

template <class T>
void patch2cub(std::vector<T>& patchSum, std::vector<int>& patchHits, const int* dims3,
               int patchSize, int band, std::vector<T>& cubeSum, std::vector<int>& cubeHits) {
  const int m = dims3[0];
  const int n = dims3[1];
  const int bands = dims3[2];
  const int p = patchSize;
  const int mp = m - p + 1;
  const int np = n - p + 1;
  const size_t area = static_cast<size_t>(p) * p;
  const size_t length = area * bands;
  const size_t bandOffset = static_cast<size_t>(band) * m * n;
  for (int i = 0; i < p; ++i) {
    for (int j = 0; j < p; ++j) {
      const size_t element = band * area + static_cast<size_t>(i) * p + j;
      for (int pc = 0; pc < np; ++pc) {
        const size_t firstPatch = static_cast<size_t>(pc) * mp;
        const size_t firstPixel = bandOffset + static_cast<size_t>(pc + j) * m + i;
        for (int pr = 0; pr < mp; ++pr) {
          const size_t source = (firstPatch + pr) * length + element;
          cubeSum[firstPixel + pr] += patchSum[source];
          cubeHits[firstPixel + pr] += patchHits[source];
        }
      }
    }
  }
}

template void cub2Patch<float>(const float*, const float*, const float*, const int*, const int*,
                               int, float, float, float*, float*, float*);
template void cub2Patch<double>(const double*, const double*, const double*, const int*,
                                const int*, int, double, double, double*, double*, double*);
template void patch2cub<float>(std::vector<float>&, std::vector<int>&, const int*, int, int,
                               std::vector<float>&, std::vector<int>&);
template void patch2cub<double>(std::vector<double>&, std::vector<int>&, const int*, int, int,
                                std::vector<double>&, std::vector<int>&);

}  // namespace cubeclean
