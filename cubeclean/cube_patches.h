// Conversions between cubes and patch matrices.
//
// Cubes are column-major M×N×k blocks: element (r, c, b) at r + c·M + b·M·N.
// Patch positions (pr, pc), 0 <= pr <= M−P, 0 <= pc <= N−P, are numbered
// column-major, p = pr + pc·Mp with Mp = M−P+1, Np = N−P+1, Q = Mp·Np.  The
// patch vector of a k-band cube at p has L = P²·k values; element
// b·P² + i·P + j holds pixel (pr+i, pc+j) of band b (row offset major inside
// a band block).  A patch matrix holds the Q patch vectors side by side,
// patch p at p·L.  The caller owns every buffer; the functions keep nothing.
// Calls must not overlap on the same output blocks.
#ifndef CUBECLEAN_CUBE_PATCHES_H_
#define CUBECLEAN_CUBE_PATCHES_H_

#include <vector>

namespace cubeclean {

// Cuts every P×P patch out of the k-band cubes `estimate` and `noisy`
// (dims3 = {M, N, k}) and out of the M×N image `guide` (dims2 = {M, N} gives
// its loop bounds; it is addressed with dims3's sizes).  Writes the
// estimate's patches to `patchMatrix` (Q·P²·k values), the guide's to
// `guidePatches` (Q·P²) and one noise level per patch to `patchSigma` (Q):
// noiseScale·√|noiseSigma² − m|, m the mean square of noisy − estimate over
// the patch.  Every element of the three output blocks is written.
// Requires P <= M, N.  Runs a TBB parallel loop over patch columns inside
// and returns when it is done.
template <class T>
void cub2Patch(const T* estimate, const T* noisy, const T* guide, const int* dims3,
               const int* dims2, int patchSize, T noiseScale, T noiseSigma, T* patchMatrix,
               T* guidePatches, T* patchSigma);

// Adds every patch's sums and counts for band `band` (patch elements
// band·P² + i·P + j, L = P²·k with dims3 = {M, N, k}) onto that band of
// `cubeSum` and `cubeHits` (M·N·k each).  Touches only band `band`, so calls
// for different bands may run at once.
template <class T>
void patch2cub(std::vector<T>& patchSum, std::vector<int>& patchHits, const int* dims3,
               int patchSize, int band, std::vector<T>& cubeSum, std::vector<int>& cubeHits);

// patch2cub restricted to the cube columns firstColumn ... lastColumn−1 of
// band `band`, with the same sums: calls for disjoint column ranges or
// different bands may run at once.
template <class T>
void patch2cubColumns(const T* patchSum, const int* patchHits, const int* dims3, int patchSize,
                      int band, int firstColumn, int lastColumn, T* cubeSum, int* cubeHits);

}  // namespace cubeclean

#endif  // CUBECLEAN_CUBE_PATCHES_H_
