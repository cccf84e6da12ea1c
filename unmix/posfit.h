// Non-negative least squares given in normal-equation form: finds x >= 0
// minimising |E*x - y|^2 from A = E^T*E and b = E^T*y with an active-set
// method (passive set P of free indices, zero set Z held at 0, dual vector
// w = b - A*x choosing the next index to free).
//
// Functions over caller-owned buffers: no state, no threads.  Passive
// systems up to order kLargestInlineOrder are solved by luSolve below;
// larger ones by LAPACK's dgesv_, for which posfitMain runs OpenBLAS
// single-threaded (a process-wide setting, restored on return) when n
// exceeds that order, so such calls must not overlap with other BLAS users
// that change it.  The other functions may run on any thread.
//
// On x86-64 the solver is compiled twice: for any processor (inline
// namespace `portable`) and with AVX2 instructions (namespace `avx2`, built
// with VELMAR_POSFIT_BUILD=avx2).  posfitMain runs the AVX2 build where the
// processor has AVX2: wider vectors take about an eighth off a call at
// n = 10 or 20.  Both builds give the same bits: no fused multiply-adds,
// no reordered sums.
#ifndef VELMAR_UNMIX_POSFIT_H_
#define VELMAR_UNMIX_POSFIT_H_

#include <cmath>
#include <cstdint>

#include "unmix/lapack.h"

#ifndef VELMAR_POSFIT_BUILD
#define VELMAR_POSFIT_BUILD portable
#endif

namespace velmar::unmix {
inline namespace VELMAR_POSFIT_BUILD {

// Passive systems of at most this order are solved by luSolve, larger ones
// by dgesv_ (as fast at this order, and faster beyond: 2x at order 48).
constexpr int kLargestInlineOrder = 24;

// Whether a set-membership flag is clear.
inline bool IsZero(int v) { return v == 0; }

// std::round (halfway cases away from zero, same bits) in a form that
// vectorises, for the dual update.  Below 2^52, adding and subtracting 2^52
// in double arithmetic (rounding to nearest, the default) rounds a
// magnitude to an integer exactly, ties to even; a tie that went down is
// moved up.  Larger magnitudes are integral already (or infinite, or NaN).
inline double roundHalfAwayFromZero(double v) {
  constexpr double kIntegral = 0x1p52;
  const double magnitude = std::fabs(v);
  const double nearest = (magnitude + kIntegral) - kIntegral;
  const double rounded = nearest + static_cast<double>(magnitude - nearest == 0.5);
  return std::copysign(magnitude < kIntegral ? rounded : magnitude, v);
}

// Writes the indices i < n whose flag is non-zero to `indices` (room for n),
// ascending, and returns how many there are.
int nonZeroIdx(const int* flags, int n, int* indices);

// Solves M*s = r by LU factorisation with partial pivoting (the pivot is the
// first entry of largest magnitude in its column; rows are interchanged),
// then forward and back substitution; s replaces r.  M is order*order,
// column-major, and is overwritten by its factors; `pivots` receives the
// interchanges.  When a pivot is exactly zero the system is singular: the
// function returns false and leaves r unchanged, as dgesv_ leaves b.  Made
// for posfit's small passive systems (see kLargestInlineOrder).
bool luSolve(int order, double* M, lapack_int* pivots, double* r);

// Caller-owned buffers for the passive-set solve of an order-n problem:
// `matrix` holds n*n values, `rhs` and `pivots` n each.
struct PassiveScratch {
  double* matrix;
  double* rhs;
  lapack_int* pivots;
};

// Solves the problem restricted to the passive set: with M(i, k) =
// A(p[k], p[i]) (the transpose of A on P) and r[i] = b[p[i]], solves
// M*s = r and scatters s into the n entries of z (zero outside P).  Writes
// to `flagged`, in ascending order, every member of P whose value is at or
// below `tol`, and returns their count.  `nP` is |P| and `passiveIndices`
// the members of P in ascending order; A is n*n column-major.  For an
// exactly singular M the right-hand side r is used as the solution.
int updateXSolver(uint64_t nP, int n, const int* passiveIndices, const double* A, double tol,
                  const double* b, double* z, int* flagged, const PassiveScratch& scratch);

// Runs the solver on the n*n column-major matrix A and the n-vector b,
// starting from the dual vector w0 (b itself for the usual zero start),
// and writes the n abundances to x.  Inner back-tracking passes are capped
// at maxIter for the whole call; once the cap is reached x may keep entries
// at or below tol.  A and b are read in place: b and w0 may alias each
// other, x must not alias A, b or w0.
void posfitMain(const double* A, const double* b, const double* w0, double tol, int n,
                uint64_t maxIter, double* x);

// posfitMain's solver as compiled in this build; posfitMain hands its call
// to the AVX2 build's where it can, or else to this one.
void posfitSolve(const double* A, const double* b, const double* w0, double tol, int n,
                 uint64_t maxIter, double* x);

}  // namespace VELMAR_POSFIT_BUILD

#if defined(VELMAR_POSFIT_HAS_AVX2_BUILD)
// The AVX2 build's solver; only for processors that have AVX2.
namespace avx2 {
void posfitSolve(const double* A, const double* b, const double* w0, double tol, int n,
                 uint64_t maxIter, double* x);
}  // namespace avx2
#endif

}  // namespace velmar::unmix

#endif  // VELMAR_UNMIX_POSFIT_H_
