// Weighted nuclear-norm shrinkage of groups of similar patches.
//
// A group is the set of patches listed for one key in the group table
// (block_matching.h); its estimate is added into per-patch sums and counts
// shared by all groups of an iteration.  Everything else is private to one
// call, so estimations of different keys may run at once on worker threads,
// provided OpenBLAS runs single-threaded there (see BlasThreadLimit).
#ifndef CUBECLEAN_WNNM_H_
#define CUBECLEAN_WNNM_H_

#include <array>
#include <cstddef>
#include <mutex>
#include <vector>

namespace cubeclean {

// Locks over stripes of patch indices that make the additions of
// concurrent group estimations into patchSum/patchHits whole: a group takes
// the stripe of each member patch while adding that patch's column.  Shared
// by all workers of one estimation loop; owns no data of its own.
class PatchLocks {
 public:
  std::mutex& forPatch(int patch) { return stripes_[static_cast<size_t>(patch) % kStripes]; }

 private:
  static constexpr size_t kStripes = 1024;
  std::array<std::mutex, kStripes> stripes_;
};

// Shrinks `count` descending singular values with threshold constant c and
// small constant eps.  Value i is kept when d = (s_i − eps)² − 4(c − eps·s_i)
// is positive; its shrunk value, ((s_i − eps) + √d)/2 or 0 when that sum is
// negative, goes to the next entry of `shrunk` (at least `count` entries).
// `kept` receives the number kept.
template <class T>
void closedWNNM(T* singular, T c, T eps, int count, std::vector<T>& shrunk, unsigned long& kept);

// WNNM estimate of the centred L×n group matrix `group` (shape = {L, n},
// destroyed) into `lowRank` (L×n): economy SVD, closedWNNM with
// c = 2·√n·weightConst·sigma² and eps the precision's machine epsilon, and
// the product of the kept factors.  Throws SvdError when no SVD driver
// succeeds.
void wnnmSingle(float* group, float weightConst, float sigma, const int* shape, float* lowRank);
void wnnmDouble(double* group, double weightConst, double sigma, const int* shape,
                double* lowRank);

// Estimates the group of key `key` (members groupTable[key·(*groupStride) + g],
// g < groupSize, patch length *patchLen) from patchMatrix with the noise level
// of the key patch, and adds the estimate plus the group mean into
// patchSum/patchHits under `locks`.
void nlPatEstimationSingle(int* keyPatch, int key, std::vector<int>& groupTable,
                           float* patchSigma, float* patchMatrix, int groupSize,
                           float weightConst, const int* patchLen, const int* groupStride,
                           std::vector<float>& patchSum, std::vector<int>& patchHits,
                           PatchLocks& locks);
void nlPatEstimationDouble(int* keyPatch, int key, std::vector<int>& groupTable,
                           double* patchSigma, double* patchMatrix, int groupSize,
                           double weightConst, const int* patchLen, const int* groupStride,
                           std::vector<double>& patchSum, std::vector<int>& patchHits,
                           PatchLocks& locks);

}  // namespace cubeclean

#endif  // CUBECLEAN_WNNM_H_
