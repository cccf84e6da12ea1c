// Fully constrained least-squares unmixing: for every pixel, abundances of
// p known endmembers that are non-negative and sum to one.
//
// Matrices are column-major: E is L*p (bands x endmembers), B holds one
// spectrum of bandCount >= L values per column, result is p*N.  Pure
// functions over caller-owned buffers.  fcls may run on any thread with a
// cache that thread owns; the whole-image functions run a TBB parallel loop
// and return when it is done.
#ifndef VELMAR_UNMIX_SUMFIT_H_
#define VELMAR_UNMIX_SUMFIT_H_

#include <array>
#include <cstddef>

#include <vector>

#include "unmix/simplex_fit.h"
#include "unmix/subset_solver.h"

namespace velmar::unmix {

// {bandCount, N}: rows and columns of the pixel matrix B.
using PixelDims = std::array<size_t, 2>;
// {L, p}: rows and columns of the endmember matrix E.
using EndmemberDims = std::array<size_t, 2>;

// Buffers of fcls, kept by a thread from one pixel to the next.
struct FclsWork {
  std::vector<int> S, negatives;
  std::vector<double> x, zLS, fullSolution, xFull, difference, gradient;
};

// Solves pixel `pixel` and writes column `pixel` of `result`: starts from
// the sum-to-one least-squares solution over all endmembers and removes,
// one per pass, the endmember whose negative abundance divided by its entry
// of (Ec^T Ec)^-1 * 1 is largest in magnitude (the first of equal maxima;
// a NaN ratio never), until none is negative.  Removed endmembers' rows are
// left as they are (0 in a zero-filled result).  That answer is kept when
// it is the optimum: its sum is one to 1e-13 and no removed endmember would
// lower the residual (simplex optimality conditions, see simplex_fit.h).
// Otherwise (the loop would empty the set, the correction cancelled, the
// removals missed the optimum, or the pixel holds NaN or Inf) the column
// is written whole by fitOnSimplex.  `solvers` must be a cache over a store
// of the same E and L, `model` made of the same E; requires L >= p and E
// finite.
void fcls(const PixelDims& pixelDims, const EndmemberDims& endmemberDims, size_t pixel,
          const double* B, double* result, const SimplexModel& model, SubsetSolverCache& solvers,
          FclsWork& work);

// Runs fcls on every pixel in a TBB parallel loop (grain 1, automatic
// partitioner), with one SubsetSolverStore shared by the workers (the
// latest endmembers' store, kept for the next call) and one
// SubsetSolverCache per worker thread for the duration of the call.
// BLAS/LAPACK threading is left as the caller set it.
void fclsAllPixels(const PixelDims& pixelDims, const EndmemberDims& endmemberDims, const double* E,
                   const double* B, double* result);

// fclsAllPixels with OpenBLAS limited to one thread for the duration of the
// loop, so concurrent per-pixel calls do not contend for OpenBLAS's own
// threads.  The limit is process-wide and counted, so calls may overlap.
void sumfitMain(const PixelDims& pixelDims, const EndmemberDims& endmemberDims, const double* E,
                const double* B, double* result);

}  // namespace velmar::unmix

#endif  // VELMAR_UNMIX_SUMFIT_H_
