// Dense linear least squares, min |A*x - b|, by QR factorisation with
// column pivoting (LAPACK dgeqp3/dormqr, BLAS dtrsv/dtrsm).  A
// factorisation can also be turned into a solution operator that solves
// for many right-hand sides with one matrix-vector product each.
//
// Re-entrant: no static state, every buffer belongs to the call or to the
// caller's objects.  A QRFactorization is immutable once made and may be
// read from several threads at once.
#ifndef VELMAR_UNMIX_QR_SOLVER_H_
#define VELMAR_UNMIX_QR_SOLVER_H_

#include <cfloat>
#include <cstdint>
#include <vector>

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

// A*P = Q*R for an m*n column-major matrix with m, n >= 1.
struct QRFactorization {
  int64_t m = 0, n = 0;
  std::vector<double> factors;  // R above the diagonal, Householder vectors below; m*n
  std::vector<double> tau;      // min(m, n) reflector scales
  std::vector<int64_t> jpvt;    // 1-based column permutation
  int64_t rank = 0;             // leading diagonal entries of R above the rank tolerance
  int64_t lwork = 0;            // workspace length for factorising and one solve
};

// Factorises the m*n column-major matrix A (m, n >= 1).
QRFactorization factorQR(const double* A, int64_t m, int64_t n);

// The n*m column-major matrix X with X*b the least-squares solution for any
// m-vector b: X = P * [R_r^-1 * Q_r^T; 0] with r the rank, Q_r the first r
// columns of Q and R_r the leading r*r block of R.  Rows of columns at pivot
// positions from the rank on are 0, so those entries of X*b are 0.  Built
// once, it turns each further solve into one matrix-vector product.
std::vector<double> solutionOperator(const QRFactorization& qr);

// Least-squares solution of the m*n column-major system A*x = b, written to
// x[0..n-1]: the factorisation of A, u = Q^T*b, R_r^-1 on the leading r
// entries of u, and the column permutation undone.  Entries that the data
// do not determine (rank r < n, including m < n and m = 0) are 0.  n = 0
// writes nothing.
void mldivide_QR(const double* A, const double* b, int64_t m, int64_t n, double* x);

}  // namespace velmar::unmix

#endif  // VELMAR_UNMIX_QR_SOLVER_H_
