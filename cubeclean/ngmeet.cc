#include "cubeclean/ngmeet.h"

#include <dlfcn.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/version.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <memory>
#include <string>

#include "cubeclean/block_matching.h"
#include "cubeclean/cube_patches.h"
#include "cubeclean/openblas.h"
#include "cubeclean/spectral_basis.h"
#include "cubeclean/wnnm.h"

namespace cubeclean {

namespace {

// TBB's worker threads outlive the parallel loops and wait inside libtbb.
// Unloading the module must not unmap libtbb under them, so once the
// denoiser has run, libtbb stays loaded for the life of the process.
void keepTbbLoaded() {
  static const bool pinned = [] {
    const std::string name = "libtbb.so." + std::to_string(__TBB_BINARY_VERSION);
    return dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
  }();
  static_cast<void>(pinned);
}

template <class Vector>
void release(Vector& buffer) {
  Vector().swap(buffer);
}

// Adds the time from construction to destruction to *slot, if any.
class PhaseTimer {
 public:
  explicit PhaseTimer(double* slot) : slot_(slot), start_(std::chrono::steady_clock::now()) {}
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;
  ~PhaseTimer() {
    if (slot_ != nullptr) {
      *slot_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }
  }

 private:
  double* slot_;
  std::chrono::steady_clock::time_point start_;
};

// Runs body(first, last) over [0, count) in pieces on the workers: for the
// element-wise passes over whole cubes.
template <class Body>
void forEachPiece(size_t count, const Body& body) {
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, count, size_t{1} << 16),
      [&](const tbb::blocked_range<size_t>& range) { body(range.begin(), range.end()); },
      tbb::auto_partitioner());
}

// Values of the group estimates held at once: the keys of an iteration are
// estimated in batches whose low-rank parts fit in this many values.
constexpr size_t kBatchValues = size_t{1} << 23;

// Pieces the patches touched by a batch of groups are split into for the
// addition of the batch's estimates.
constexpr size_t kAdditionPieces = 16;

// Cube columns of one band aggregated by one task.
constexpr int kAggregationColumns = 16;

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
  return std::min(searchRadius, std::max(std::max(gridRows, gridCols) - 1, 0));
}

