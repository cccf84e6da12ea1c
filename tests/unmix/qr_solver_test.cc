// The pivoted-QR least-squares solver on small systems with known answers
// and on random tall systems checked against the normal equations.
#include "unmix/qr_solver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <random>
#include <vector>

#include "unmix_test_support.h"

namespace {

using velmar::unmix::mldivide_QR;

struct QrCase {
  const char* name;
  int64_t m, n;
  std::vector<double> A;  // column-major m*n
  std::vector<double> b;
  std::vector<double> expected;
};

const QrCase kCases[] = {
    {"Square", 2, 2, {2, 1, 1, 3}, {3, 5}, {0.8, 1.4}},
    {"TallConsistent", 3, 2, {1, 0, 1, 0, 1, 1}, {1, 2, 3}, {1, 2}},
    // Least squares: (A^T A) x = A^T b gives x = (1/3, 1/3).
    {"TallLeastSquares", 3, 2, {1, 0, 1, 0, 1, 1}, {1, 1, 0}, {1.0 / 3, 1.0 / 3}},
    // The largest column is last, so pivoting moves it to the front; x must
    // still come back in A's column order.
    {"PivotOrderRestored", 3, 3, {1, 0, 0, 0, 2, 0, 5, 0, 30}, {16, 4, 90}, {1, 2, 3}},
    // Column 1 = 2 * column 0: rank 1.  The pivot picks column 1; column 0
    // is undetermined and gets exactly 0.
    {"RankDeficient", 3, 2, {1, 1, 0, 2, 2, 0}, {2, 2, 0}, {0, 1}},
    {"ZeroMatrix", 3, 2, {0, 0, 0, 0, 0, 0}, {1, 2, 3}, {0, 0}},
    // Fewer rows than columns: the basic solution on the pivot column.
    {"Wide", 1, 2, {1, 3}, {6}, {0, 2}},
};

TEST(QrSolver, KnownSystems) {
  for (const QrCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<double> x(static_cast<size_t>(c.n), -99.0);
    mldivide_QR(c.A.data(), c.b.data(), c.m, c.n, x.data());
    for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], c.expected[i], 1e-13) << i;
  }
}

TEST(QrSolver, UndeterminedEntriesAreExactlyZero) {
  const QrCase& c = kCases[4];
  std::vector<double> x(2, -99.0);
  mldivide_QR(c.A.data(), c.b.data(), c.m, c.n, x.data());
  EXPECT_EQ(x[0], 0.0);
}

TEST(QrSolver, NoColumnsWritesNothing) {
  const double A[] = {1.0, 2.0};
  const double b[] = {1.0, 2.0};
  double x = 42.0;
  mldivide_QR(A, b, 2, 0, &x);
  EXPECT_EQ(x, 42.0);
}

// Random tall full-rank systems: the residual is orthogonal to A's columns.
TEST(QrSolver, RandomTallSystemsSatisfyNormalEquations) {
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 30; ++trial) {
    SCOPED_TRACE(trial);
    const size_t n = 1 + trial % 8;
    const size_t m = n + trial % 5;
    const std::vector<double> A = unmix_test::randomMatrix(rng, m, n);
    const std::vector<double> b = unmix_test::randomMatrix(rng, m, 1);
    std::vector<double> x(n);
    mldivide_QR(A.data(), b.data(), static_cast<int64_t>(m), static_cast<int64_t>(n), x.data());
    std::vector<double> residual = b;
    for (size_t c = 0; c < n; ++c) {
      for (size_t r = 0; r < m; ++r) residual[r] -= A[r + c * m] * x[c];
    }
    const std::vector<double> gradient = unmix_test::crossProduct(A, residual, m, n, 1);
    for (size_t c = 0; c < n; ++c) EXPECT_NEAR(gradient[c], 0.0, 1e-12) << c;
  }
}

// The solution operator reproduces the direct solve, including the exact
// zeros of undetermined columns.
TEST(QrSolver, SolutionOperatorMatchesDirectSolve) {
  std::mt19937_64 rng(8);
  std::vector<QrCase> systems(std::begin(kCases), std::end(kCases));
  for (int trial = 0; trial < 10; ++trial) {
    const int64_t n = 1 + trial % 6, m = n + trial % 3;
    systems.push_back({"Random",
                       m,
                       n,
                       unmix_test::randomMatrix(rng, static_cast<size_t>(m * n), 1),
                       unmix_test::randomMatrix(rng, static_cast<size_t>(m), 1),
                       {}});
  }
  for (const QrCase& c : systems) {
    SCOPED_TRACE(c.name);
    std::vector<double> direct(static_cast<size_t>(c.n));
    mldivide_QR(c.A.data(), c.b.data(), c.m, c.n, direct.data());
    const std::vector<double> X =
        velmar::unmix::solutionOperator(velmar::unmix::factorQR(c.A.data(), c.m, c.n));
    for (int64_t i = 0; i < c.n; ++i) {
      double value = 0.0;
      for (int64_t r = 0; r < c.m; ++r) value += X[i + r * c.n] * c.b[r];
      if (direct[i] == 0.0) {
        EXPECT_EQ(value, 0.0) << i;
      } else {
        EXPECT_NEAR(value, direct[i], 1e-12 * (1.0 + std::fabs(direct[i]))) << i;
      }
    }
  }
}

}  // namespace
