#include "unmix/qr_solver.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "unmix/lapack.h"

namespace velmar::unmix {
namespace {

// Workspace lengths come back from LAPACK as doubles; larger ones are capped.
constexpr double kWorkspaceCap = 2305843009213693952.0;  // 2^61

// Number of leading diagonal entries of R (m*n, leading dimension lda)
// above the rank tolerance.
int64_t numericalRank(const std::vector<double>& R, int64_t lda, int64_t m, int64_t n) {
  const int64_t diagonal = std::min(m, n);
  const double scale = std::min(std::sqrt(kRankTolerance),
                                static_cast<double>(std::max(m, n)) * kRankTolerance);
  const double threshold = scale * std::fabs(R[0]);
  for (int64_t i = 0; i < diagonal; ++i) {
    if (std::fabs(R[i + i * lda]) <= threshold) return i;
  }
  return diagonal;
}

}  // namespace

int64_t workspaceQueryQRFactor(int64_t m, int64_t n) {
  const lapack_int rows = m, columns = n, lda = std::max<int64_t>(1, m), query = -1;
  lapack_int info = 0;
  double optimum = 0.0;
  dgeqp3_(&rows, &columns, nullptr, &lda, nullptr, nullptr, &optimum, &query, &info);
  return static_cast<int64_t>(
      std::max(3.0 * static_cast<double>(n) + 1.0, std::min(optimum, kWorkspaceCap)));
}

int64_t workspaceQueryQRSolve(int64_t m, int64_t n) {
  const lapack_int rows = m, rightHandSides = 1, reflectors = std::min(m, n);
  const lapack_int lda = std::max<int64_t>(1, m), query = -1;
  lapack_int info = 0;
  double optimum = 0.0;
  dormqr_("L", "T", &rows, &rightHandSides, &reflectors, nullptr, &lda, nullptr, nullptr, &lda,
          &optimum, &query, &info, 1, 1);
  return static_cast<int64_t>(std::max(
      {1.0, static_cast<double>(n), std::min(optimum, kWorkspaceCap)}));
}

void mldivide_QR(const double* A, const double* b, int64_t m, int64_t n, double* x) {
  if (n <= 0) return;
  std::vector<double> solution(static_cast<size_t>(n), 0.0);
  const int64_t reflectors = std::min(m, n);
  if (reflectors > 0) {
    const size_t rows = static_cast<size_t>(m);
    std::vector<double> factors(A, A + rows * static_cast<size_t>(n));
    std::vector<double> tau(static_cast<size_t>(reflectors));
    const lapack_int lwork = std::max(workspaceQueryQRSolve(m, n), workspaceQueryQRFactor(m, n));
    std::vector<double> work(static_cast<size_t>(lwork));
    const lapack_int lda = std::max<int64_t>(1, m);
    std::vector<lapack_int> jpvt(static_cast<size_t>(n), 0);  // every column free to move
    lapack_int info = 0;
    dgeqp3_(&m, &n, factors.data(), &lda, jpvt.data(), tau.data(), work.data(), &lwork, &info);

    const lapack_int rank = numericalRank(factors, lda, m, n);
    std::vector<double> u(b, b + rows);
    const lapack_int rightHandSides = 1, increment = 1;
    dormqr_("L", "T", &m, &rightHandSides, &reflectors, factors.data(), &lda, tau.data(),
            u.data(), &lda, work.data(), &lwork, &info, 1, 1);
    if (rank > 0) {
      dtrsv_("U", "N", "N", &rank, factors.data(), &lda, u.data(), &increment, 1, 1, 1);
    }
    // Undo the column permutation; undetermined columns keep their 0.
    for (int64_t i = 0; i < rank; ++i) solution[static_cast<size_t>(jpvt[i] - 1)] = u[i];
  }
  std::copy(solution.begin(), solution.end(), x);
}

}  // namespace velmar::unmix
