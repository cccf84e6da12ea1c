// Non-negative least squares given in normal-equation form: finds x >= 0
// minimising |E*x - y|^2 from A = E^T*E and b = E^T*y with an active-set
// method (passive set P of free indices, zero set Z held at 0, dual vector
// w = b - A*x choosing the next index to free).
//
// Functions over caller-owned buffers: no state, no threads.  posfitMain
// runs OpenBLAS single-threaded for its duration (a process-wide setting,
// restored on return), so calls must not overlap with other BLAS users
// that change it; the other functions may run on any thread.
#ifndef VELMAR_UNMIX_POSFIT_H_
#define VELMAR_UNMIX_POSFIT_H_

#include <cstdint>
#include <vector>

namespace velmar::unmix {

// Whether a set-membership flag is clear.
bool IsZero(int v);

// The indices i < n whose flag is non-zero, ascending.
std::vector<int> nonZeroIdx(const std::vector<int>& flags, int n);

// Solves the problem restricted to the passive set: with M(i, k) =
// A(p[k], p[i]) (the transpose of A on P) and r[i] = b[p[i]], solves
// M*s = r and scatters s into z (zero outside P).  Appends to `flagged`,
// in ascending order, every member of P whose value is at or below `tol`.
// `nP` is |P|, `passiveIndices` the members of P in ascending order and
// `passiveFlags` the membership flags; A is n*n column-major.
// The LU solver's status is not examined: for an exactly singular M the
// right-hand side r is used as the solution.
void updateXSolver(uint64_t nP, int n, const std::vector<int>& passiveIndices,
                   const std::vector<int>& passiveFlags, const std::vector<double>& A, double tol,
                   const std::vector<double>& b, std::vector<double>& z, std::vector<int>& flagged);

// Runs the solver on the n*n column-major matrix A and the n-vector b,
// starting from the dual vector w0 (b itself for the usual zero start),
// and writes the n abundances to x.  Inner back-tracking passes are capped
// at maxIter for the whole call; once the cap is reached x may keep entries
// at or below tol.  Buffers may alias b/w0; x must not alias A, b or w0.
void posfitMain(const double* A, const double* b, const double* w0, double tol, int n,
                uint64_t maxIter, double* x);

}  // namespace velmar::unmix

#endif  // VELMAR_UNMIX_POSFIT_H_
