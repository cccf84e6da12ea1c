#include "cubeclean/cube_patches.h"

#include <cmath>
#include <cstddef>

namespace cubeclean {

template <class T>
void cub2Patch(const T* estimate, const T* noisy, const T* guide, const int* dims3,
               const int* dims2, int patchSize, T noiseScale, T noiseSigma, T* patchMatrix,
               T* guidePatches, T* patchSigma) {
  const int m = dims3[0];
  const int n = dims3[1];
  const int bands = dims3[2];
  const int p = patchSize;
  const int mp = m - p + 1;
  const int np = n - p + 1;
  const size_t area = static_cast<size_t>(p) * p;
  const size_t length = area * bands;  // L
  const size_t pixels = static_cast<size_t>(m) * n;

  // The estimate's patches, one pass per (band, row offset, column offset),
  // walking the cube column by column.
  for (int b = 0; b < bands; ++b) {
    for (int i = 0; i < p; ++i) {
      for (int j = 0; j < p; ++j) {
        const size_t element = b * area + static_cast<size_t>(i) * p + j;
        for (int pc = 0; pc < np; ++pc) {
          const T* source = estimate + b * pixels + static_cast<size_t>(pc + j) * m + i;
          T* target = patchMatrix + static_cast<size_t>(pc) * mp * length + element;
          for (int pr = 0; pr < mp; ++pr) target[pr * length] = source[pr];
        }
      }
    }
  }

  // The guide's patches: loop bounds from dims2, addressing from dims3.
  const int guideMp = dims2[0] - p + 1;
  const int guideNp = dims2[1] - p + 1;
  for (int i = 0; i < p; ++i) {
    for (int j = 0; j < p; ++j) {
      const size_t element = static_cast<size_t>(i) * p + j;
      for (int pc = 0; pc < guideNp; ++pc) {
        for (int pr = 0; pr < guideMp; ++pr) {
          guidePatches[(pr + static_cast<size_t>(pc) * mp) * area + element] =
              guide[pr + i + static_cast<size_t>(pc + j) * m];
        }
      }
    }
  }

  // Noise level per patch from the residual noisy − estimate, summed over
  // the patch vector in element order.  The noisy element is read straight
  // from the cube; the estimate element is the one just written.  Each
  // squared difference is added in double precision and the running sum is
  // kept in T; m is divided in T; the level itself is formed in double.
  const double sigmaSquared = static_cast<double>(noiseSigma) * static_cast<double>(noiseSigma);
  for (int pc = 0; pc < np; ++pc) {
    for (int pr = 0; pr < mp; ++pr) {
      const size_t patch = pr + static_cast<size_t>(pc) * mp;
      const T* patchEstimate = patchMatrix + patch * length;
      T sum = 0;
      size_t element = 0;
      for (int b = 0; b < bands; ++b) {
        for (int i = 0; i < p; ++i) {
          for (int j = 0; j < p; ++j, ++element) {
            const T noisyValue = noisy[b * pixels + static_cast<size_t>(pc + j) * m + pr + i];
            const T difference = noisyValue - patchEstimate[element];
            sum = static_cast<T>(static_cast<double>(sum) +
                                 static_cast<double>(difference) * static_cast<double>(difference));
          }
        }
      }
      const T meanSquare = sum / static_cast<T>(length);
      patchSigma[patch] = static_cast<T>(
          static_cast<double>(noiseScale) *
          std::sqrt(std::fabs(sigmaSquared - static_cast<double>(meanSquare))));
    }
  }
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
