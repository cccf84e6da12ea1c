// The NGmeet denoising driver: global spectral subspace plus non-local
// low-rank shrinkage of patch groups, iterated with a growing subspace rank.
//
// A call is synchronous.  It runs TBB parallel loops inside (the spectral
// factorisation, patch noise levels, block matching, group estimation and
// its addition into the cube sums, and the element-wise passes), all joined
// before it returns,
// and limits OpenBLAS to one thread while workers call LAPACK.  Calls must
// not overlap, since that limit is process-wide.
#ifndef CUBECLEAN_NGMEET_H_
#define CUBECLEAN_NGMEET_H_

#include "cubeclean/ngmeet_plan.h"

namespace cubeclean {

// Wall time per phase, added up over the iterations of a call.
struct NgMeetPhaseTimes {
  double spectral = 0;         // spectral SVD and projections
  double patchExtraction = 0;  // band mean and patch noise levels
  double blockMatching = 0;
  double groupEstimation = 0;  // estimates and their addition into the cube sums
  double aggregation = 0;      // zeroing and averaging the cube sums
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
void ngMeetDenoise(const T* noisy, const NgMeetPlan& plan, T* estimate,
                   NgMeetPhaseTimes* times = nullptr);

// ngMeetDenoise with the parameters one by one.
void ngMeetDenoiseSingle(const float* noisy, int patchSize, int searchRadius, int gridStep,
                         int iterations, int subspaceRank, int groupSize, float noiseSigma,
                         float weightConst, float noiseScale, const int* dims, float* estimate);
void ngMeetDenoiseDouble(const double* noisy, int patchSize, int searchRadius, int gridStep,
                         int iterations, int subspaceRank, int groupSize, double noiseSigma,
                         double weightConst, double noiseScale, const int* dims,
                         double* estimate);

}  // namespace cubeclean

#endif  // CUBECLEAN_NGMEET_H_
