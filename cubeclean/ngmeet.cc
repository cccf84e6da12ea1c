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
#include <vector>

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

// Pieces the cube columns touched by a batch of groups are split into for
// the addition of the batch's estimates.
constexpr size_t kAdditionPieces = 16;

template <class T>
std::unique_ptr<T[]> uninitialised(size_t count) {
  return std::unique_ptr<T[]>(new T[count]);
}

// One denoising call: the buffers that live across its iterations and one
// function per phase of an iteration.  Lives on the calling thread; the
// phases run their parallel loops inside and join them before returning.
// Borrows `noisy` and `estimate` from the caller.
//
// Memory: no patch matrix is formed.  Block matching reads the guide
// image's patches in place, group estimation gathers each member from the
// reduced cube, and the estimates are added straight into the cube sums by
// owners of disjoint column ranges, with one count per pixel.
template <class T>
class NgMeetRun {
 public:
  NgMeetRun(const T* noisy, const NgMeetPlan& plan, T* estimate, NgMeetPhaseTimes* times)
      : noisy_(noisy), plan_(plan), estimate_(estimate), times_(times),
        pixels_(static_cast<size_t>(plan.pixels)),
        guideGrid_(plan.m, plan.n, 1, plan.parameters.patchSize),
        windowPatches_(static_cast<size_t>(plan.keyCount * plan.windowStride)),
        windowSize_(static_cast<size_t>(plan.keyCount)),
        keyPatch_(static_cast<size_t>(plan.keyCount)),
        groupTable_(static_cast<size_t>(plan.keyCount) * plan.parameters.groupSize),
        spectralBasis_(pixels_, plan.bands), bandMean_(pixels_),
        patchSigma_(guideGrid_.patches), pixelHits_(pixels_) {
    const int dims2[2] = {plan.m, plan.n};
    std::vector<int> rowGrid = keyGrid(plan.patchRows, plan.parameters.gridStep);
    std::vector<int> colGrid = keyGrid(plan.patchCols, plan.parameters.gridStep);
    neighborIndex(dims2, plan.radius, plan.parameters.gridStep, plan.parameters.patchSize,
                  rowGrid, colGrid, windowSize_.data(), keyPatch_.data(), windowPatches_.data());
  }

  // One outer iteration, phase by phase.
  void run(const NgMeetPass& pass) {
    const PatchGrid grid(plan_.m, plan_.n, pass.rank, plan_.parameters.patchSize);
    project(pass);
    formGuideAndNoiseLevels(pass, grid);
    matchBlocks(pass);
    estimateGroups(grid);
    average(pass);
    reconstruct(pass);
  }

 private:
  double* slot(double NgMeetPhaseTimes::*phase) const {
    return times_ != nullptr ? &(times_->*phase) : nullptr;
  }

  // The spectral subspace of the current estimate, and both cubes projected
  // onto it.
  void project(const NgMeetPass& pass) {
    PhaseTimer timer(slot(&NgMeetPhaseTimes::spectral));
    const int k = pass.rank;
    const int64_t rows = static_cast<int64_t>(pixels_);
    const std::vector<T>& u = spectralBasis_.leftSingularVectors(estimate_);
    basis_.assign(u.begin(), u.begin() + static_cast<size_t>(plan_.bands) * k);
    reducedEstimate_ = uninitialised<T>(pixels_ * k);  // every value written by the products
    gemm<T>('N', 'N', rows, k, plan_.bands, 1, estimate_, rows, basis_.data(), plan_.bands, 0,
            reducedEstimate_.get(), rows);
    reducedNoisy_ = uninitialised<T>(pixels_ * k);
    gemm<T>('N', 'N', rows, k, plan_.bands, 1, noisy_, rows, basis_.data(), plan_.bands, 0,
            reducedNoisy_.get(), rows);
  }

  // The guide image (band mean of the reduced estimate) and the patch noise
  // levels; the reduced noisy cube is not needed after them.
  void formGuideAndNoiseLevels(const NgMeetPass& pass, const PatchGrid& grid) {
    PhaseTimer timer(slot(&NgMeetPhaseTimes::patchExtraction));
    const int k = pass.rank;
    const T* reduced = reducedEstimate_.get();
    forEachPiece(pixels_, [&](size_t first, size_t last) {
      for (size_t x = first; x < last; ++x) {
        T sum = 0;
        for (int j = 0; j < k; ++j) sum += reduced[x + j * pixels_];
        bandMean_[x] = sum / static_cast<T>(k);
      }
    });
    patchNoiseLevels<T>(grid, reduced, reducedNoisy_.get(),
                        static_cast<T>(plan_.parameters.noiseScale), noiseSigma(),
                        patchSigma_.data());
    reducedNoisy_.reset();
    if (pass.inputNoiseLevel) {
      const T level = std::sqrt(static_cast<T>(k) / static_cast<T>(plan_.bands)) * noiseSigma();
      std::fill(patchSigma_.begin(), patchSigma_.end(), level);
    }
  }

