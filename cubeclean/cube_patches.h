// The P×P patches of a cube, read and written in place.
//
// Cubes are column-major M×N×k blocks: element (r, c, b) at r + c·M + b·M·N.
// Patch positions (pr, pc), 0 <= pr <= M−P, 0 <= pc <= N−P, are numbered
// column-major, p = pr + pc·Mp with Mp = M−P+1, Np = N−P+1, Q = Mp·Np.  The
// patch vector of a k-band cube at p has L = P²·k values; element
// b·P² + i·P + j holds pixel (pr+i, pc+j) of band b (row offset major inside
// a band block).  No patch matrix is ever formed: the functions below read
// a patch's pixels where they lie in the cube.  The caller owns every
// buffer; the functions keep nothing.
#ifndef CUBECLEAN_CUBE_PATCHES_H_
#define CUBECLEAN_CUBE_PATCHES_H_

#include <cstddef>

namespace cubeclean {

// Sizes of a k-band M×N cube cut into P×P patches.  A plain value; any
// thread may read it.  Requires 1 <= P <= M, N.
struct PatchGrid {
  PatchGrid(int rows, int columns, int bandCount, int patchSize);

  // Offset in the cube of patch `patch`'s top-left pixel in band 0.
  size_t corner(int patch) const {
    return static_cast<size_t>(patch % mp) + static_cast<size_t>(patch / mp) * m;
  }

  int m, n, bands, p;
  int mp, np;     // patch rows and columns
  size_t pixels;  // M·N
  size_t area;    // P²
  size_t length;  // L = P²·k
  size_t patches; // Q
};

// Writes the patch vector of patch `patch` of `cube` (L values) to `vector`.
template <class T>
void gatherPatch(const PatchGrid& grid, const T* cube, int patch, T* vector);

// One noise level per patch to `patchSigma` (Q values):
// noiseScale·√|noiseSigma² − m|, m the mean square of noisy − estimate over
// the patch's elements, added in patch-vector order.  Runs a TBB parallel
// loop over patch columns inside and returns when it is done.
template <class T>
void patchNoiseLevels(const PatchGrid& grid, const T* estimate, const T* noisy, T noiseScale,
                      T noiseSigma, T* patchSigma);

// Adds the patch estimate estimate[e] + mean[e] of patch `patch` onto
// `cubeSum` (M·N·k) and 1 onto `pixelHits` (M·N, one count per pixel) for
// every pixel of the patch in cube columns firstColumn ... lastColumn−1.
// Calls for disjoint column ranges may run at once.
template <class T>
void addPatchEstimate(const PatchGrid& grid, int patch, const T* estimate, const T* mean,
                      int firstColumn, int lastColumn, T* cubeSum, int* pixelHits);

}  // namespace cubeclean

#endif  // CUBECLEAN_CUBE_PATCHES_H_
