// Dense linear least squares, min |A*x - b| for one right-hand side, by QR
// factorisation with column pivoting (LAPACK dgeqp3/dormqr, BLAS dtrsv).
//
// Re-entrant: no static state, every buffer belongs to the call.  Called
// from many threads at once by the fully constrained solver.
#ifndef VELMAR_UNMIX_QR_SOLVER_H_
#define VELMAR_UNMIX_QR_SOLVER_H_

#include <cfloat>
#include <cstdint>

namespace velmar::unmix {

// The constant q of the rank test: diagonal entries of R at or below
// min(sqrt(q), max(m, n)*q) * |R(0,0)| end the numerical rank.  With
// q = machine epsilon this is the usual max(m, n)*eps*|R(0,0)| test.
constexpr double kRankTolerance = DBL_EPSILON;

// Workspace length (doubles) for the pivoted QR factorisation of an m*n
// matrix: LAPACK's optimum, at least its minimum 3n+1.
int64_t workspaceQueryQRFactor(int64_t m, int64_t n);

// Workspace length (doubles) for applying Q^T of that factorisation to one
// right-hand side: LAPACK's optimum, at least max(1, n).
int64_t workspaceQueryQRSolve(int64_t m, int64_t n);

// Writes to x[0..n-1] the least-squares solution for the m*n column-major
// matrix A and the m-vector b.  Columns beyond the numerical rank r (in
// pivot order) are not determined by the data and get 0, which makes x the
// basic solution; in particular m < n and a zero A are handled that way.
// n = 0 writes nothing.
void mldivide_QR(const double* A, const double* b, int64_t m, int64_t n, double* x);

}  // namespace velmar::unmix

#endif  // VELMAR_UNMIX_QR_SOLVER_H_
