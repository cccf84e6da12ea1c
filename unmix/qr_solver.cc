/*
 * Solves least-squares systems A*x = b, with A an m*n column-major matrix, through LAPACK's
 * column-pivoted QR factorisation. factorQR copies A, factors it with dgeqp3 and sets a numerical
 * rank from R's diagonal. Its lwork covers both the factorisation and the later product with Q^T,
 * so mldivide_QR reuses it. mldivide_QR applies Q^T to b, solves the leading rank-by-rank triangle
 * and scatters the result through the pivots, leaving the other entries 0. solutionOperator builds
 * the n*m matrix of those same steps, so multiplying it by b gives that basic solution up to
 * rounding.
 */
#include "unmix/qr_solver.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "unmix/lapack.h"

namespace velmar::unmix {
namespace {

// Workspace lengths come back from LAPACK as doubles; larger ones are capped.
constexpr double kWorkspaceCap = 2305843009213693952.0;  // 2^61

// Number of leading diagonal entries of R above the rank tolerance.
int64_t numericalRank(const QRFactorization& qr) {
  const int64_t diagonal = std::min(qr.m, qr.n);
  const double scale = std::min(std::sqrt(kRankTolerance),
                                static_cast<double>(std::max(qr.m, qr.n)) * kRankTolerance);
  // dgeqp3's pivoting keeps |R(i,i)| from growing with i, so the threshold is relative to the
  // largest entry and the first entry at or below it ends the count; with R(0,0) = 0 the rank is
  // 0.
  const double threshold = scale * std::fabs(qr.factors[0]);
  for (int64_t i = 0; i < diagonal; ++i) {
    // R's diagonal entry i sits at i + i*m in the column-major m*n factors.
    if (std::fabs(qr.factors[static_cast<size_t>(i + i * qr.m)]) <= threshold) return i;
  }
  return diagonal;
}

}  // namespace

int64_t workspaceQueryQRFactor(int64_t m, int64_t n) {
  const lapack_int rows = m, columns = n, lda = std::max<int64_t>(1, m), query = -1;
  lapack_int info = 0;
  double optimum = 0.0;
  dgeqp3_(&rows, &columns, nullptr, &lda, nullptr, nullptr, &optimum, &query, &info);
  // Never below 3n+1, the least dgeqp3 accepts; a query answer beyond 2^61 is capped before the
  // conversion to int64_t.
  return static_cast<int64_t>(
      std::max(3.0 * static_cast<double>(n) + 1.0, std::min(optimum, kWorkspaceCap)));
}

int64_t workspaceQueryQRSolve(int64_t m, int64_t n) {
  const lapack_int rows = m, rightHandSides = 1, reflectors = std::min(m, n);
  const lapack_int lda = std::max<int64_t>(1, m), query = -1;
  lapack_int info = 0;
  double optimum = 0.0;
  // lwork = -1 only asks for the optimal size in `optimum`, so no matrices are passed.
  dormqr_("L", "T", &rows, &rightHandSides, &reflectors, nullptr, &lda, nullptr, nullptr, &lda,
          &optimum, &query, &info, 1, 1);
  return static_cast<int64_t>(
      std::max({1.0, static_cast<double>(n), std::min(optimum, kWorkspaceCap)}));
}

QRFactorization factorQR(const double* A, int64_t m, int64_t n) {
  QRFactorization qr;
  qr.m = m;
  qr.n = n;
  qr.factors.assign(A, A + static_cast<size_t>(m) * static_cast<size_t>(n));
  qr.tau.resize(static_cast<size_t>(std::min(m, n)));
  qr.jpvt.assign(static_cast<size_t>(n), 0);  // every column free to move
  // One size serves both the factorisation and mldivide_QR's later dormqr call, which reuses
  // qr.lwork.
  qr.lwork = std::max(workspaceQueryQRSolve(m, n), workspaceQueryQRFactor(m, n));
  std::vector<double> work(static_cast<size_t>(qr.lwork));
  lapack_int info = 0;
  dgeqp3_(&m, &n, qr.factors.data(), &m, qr.jpvt.data(), qr.tau.data(), work.data(), &qr.lwork,
          &info);
  qr.rank = numericalRank(qr);
  return qr;
}

std::vector<double> solutionOperator(const QRFactorization& qr) {
  const size_t m = static_cast<size_t>(qr.m), n = static_cast<size_t>(qr.n);
  const size_t rank = static_cast<size_t>(qr.rank);
  std::vector<double> X(n * m, 0.0);
  // At rank 0 no column is determined, so X stays all zero.
  if (rank == 0) return X;

  // Q_r = Q * [I_r; 0], m*r.
  std::vector<double> Qr(m * rank, 0.0);
  // Applying Q from the left to [I_r; 0] yields Q's first r columns.
  for (size_t i = 0; i < rank; ++i) Qr[i + i * m] = 1.0;
  const lapack_int columns = qr.rank, reflectors = static_cast<lapack_int>(qr.tau.size());
  lapack_int info = 0, lwork = -1;
  double optimum = 0.0;
  dormqr_("L", "N", &qr.m, &columns, &reflectors, qr.factors.data(), &qr.m, qr.tau.data(),
          Qr.data(), &qr.m, &optimum, &lwork, &info, 1, 1);
  // At least max(1, r), the least dormqr takes for r columns.
  lwork = std::max<lapack_int>(static_cast<lapack_int>(optimum), std::max<lapack_int>(1, columns));
  std::vector<double> work(static_cast<size_t>(lwork));
  dormqr_("L", "N", &qr.m, &columns, &reflectors, qr.factors.data(), &qr.m, qr.tau.data(),
          Qr.data(), &qr.m, work.data(), &lwork, &info, 1, 1);

  // R_r^-1 * Q_r^T, r*m.
  std::vector<double> pivoted(rank * m);
  for (size_t c = 0; c < m; ++c) {
    // Transposes Q_r (m*r) into an r*m block, so that dtrsm can solve R_r*Y = Q_r^T in place.
    for (size_t i = 0; i < rank; ++i) pivoted[i + c * rank] = Qr[c + i * m];
  }
  const double one = 1.0;
  dtrsm_("L", "U", "N", "N", &columns, &qr.m, &one, qr.factors.data(), &qr.m, pivoted.data(),
         &columns, 1, 1, 1, 1);

  // Row i belongs to column jpvt[i] of A.
  for (size_t i = 0; i < rank; ++i) {
    // jpvt is 1-based, so jpvt[i] = 3 puts this row in row 2 of X; rows of undetermined columns
    // stay zero.
    const size_t row = static_cast<size_t>(qr.jpvt[i] - 1);
    for (size_t c = 0; c < m; ++c) X[row + c * n] = pivoted[i + c * rank];
  }
  return X;
}

void mldivide_QR(const double* A, const double* b, int64_t m, int64_t n, double* x) {
  if (n <= 0) return;
  std::fill(x, x + n, 0.0);
  if (m <= 0) return;
  const QRFactorization qr = factorQR(A, m, n);
  std::vector<double> work(static_cast<size_t>(qr.lwork));
  std::vector<double> u(b, b + m);
  const lapack_int rightHandSides = 1, increment = 1;
  const lapack_int reflectors = static_cast<lapack_int>(qr.tau.size());
  lapack_int info = 0;
  dormqr_("L", "T", &qr.m, &rightHandSides, &reflectors, qr.factors.data(), &qr.m, qr.tau.data(),
          u.data(), &qr.m, work.data(), &qr.lwork, &info, 1, 1);
  if (qr.rank > 0) {
    // u holds Q^T*b; the solve overwrites u[0..rank-1] with the basic solution in pivoted order.
    // Example: rank 1 and jpvt = {2, 1} give x[1] = u[0], while x[0] stays 0.
    dtrsv_("U", "N", "N", &qr.rank, qr.factors.data(), &qr.m, u.data(), &increment, 1, 1, 1);
  }
  // Undo the column permutation; undetermined columns keep their 0.
  for (int64_t i = 0; i < qr.rank; ++i) x[qr.jpvt[static_cast<size_t>(i)] - 1] = u[i];
}

}  // namespace velmar::unmix
