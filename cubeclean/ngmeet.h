// The NGmeet denoising driver: global spectral subspace plus non-local
// low-rank shrinkage of patch groups, iterated with a growing subspace rank.
//
// A call is synchronous.  It runs TBB parallel loops inside (the spectral
// factorisation, patch cutting, block matching, group estimation,
// aggregation and the element-wise passes), all joined before it returns,
// and limits OpenBLAS to one thread while workers call LAPACK.  Calls must
// not overlap, since that limit is process-wide.
#ifndef CUBECLEAN_NGMEET_H_
#define CUBECLEAN_NGMEET_H_

#include <cstdint>
#include <vector>

namespace cubeclean {

// What outer iteration `iteration` of a call does.
struct NgMeetPass {
  int iteration;
  int rank;             // subspace rank k
  int groupSize;        // group size in force
  bool blockMatching;   // forms new groups (even iterations)
  bool inputNoiseLevel; // patch noise levels are √(k/B)·noiseSigma (first iteration)
  bool blend;           // result blended 0.9/0.1 with the noisy cube (all but the last)
};

// Rank of iteration t: subspaceRank + t·(t+1) (it grows by 2, 4, 6, ...).
int64_t passRank(int subspaceRank, int64_t iteration);
// Group size of iteration t: groupSize lowered by 10 at every even iteration
// up to t, so groupSize − 10·(⌊t/2⌋ + 1).
int64_t passGroupSize(int groupSize, int64_t iteration);
// The passes of a call; empty when iterations <= 0.  Ranks and group sizes
// must fit in int (the module entry checks that).
std::vector<NgMeetPass> ngMeetSchedule(int iterations, int subspaceRank, int groupSize);

// Search radius with the same windows as `searchRadius` but no larger than
// the patch grid needs: windows are clipped to the grid, so radii beyond
// max(Mp, Np) − 1 list the same candidates.
int effectiveSearchRadius(int searchRadius, int gridRows, int gridCols);

// Wall time per phase, added up over the iterations of a call.
struct NgMeetPhaseTimes {
  double spectral = 0;         // spectral SVD and projections
  double patchExtraction = 0;  // band mean and cub2Patch
  double blockMatching = 0;
  double groupEstimation = 0;
  double aggregation = 0;      // patch2cub and averaging
  double reconstruction = 0;   // back-projection and blending
};

// Denoises the M×N×B cube `noisy` (dims = {M, N, B}) into `estimate`, which
// holds a copy of `noisy` on entry.  Arguments must satisfy the limits the
// module entry checks.  `times`, when given, receives the phase times.
// A pixel that no group of an iteration covers (patches in flat areas tie
// with their neighbours and may join no group) keeps the projection of that
// iteration's input onto the spectral subspace.
// Throws SvdError or std::bad_alloc; `estimate` is then unspecified.
template <class T>
void ngMeetDenoise(const T* noisy, int patchSize, int searchRadius, int gridStep, int iterations,
                   int subspaceRank, int groupSize, T noiseSigma, T weightConst, T noiseScale,
                   const int* dims, T* estimate, NgMeetPhaseTimes* times = nullptr);

void ngMeetDenoiseSingle(const float* noisy, int patchSize, int searchRadius, int gridStep,
                         int iterations, int subspaceRank, int groupSize, float noiseSigma,
                         float weightConst, float noiseScale, const int* dims, float* estimate);
void ngMeetDenoiseDouble(const double* noisy, int patchSize, int searchRadius, int gridStep,
                         int iterations, int subspaceRank, int groupSize, double noiseSigma,
                         double weightConst, double noiseScale, const int* dims,
                         double* estimate);

}  // namespace cubeclean

#endif  // CUBECLEAN_NGMEET_H_