template <class T>
void ngMeetDenoise(const T* noisy, int patchSize, int searchRadius, int gridStep, int iterations,
                   int subspaceRank, int groupSize, T noiseSigma, T weightConst, T noiseScale,
                   const int* dims, T* estimate, NgMeetPhaseTimes* times) {
  const std::vector<NgMeetPass> schedule = ngMeetSchedule(iterations, subspaceRank, groupSize);
  if (schedule.empty()) return;  // the estimate keeps its copy of the input
  keepTbbLoaded();

  const int m = dims[0];
  const int n = dims[1];
  const int bands = dims[2];
  const size_t pixels = static_cast<size_t>(m) * n;
  const int p = patchSize;
  const int area = p * p;
  const int mp = m - p + 1;
  const int np = n - p + 1;
  const size_t patches = static_cast<size_t>(mp) * np;
  const int dims2[2] = {m, n};

  // Search windows, listed once per call.
  std::vector<int> rowGrid = keyGrid(mp, gridStep);
  std::vector<int> colGrid = keyGrid(np, gridStep);
  const int keyCount = static_cast<int>(rowGrid.size() * colGrid.size());
  const int radius = effectiveSearchRadius(searchRadius, mp, np);
  const int windowStride = (2 * radius + 1) * (2 * radius + 1);
  std::vector<int> windowPatches(static_cast<size_t>(keyCount) * windowStride);
  std::vector<int> windowSize(keyCount);
  std::vector<int> keyPatch(keyCount);
  neighborIndex(dims2, radius, gridStep, p, rowGrid, colGrid, windowSize.data(), keyPatch.data(),
                windowPatches.data());
  std::vector<int> groupTable(static_cast<size_t>(keyCount) * groupSize);
  int groupStride = 0;

  SpectralBasis<T> spectralBasis(pixels, bands);
  std::vector<T> bandMean(pixels);

  // The patch buffers, the largest of a call, sized once for the last
  // (largest) rank and reused: fresh ones every iteration would cost their
  // page faults again.  Iteration t uses the first Q·L values.
  const size_t largestPatchValues = patches * area * schedule.back().rank;
  std::unique_ptr<T[]> patchMatrix(new T[largestPatchValues]);  // fully rewritten each time
  std::unique_ptr<T[]> patchSum(new T[largestPatchValues]);  // zeroed each iteration
  std::unique_ptr<int[]> patchHits(new int[largestPatchValues]);

  double* const spectralTime = times ? &times->spectral : nullptr;
  double* const extractionTime = times ? &times->patchExtraction : nullptr;
  double* const matchingTime = times ? &times->blockMatching : nullptr;
  double* const estimationTime = times ? &times->groupEstimation : nullptr;
  double* const aggregationTime = times ? &times->aggregation : nullptr;
  double* const reconstructionTime = times ? &times->reconstruction : nullptr;

  for (const NgMeetPass& pass : schedule) {
    const int k = pass.rank;
    const int length = area * k;  // L
    const size_t reducedSize = pixels * k;

    // Global spectral subspace of the current estimate, and both cubes
    // projected onto it.
    std::vector<T> basis;
    std::vector<T> reducedEstimate;
    std::vector<T> reducedNoisy;
    {
      PhaseTimer timer(spectralTime);
      const std::vector<T>& u = spectralBasis.leftSingularVectors(estimate);
      basis.assign(u.begin(), u.begin() + static_cast<size_t>(bands) * k);
      reducedEstimate.resize(reducedSize);
      gemm<T>('N', 'N', static_cast<int64_t>(pixels), k, bands, 1, estimate,
              static_cast<int64_t>(pixels), basis.data(), bands, 0, reducedEstimate.data(),
              static_cast<int64_t>(pixels));
      reducedNoisy.resize(reducedSize);
      gemm<T>('N', 'N', static_cast<int64_t>(pixels), k, bands, 1, noisy,
              static_cast<int64_t>(pixels), basis.data(), bands, 0, reducedNoisy.data(),
              static_cast<int64_t>(pixels));
    }

    // Guide image (band mean of the reduced estimate) and patch matrices,
    // left uninitialised: cub2Patch writes every element.
    std::unique_ptr<T[]> guidePatches;
    std::unique_ptr<T[]> patchSigma;
    {
      PhaseTimer timer(extractionTime);
      forEachPiece(pixels, [&](size_t first, size_t last) {
        for (size_t x = first; x < last; ++x) {
          T sum = 0;
          for (int j = 0; j < k; ++j) sum += reducedEstimate[x + j * pixels];
          bandMean[x] = sum / static_cast<T>(k);
        }
      });
      guidePatches.reset(new T[patches * area]);
      patchSigma.reset(new T[patches]);
      const int dims3[3] = {m, n, k};
      cub2Patch<T>(reducedEstimate.data(), reducedNoisy.data(), bandMean.data(), dims3, dims2, p,
                   noiseScale, noiseSigma, patchMatrix.get(), guidePatches.get(),
                   patchSigma.get());
      release(reducedNoisy);
    }
    const size_t patchValues = patches * length;
    forEachPiece(patchValues, [&](size_t first, size_t last) {
      std::fill(patchSum.get() + first, patchSum.get() + last, T(0));
      std::fill(patchHits.get() + first, patchHits.get() + last, 0);
    });

    int currentGroupSize = groupStride;
    if (pass.blockMatching) {
      PhaseTimer timer(matchingTime);
      currentGroupSize = pass.groupSize;
      const int guideLen = area;
      tbb::parallel_for(
          tbb::blocked_range<size_t>(0, keyCount, 1),
          [&](const tbb::blocked_range<size_t>& keys) {
            for (size_t key = keys.begin(); key != keys.end(); ++key) {
              blockMatchMain<T>(guidePatches.get(), windowPatches.data(), windowSize.data(),
                                keyPatch.data(), currentGroupSize, &guideLen, &windowStride,
                                static_cast<int>(key), groupTable);
            }
          },
          tbb::auto_partitioner());
      groupStride = currentGroupSize;
    }
    if (pass.inputNoiseLevel) {
      const T level = std::sqrt(static_cast<T>(k) / static_cast<T>(bands)) * noiseSigma;
      std::fill(patchSigma.get(), patchSigma.get() + patches, level);
    }
    guidePatches.reset();

    // Group estimation, batch by batch: the groups of a batch are estimated
    // at once on the workers, then added into the patch sums by owners of
    // disjoint patch ranges, each taking the keys in order.  No addition is
    // lost, and every sum is the same as a serial run's, bit for bit.
    {
      PhaseTimer timer(estimationTime);
      BlasThreadLimit singleThreadedBlas(1);  // workers call LAPACK at once
      const size_t groupValues = static_cast<size_t>(length) * currentGroupSize;
      const int batchKeys = static_cast<int>(
          std::clamp<size_t>(kBatchValues / groupValues, 1, std::max(keyCount, 1)));
      std::vector<T> lowRanks(static_cast<size_t>(batchKeys) * groupValues);
      std::vector<T> means(static_cast<size_t>(batchKeys) * length);
      for (int firstKey = 0; firstKey < keyCount; firstKey += batchKeys) {
        const int lastKey = std::min(firstKey + batchKeys, keyCount);
        tbb::parallel_for(
            tbb::blocked_range<size_t>(firstKey, lastKey, 1),
            [&](const tbb::blocked_range<size_t>& keys) {
              const BlasBufferLease buffer;
              WnnmWorkspace<T> workspace;
              for (size_t key = keys.begin(); key != keys.end(); ++key) {
                const size_t slot = key - firstKey;
                nlPatEstimation<T>(keyPatch.data(), static_cast<int>(key), groupTable,
                                   patchSigma.get(), patchMatrix.get(), currentGroupSize,
                                   weightConst, &length, &groupStride,
                                   lowRanks.data() + slot * groupValues,
                                   means.data() + slot * length, workspace);
              }
            },
            tbb::auto_partitioner());
        // The groups of a batch lie in a band of neighbouring patches: the
        // owners split that band evenly.
        const auto [lowest, highest] = std::minmax_element(
            groupTable.begin() + static_cast<size_t>(firstKey) * groupStride,
            groupTable.begin() + static_cast<size_t>(lastKey) * groupStride);
        const size_t touched = static_cast<size_t>(*highest) + 1 - *lowest;
        tbb::parallel_for(
            tbb::blocked_range<size_t>(*lowest, *highest + size_t{1},
                                       std::max<size_t>(touched / kAdditionPieces, 1)),
            [&](const tbb::blocked_range<size_t>& owned) {
              addGroupEstimates<T>(groupTable, groupStride, currentGroupSize, length, firstKey,
                                   lastKey, lowRanks.data(), means.data(),
                                   static_cast<int>(owned.begin()), static_cast<int>(owned.end()),
                                   patchSum.get(), patchHits.get());
            },
            tbb::auto_partitioner());
      }
    }
    patchSigma.reset();

    {
      PhaseTimer timer(aggregationTime);
      // Each piece zeroes its own sums and counts before adding into them.
      std::unique_ptr<T[]> cubeSum(new T[reducedSize]);
      std::unique_ptr<int[]> cubeHits(new int[reducedSize]);
      const int dims3[3] = {m, n, k};
      const int columnBlocks = (n + kAggregationColumns - 1) / kAggregationColumns;
      tbb::parallel_for(
          tbb::blocked_range<size_t>(0, static_cast<size_t>(k) * columnBlocks, 1),
          [&](const tbb::blocked_range<size_t>& pieces) {
            for (size_t piece = pieces.begin(); piece != pieces.end(); ++piece) {
              const int band = static_cast<int>(piece / columnBlocks);
              const int firstColumn = static_cast<int>(piece % columnBlocks) * kAggregationColumns;
              const int lastColumn = std::min(firstColumn + kAggregationColumns, n);
              const size_t first = static_cast<size_t>(band) * pixels +
                                   static_cast<size_t>(firstColumn) * m;
              const size_t last = static_cast<size_t>(band) * pixels +
                                  static_cast<size_t>(lastColumn) * m;
              std::fill(cubeSum.get() + first, cubeSum.get() + last, T(0));
              std::fill(cubeHits.get() + first, cubeHits.get() + last, 0);
              patch2cubColumns<T>(patchSum.get(), patchHits.get(), dims3, p, band, firstColumn,
                                  lastColumn, cubeSum.get(), cubeHits.get());
              // A pixel no group covers keeps its projected value.
              for (size_t i = first; i < last; ++i) {
                if (cubeHits[i] != 0) reducedEstimate[i] = cubeSum[i] / static_cast<T>(cubeHits[i]);
              }
            }
          },
          tbb::auto_partitioner());
    }

    {
      PhaseTimer timer(reconstructionTime);
      const size_t total = pixels * bands;
      std::unique_ptr<T[]> back(new T[total]);  // every value written by the product
      gemm<T>('N', 'T', static_cast<int64_t>(pixels), bands, k, 1, reducedEstimate.data(),
              static_cast<int64_t>(pixels), basis.data(), bands, 0, back.get(),
              static_cast<int64_t>(pixels));
      forEachPiece(total, [&](size_t first, size_t last) {
        if (!pass.blend) {
          std::copy(back.get() + first, back.get() + last, estimate + first);
          return;
        }
        const T kept = static_cast<T>(0.9);
        const T restored = static_cast<T>(0.1);
        for (size_t i = first; i < last; ++i) estimate[i] = kept * back[i] + restored * noisy[i];
      });
    }
  }
}

template void ngMeetDenoise<float>(const float*, int, int, int, int, int, int, float, float,
                                   float, const int*, float*, NgMeetPhaseTimes*);
template void ngMeetDenoise<double>(const double*, int, int, int, int, int, int, double, double,
                                    double, const int*, double*, NgMeetPhaseTimes*);

void ngMeetDenoiseSingle(const float* noisy, int patchSize, int searchRadius, int gridStep,
                         int iterations, int subspaceRank, int groupSize, float noiseSigma,
                         float weightConst, float noiseScale, const int* dims, float* estimate) {
  ngMeetDenoise<float>(noisy, patchSize, searchRadius, gridStep, iterations, subspaceRank,
                       groupSize, noiseSigma, weightConst, noiseScale, dims, estimate);
}

void ngMeetDenoiseDouble(const double* noisy, int patchSize, int searchRadius, int gridStep,
                         int iterations, int subspaceRank, int groupSize, double noiseSigma,
                         double weightConst, double noiseScale, const int* dims,
                         double* estimate) {
  ngMeetDenoise<double>(noisy, patchSize, searchRadius, gridStep, iterations, subspaceRank,
                        groupSize, noiseSigma, weightConst, noiseScale, dims, estimate);
}

}  // namespace cubeclean