  // New groups on the guide image, in the iterations that form them.
  void matchBlocks(const NgMeetPass& pass) {
    if (!pass.blockMatching) return;
    PhaseTimer timer(slot(&NgMeetPhaseTimes::blockMatching));
    groupSize_ = pass.groupSize;
    const int windowStride = static_cast<int>(plan_.windowStride);
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, static_cast<size_t>(plan_.keyCount), 1),
        [&](const tbb::blocked_range<size_t>& keys) {
          for (size_t key = keys.begin(); key != keys.end(); ++key) {
            blockMatchMain<T>(guideGrid_, bandMean_.data(), windowPatches_.data(),
                              windowSize_.data(), keyPatch_.data(), groupSize_, windowStride,
                              static_cast<int>(key), groupTable_);
          }
        },
        tbb::auto_partitioner());
  }

  // Group estimation, batch by batch: the groups of a batch are estimated
  // at once on the workers, then added into the cube sums by owners of
  // disjoint column ranges, each taking the keys in order.  No addition is
  // lost, and every sum is the same as a serial run's, bit for bit.
  void estimateGroups(const PatchGrid& grid) {
    clearSums(grid);
    PhaseTimer timer(slot(&NgMeetPhaseTimes::groupEstimation));
    BlasThreadLimit singleThreadedBlas(1);  // workers call LAPACK at once
    const int keyCount = static_cast<int>(plan_.keyCount);
    const size_t groupValues = grid.length * groupSize_;
    const int batchKeys = static_cast<int>(
        std::clamp<size_t>(kBatchValues / groupValues, 1, std::max(keyCount, 1)));
    std::vector<T> lowRanks(static_cast<size_t>(batchKeys) * groupValues);
    std::vector<T> means(static_cast<size_t>(batchKeys) * grid.length);
    const T weightConst = static_cast<T>(plan_.parameters.weightConst);
    for (int firstKey = 0; firstKey < keyCount; firstKey += batchKeys) {
      const int lastKey = std::min(firstKey + batchKeys, keyCount);
      tbb::parallel_for(
          tbb::blocked_range<size_t>(firstKey, lastKey, 1),
          [&](const tbb::blocked_range<size_t>& keys) {
            const BlasBufferLease buffer;
            WnnmWorkspace<T> workspace;
            for (size_t key = keys.begin(); key != keys.end(); ++key) {
              const size_t slot = key - firstKey;
              nlPatEstimation<T>(keyPatch_.data(), static_cast<int>(key), groupTable_,
                                 patchSigma_.data(), grid, reducedEstimate_.get(), groupSize_,
                                 weightConst, groupSize_, lowRanks.data() + slot * groupValues,
                                 means.data() + slot * grid.length, workspace);
            }
          },
          tbb::auto_partitioner());
      // The groups of a batch lie in a band of neighbouring patch columns:
      // the owners split the cube columns they cover evenly.
      const auto [lowest, highest] = std::minmax_element(
          groupTable_.begin() + static_cast<size_t>(firstKey) * groupSize_,
          groupTable_.begin() + static_cast<size_t>(lastKey) * groupSize_);
      const size_t firstColumn = static_cast<size_t>(*lowest / grid.mp);
      const size_t lastColumn = static_cast<size_t>(*highest / grid.mp + grid.p);
      tbb::parallel_for(
          tbb::blocked_range<size_t>(firstColumn, lastColumn,
                                     std::max<size_t>((lastColumn - firstColumn) /
                                                      kAdditionPieces, 1)),
          [&](const tbb::blocked_range<size_t>& owned) {
            addGroupEstimates<T>(grid, groupTable_, groupSize_, groupSize_, firstKey, lastKey,
                                 lowRanks.data(), means.data(), static_cast<int>(owned.begin()),
                                 static_cast<int>(owned.end()), cubeSum_.get(),
                                 pixelHits_.data());
          },
          tbb::auto_partitioner());
    }
  }

  // Zeroed cube sums for this iteration's rank, and zeroed pixel counts.
  void clearSums(const PatchGrid& grid) {
    PhaseTimer timer(slot(&NgMeetPhaseTimes::aggregation));
    const size_t values = pixels_ * grid.bands;
    cubeSum_ = uninitialised<T>(values);
    forEachPiece(values, [&](size_t first, size_t last) {
      std::fill(cubeSum_.get() + first, cubeSum_.get() + last, T(0));
    });
    std::fill(pixelHits_.begin(), pixelHits_.end(), 0);
  }

  // The reduced estimate becomes the average of the estimates covering each
  // pixel; a pixel no group covers keeps its projected value.
  void average(const NgMeetPass& pass) {
    PhaseTimer timer(slot(&NgMeetPhaseTimes::aggregation));
    T* reduced = reducedEstimate_.get();
    const T* sums = cubeSum_.get();
    forEachPiece(pixels_, [&](size_t first, size_t last) {
      for (int band = 0; band < pass.rank; ++band) {
        const size_t offset = static_cast<size_t>(band) * pixels_;
        for (size_t x = first; x < last; ++x) {
          if (pixelHits_[x] != 0) {
            reduced[offset + x] = sums[offset + x] / static_cast<T>(pixelHits_[x]);
          }
        }
      }
    });
    cubeSum_.reset();
  }

  // Back-projection into the estimate, blended 0.9/0.1 with the noisy cube
  // in all but the last iteration.
  void reconstruct(const NgMeetPass& pass) {
    PhaseTimer timer(slot(&NgMeetPhaseTimes::reconstruction));
    const int64_t rows = static_cast<int64_t>(pixels_);
    gemm<T>('N', 'T', rows, plan_.bands, pass.rank, 1, reducedEstimate_.get(), rows,
            basis_.data(), plan_.bands, 0, estimate_, rows);
    reducedEstimate_.reset();
    if (!pass.blend) return;
    const T kept = static_cast<T>(0.9);
    const T restored = static_cast<T>(0.1);
    forEachPiece(pixels_ * plan_.bands, [&](size_t first, size_t last) {
      for (size_t i = first; i < last; ++i) {
        estimate_[i] = kept * estimate_[i] + restored * noisy_[i];
      }
    });
  }

  T noiseSigma() const { return static_cast<T>(plan_.parameters.noiseSigma); }

  const T* const noisy_;
  const NgMeetPlan& plan_;
  T* const estimate_;
  NgMeetPhaseTimes* const times_;
  const size_t pixels_;
  const PatchGrid guideGrid_;  // the band-mean image's patches
  // Search windows and groups (block_matching.h); groupSize_ is the size of
  // the latest block matching, the stride of groupTable_.
  std::vector<int> windowPatches_;
  std::vector<int> windowSize_;
  std::vector<int> keyPatch_;
  std::vector<int> groupTable_;
  int groupSize_ = 0;
  SpectralBasis<T> spectralBasis_;
  std::vector<T> bandMean_;       // M×N guide image
  std::vector<T> patchSigma_;     // one noise level per patch
  std::vector<int> pixelHits_;    // estimates added into each pixel
  // Of the current iteration: basis (B×k), the projected cubes (M×N×k) and
  // the sums of the estimates covering each element (M×N×k).
  std::vector<T> basis_;
  std::unique_ptr<T[]> reducedEstimate_;
  std::unique_ptr<T[]> reducedNoisy_;
  std::unique_ptr<T[]> cubeSum_;
};

}  // namespace

