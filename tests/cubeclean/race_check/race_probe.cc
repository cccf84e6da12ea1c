// Runs the denoiser's parallel work on two TBB threads for valgrind's DRD to
// watch: the driver's loops (block matching, group estimation and the
// addition of the estimates, aggregation) on a small cube in both
// precisions, and many groups sharing a few patches, one key or one cube
// column per task.  Exits 0; DRD decides
// whether there was a race.
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "cubeclean/ngmeet.h"
#include "cubeclean/openblas.h"
#include "cubeclean/wnnm.h"

namespace {

void denoiseSmallCube() {
  const int dims[3] = {20, 18, 8};
  std::vector<double> noisy(20 * 18 * 8);
  for (size_t i = 0; i < noisy.size(); ++i) {
    noisy[i] = 0.5 + 0.3 * std::sin(0.7 * i) * std::cos(0.013 * i);
  }
  // Two iterations: block matching and estimation, then estimation on the
  // same groups with per-patch noise levels.
  std::vector<double> estimate = noisy;
  cubeclean::ngMeetDenoiseDouble(noisy.data(), 3, 3, 2, 2, 2, 20, 0.05, 1, 1, dims,
                                 estimate.data());
  const std::vector<float> noisySingle(noisy.begin(), noisy.end());
  std::vector<float> estimateSingle = noisySingle;
  cubeclean::ngMeetDenoiseSingle(noisySingle.data(), 3, 3, 2, 2, 2, 20, 0.05f, 1, 1, dims,
                                 estimateSingle.data());
}

void estimateOverlappingGroups() {
  // Ten one-pixel patches of six bands (P = 1): many groups share them.
  const int bands = 6, patches = 10, keys = 120, size = 4;
  const cubeclean::PatchGrid grid(patches, 1, bands, 1);
  std::vector<double> cube(bands * patches);
  for (size_t i = 0; i < cube.size(); ++i) cube[i] = std::sin(1.3 * i);
  std::vector<double> sigma(patches, 0.1);
  std::vector<int> table(keys * size), keyPatch(keys);
  for (int key = 0; key < keys; ++key) {
    for (int g = 0; g < size; ++g) table[key * size + g] = (key + 3 * g) % patches;
    keyPatch[key] = key % patches;
  }
  std::vector<double> lowRanks(keys * size * bands), means(keys * bands);
  cubeclean::BlasThreadLimit singleThreaded(1);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, keys, 1),
                    [&](const tbb::blocked_range<size_t>& range) {
                      for (size_t key = range.begin(); key != range.end(); ++key) {
                        cubeclean::nlPatEstimationDouble(
                            keyPatch.data(), static_cast<int>(key), table, sigma.data(), grid,
                            cube.data(), size, 1.0, size, lowRanks.data() + key * size * bands,
                            means.data() + key * bands);
                      }
                    });
  // Owners of single columns of a wider cube: 2×2 patches of a 3×8 cube,
  // enough groups that the second thread takes part.
  const cubeclean::PatchGrid wide(3, 8, bands, 2);
  const int wideKeys = 4000;
  std::vector<int> wideTable(wideKeys * size);
  for (size_t i = 0; i < wideTable.size(); ++i) wideTable[i] = static_cast<int>(i % wide.patches);
  std::vector<double> wideSum(3 * 8 * bands, 0), wideLowRanks(wideKeys * size * wide.length, 0.5),
      wideMeans(wideKeys * wide.length, 0.25);
  std::vector<int> wideHits(3 * 8, 0);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, 8, 1),
                    [&](const tbb::blocked_range<size_t>& owned) {
                      cubeclean::addGroupEstimates<double>(
                          wide, wideTable, size, size, 0, wideKeys, wideLowRanks.data(),
                          wideMeans.data(), static_cast<int>(owned.begin()),
                          static_cast<int>(owned.end()), wideSum.data(), wideHits.data());
                    });
}

}  // namespace

int main() {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 2);
  denoiseSmallCube();
  estimateOverlappingGroups();
  std::printf("race probe done\n");
  return 0;
}
