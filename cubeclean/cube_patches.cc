#include "cubeclean/cube_patches.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <algorithm>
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

// The patches of patch column pc: each patch vector written in element
// order (band, row offset, column offset) while its noise level is formed
// from the residual noisy − estimate over the same elements in the same
// order.  Each squared difference is added in double precision and the
// running sum is kept in T; the mean is divided in T; the level itself is
// formed in double.
template <class T>
void cutPatchColumn(const PatchGrid& grid, const T* estimate, const T* noisy, size_t pc,
                    double sigmaSquared, T noiseScale, T* patchMatrix, T* patchSigma) {
  for (int pr = 0; pr < grid.mp; ++pr) {
    const size_t patch = pr + pc * grid.mp;
    T* vector = patchMatrix + patch * grid.length;
    T sum = 0;
    size_t element = 0;
    for (int b = 0; b < grid.bands; ++b) {
      for (int i = 0; i < grid.p; ++i) {
        const size_t first = b * grid.pixels + pc * grid.m + pr + i;  // pixel (pr+i, pc, b)
        for (int j = 0; j < grid.p; ++j, ++element) {
          const size_t pixel = first + static_cast<size_t>(j) * grid.m;
          const T value = estimate[pixel];
          vector[element] = value;
          const T difference = noisy[pixel] - value;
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

  // The estimate's patches and their noise levels, patch columns in
  // parallel: each writes only its own patches.
  const double sigmaSquared = static_cast<double>(noiseSigma) * static_cast<double>(noiseSigma);
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, grid.np, 1),
      [&](const tbb::blocked_range<size_t>& columns) {
        for (size_t pc = columns.begin(); pc != columns.end(); ++pc) {
          cutPatchColumn(grid, estimate, noisy, pc, sigmaSquared, noiseScale, patchMatrix,
                         patchSigma);
        }
      },
      tbb::auto_partitioner());

  // The guide's patches, patch columns in parallel: loop bounds from dims2,
  // addressing from dims3.
  const int guideMp = dims2[0] - p + 1;
  const int guideNp = dims2[1] - p + 1;
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, std::max(guideNp, 0), 1),
      [&](const tbb::blocked_range<size_t>& columns) {
        for (size_t pc = columns.begin(); pc != columns.end(); ++pc) {
          for (int pr = 0; pr < guideMp; ++pr) {
            T* vector = guidePatches + (pr + pc * grid.mp) * grid.area;
            for (int i = 0; i < p; ++i) {
              for (int j = 0; j < p; ++j) {
                vector[static_cast<size_t>(i) * p + j] = guide[pr + i + (pc + j) * grid.m];
              }
            }
          }
        }
      },
      tbb::auto_partitioner());
}

template <class T>
void patch2cubColumns(const T* patchSum, const int* patchHits, const int* dims3, int patchSize,
                      int band, int firstColumn, int lastColumn, T* cubeSum, int* cubeHits) {
  const int m = dims3[0];
  const int n = dims3[1];
  const int p = patchSize;
  const int mp = m - p + 1;
  const int np = n - p + 1;
  const size_t area = static_cast<size_t>(p) * p;
  const size_t length = area * dims3[2];
  const size_t bandElements = static_cast<size_t>(band) * area;
  // Each pixel gathers its patches' elements in ascending (i, j), the order
  // in which a scatter over the elements would add them, so the sums are
  // the same bit for bit; reading patch vectors a band block at a time keeps
  // their cache lines in use across neighbouring pixels.
  for (int c = firstColumn; c < lastColumn; ++c) {
    const int jLow = std::max(0, c - (np - 1));
    const int jHigh = std::min(p - 1, c);
    for (int r = 0; r < m; ++r) {
      const int iLow = std::max(0, r - (mp - 1));
      const int iHigh = std::min(p - 1, r);
      const size_t pixel = static_cast<size_t>(band) * m * n + static_cast<size_t>(c) * m + r;
      T sum = cubeSum[pixel];
      int hits = cubeHits[pixel];
      for (int i = iLow; i <= iHigh; ++i) {
        for (int j = jLow; j <= jHigh; ++j) {
          const size_t patch = static_cast<size_t>(r - i) + static_cast<size_t>(c - j) * mp;
          const size_t source = patch * length + bandElements + static_cast<size_t>(i) * p + j;
          sum += patchSum[source];
          hits += patchHits[source];
        }
      }
      cubeSum[pixel] = sum;
      cubeHits[pixel] = hits;
    }
  }
}

template <class T>
void patch2cub(std::vector<T>& patchSum, std::vector<int>& patchHits, const int* dims3,
               int patchSize, int band, std::vector<T>& cubeSum, std::vector<int>& cubeHits) {
  patch2cubColumns<T>(patchSum.data(), patchHits.data(), dims3, patchSize, band, 0, dims3[1],
                      cubeSum.data(), cubeHits.data());
}

template void cub2Patch<float>(const float*, const float*, const float*, const int*, const int*,
                               int, float, float, float*, float*, float*);
template void cub2Patch<double>(const double*, const double*, const double*, const int*,
                                const int*, int, double, double, double*, double*, double*);
template void patch2cubColumns<float>(const float*, const int*, const int*, int, int, int, int,
                                      float*, int*);
template void patch2cubColumns<double>(const double*, const int*, const int*, int, int, int, int,
                                       double*, int*);
template void patch2cub<float>(std::vector<float>&, std::vector<int>&, const int*, int, int,
                               std::vector<float>&, std::vector<int>&);
template void patch2cub<double>(std::vector<double>&, std::vector<int>&, const int*, int, int,
                                std::vector<double>&, std::vector<int>&);

}  // namespace cubeclean
