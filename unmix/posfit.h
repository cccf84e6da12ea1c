// Non-negative least squares given in normal-equation form: finds x >= 0
// minimising |E*x - y|^2 from A = E^T*E and b = E^T*y with an active-set
// method (passive set P of free indices, zero set Z held at 0, dual vector
// w = b - A*x choosing the next index to free).
//
// Functions over caller-owned buffers: no state, no threads; any of them
// may run on any thread.  The passive systems are solved by PassiveLu
// (passive_lu.h), an LU factorisation kept and extended from one solve to
// the next within a call.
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

#ifndef VELMAR_POSFIT_BUILD
#define VELMAR_POSFIT_BUILD portable
#endif

namespace velmar::unmix {

// How a call ended (shared by both builds).
enum class PosfitStatus {
  kSolved,
  kIndefinite,  // A is symmetric and a passive system it met is not positive semidefinite
  kNonFinite,   // A or b holds a NaN or an infinity, refused (x untouched)
};

// What a call does with a NaN or an infinity in A or b: solve as the
// arithmetic goes (NaN duals never exceed tol, so the members they touch
// never enter and x looks like an answer), or refuse before solving, as
// the module's entry does.  Either way A is scanned once.
enum class NonFiniteInput { kSolve, kRefuse };

inline namespace VELMAR_POSFIT_BUILD {

// Problems of at most this order keep their working state on the stack;
// larger ones allocate it.
constexpr int kLargestStackOrder = 24;

class PassiveLu;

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

// The passive-set solve: solves the passive system kept by `system` (see
// PassiveLu) and scatters its solution into the n entries of z (zero
// outside P), using `solution` (room for nP values) on the way.  Writes to
// `flagged`, in ascending order, every member of P whose value is at or
// below `tol`, and returns their count.  `nP` is |P| and `passiveIndices`
// the members of P in ascending order.
int updateXSolver(uint64_t nP, int n, const int* passiveIndices, const PassiveLu& system,
                  double tol, double* solution, double* z, int* flagged);

// Runs the solver on the n*n column-major matrix A and the n-vector b,
// starting from the dual vector w0 (b itself for the usual zero start),
// and writes the n abundances to x; tol >= 0.  Back-tracking passes that
// free members whose values are at or below tol are capped at maxIter for
// the whole call: once the cap is reached x may keep positive entries at or
// below tol, but never a negative one (negative values are still
// back-tracked, and the rounds after the cap are capped at maxIter too).
// A member whose column depends on the passive ones (a singular passive
// system: duplicated columns of E, more endmembers than bands) is kept out
// of P until the next member joins; a symmetric A with an indefinite
// passive system has no minimum there, and the call returns kIndefinite
// with x unfinished.  A and b are read in place: b and w0 may alias each
// other, x must not alias A, b or w0.
PosfitStatus posfitMain(const double* A, const double* b, const double* w0, double tol, int n,
                        uint64_t maxIter, double* x,
                        NonFiniteInput nonFinite = NonFiniteInput::kSolve);

// posfitMain's solver as compiled in this build; posfitMain hands its call
// to the AVX2 build's where it can, or else to this one.
PosfitStatus posfitSolve(const double* A, const double* b, const double* w0, double tol, int n,
                         uint64_t maxIter, double* x,
                         NonFiniteInput nonFinite = NonFiniteInput::kSolve);

}  // namespace VELMAR_POSFIT_BUILD

#if defined(VELMAR_POSFIT_HAS_AVX2_BUILD)
// The AVX2 build's solver; only for processors that have AVX2.
namespace avx2 {
PosfitStatus posfitSolve(const double* A, const double* b, const double* w0, double tol, int n,
                         uint64_t maxIter, double* x,
                         NonFiniteInput nonFinite = NonFiniteInput::kSolve);
}  // namespace avx2
#endif

}  // namespace velmar::unmix

#endif  // VELMAR_UNMIX_POSFIT_H_
