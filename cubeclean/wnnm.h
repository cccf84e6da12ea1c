// Weighted nuclear-norm shrinkage of groups of similar patches.
//
// A group is the set of patches listed for one key in the group table
// (block_matching.h).  nlPatEstimation* estimates one group into buffers of
// the caller's and writes nothing shared, so estimations of different keys
// may run at once on worker threads, provided OpenBLAS runs single-threaded
// there (see BlasThreadLimit).  addGroupEstimates then adds estimates into
// the cube sums and pixel counts shared by all groups of an iteration, each
// caller owning a disjoint range of cube columns, so that every sum receives
// its additions in key order whatever the number of threads.
#ifndef CUBECLEAN_WNNM_H_
#define CUBECLEAN_WNNM_H_

#include <cstdint>
#include <vector>

#include "cubeclean/cube_patches.h"

namespace cubeclean {

// Scratch buffers of group estimations.  They only grow, so one workspace
// serves any number of estimations in turn without allocating again; use
// one per thread.
template <class T>
struct WnnmWorkspace {
  std::vector<T> centred, u, singular, vt, work, shrunk, leading;
  std::vector<T> qrFactors, qrWork, triangle, backup;  // tall groups only
  std::vector<int64_t> iwork;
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

// Estimates the group of key `key` (members groupTable[key·groupStride + g],
// g < groupSize) from the patches of the reduced cube `cube` (grid: its
// patch grid, L = grid.length), read in place, with the noise level of the
// key patch: writes the members' mean to `mean` (L values) and the WNNM
// estimate of the centred members to `lowRank` (L×groupSize, column g for
// member g).  nlPatEstimationSingle/Double with the caller's scratch buffers.
template <class T>
void nlPatEstimation(const int* keyPatch, int key, const std::vector<int>& groupTable,
                     const T* patchSigma, const PatchGrid& grid, const T* cube, int groupSize,
                     T weightConst, int groupStride, T* lowRank, T* mean,
                     WnnmWorkspace<T>& workspace);
void nlPatEstimationSingle(const int* keyPatch, int key, const std::vector<int>& groupTable,
                           const float* patchSigma, const PatchGrid& grid, const float* cube,
                           int groupSize, float weightConst, int groupStride, float* lowRank,
                           float* mean);
void nlPatEstimationDouble(const int* keyPatch, int key, const std::vector<int>& groupTable,
                           const double* patchSigma, const PatchGrid& grid, const double* cube,
                           int groupSize, double weightConst, int groupStride, double* lowRank,
                           double* mean);

// Adds the estimates of keys firstKey ... lastKey−1 (key k's lowRank at
// (k − firstKey)·L·groupSize of `lowRanks`, its mean at (k − firstKey)·L of
// `means`) onto the cube sums: for every member patch, in key order and
// member order, addPatchEstimate restricted to cube columns
// firstColumn ... lastColumn−1 (cube_patches.h).  Calls with disjoint column
// ranges may run at once, and every sum receives its additions in the same
// order whatever the split.
template <class T>
void addGroupEstimates(const PatchGrid& grid, const std::vector<int>& groupTable,
                       int groupStride, int groupSize, int firstKey, int lastKey,
                       const T* lowRanks, const T* means, int firstColumn, int lastColumn,
                       T* cubeSum, int* pixelHits);

}  // namespace cubeclean

#endif  // CUBECLEAN_WNNM_H_