template <class T>
void ngMeetDenoise(const T* noisy, const NgMeetPlan& plan, T* estimate, NgMeetPhaseTimes* times) {
  const std::vector<NgMeetPass> schedule = plan.schedule();
  if (schedule.empty()) return;  // the estimate keeps its copy of the input
  keepTbbLoaded();
  NgMeetRun<T> run(noisy, plan, estimate, times);
  for (const NgMeetPass& pass : schedule) run.run(pass);
}

template void ngMeetDenoise<float>(const float*, const NgMeetPlan&, float*, NgMeetPhaseTimes*);
template void ngMeetDenoise<double>(const double*, const NgMeetPlan&, double*, NgMeetPhaseTimes*);

void ngMeetDenoiseSingle(const float* noisy, int patchSize, int searchRadius, int gridStep,
                         int iterations, int subspaceRank, int groupSize, float noiseSigma,
                         float weightConst, float noiseScale, const int* dims, float* estimate) {
  const NgMeetPlan plan({patchSize, searchRadius, gridStep, iterations, subspaceRank, groupSize,
                         noiseSigma, weightConst, noiseScale},
                        dims);
  ngMeetDenoise<float>(noisy, plan, estimate);
}

void ngMeetDenoiseDouble(const double* noisy, int patchSize, int searchRadius, int gridStep,
                         int iterations, int subspaceRank, int groupSize, double noiseSigma,
                         double weightConst, double noiseScale, const int* dims,
                         double* estimate) {
  const NgMeetPlan plan({patchSize, searchRadius, gridStep, iterations, subspaceRank, groupSize,
                         noiseSigma, weightConst, noiseScale},
                        dims);
  ngMeetDenoise<double>(noisy, plan, estimate);
}

}  // namespace cubeclean
