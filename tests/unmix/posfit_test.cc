// posfit: edge cases of the active-set solver and the optimality (KKT)
// conditions on random problems, on the core and through the module.
#include "unmix/posfit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "unmix_test_support.h"

namespace {

using unmix_test::Path;
using velmar::host::ArrayPtr;

struct Problem {
  size_t n;
  std::vector<double> A;  // n*n, column-major
  std::vector<size_t> bDims;
  std::vector<double> b;
  double tol;
};

class PosfitTest : public ::testing::TestWithParam<Path> {
 protected:
  // The whole result (shape of b) for `problem`, solved on the chosen path.
  std::vector<double> solve(const Problem& problem) {
    if (GetParam() == Path::kCore) {
      std::vector<double> x = problem.b;
      const int n = static_cast<int>(problem.n);
      velmar::unmix::posfitMain(problem.A.data(), problem.b.data(), problem.b.data(), problem.tol,
                                n, 4 * n, x.data());
      return x;
    }
    static const auto module = unmix_test::loadModule("posfit");
    std::vector<ArrayPtr> inputs;
    inputs.push_back(velmar::host::makeArray<double>({problem.n, problem.n}, problem.A));
    inputs.push_back(velmar::host::makeArray<double>(problem.bDims, problem.b));
    inputs.push_back(velmar::host::makeScalar(problem.tol));
    auto results = module->call(1, velmar::host::pointers(inputs));
    EXPECT_EQ(velmar::host::dimensions(results[0].get()),
              velmar::host::dimensions(inputs[1].get()));
    return velmar::host::elements<double>(results[0].get());
  }
};

struct EdgeCase {
  const char* name;
  Problem problem;
  std::vector<double> expected;
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();

const EdgeCase kEdgeCases[] = {
    // n = 0: nothing iterates; the result is b unchanged.
    {"EmptyProblem", {0, {}, {2, 1}, {1.5, -2.0}, 0.0}, {1.5, -2.0}},
    // No dual entry above tol: the loop never runs.
    {"NoDualAboveTol", {2, {2, 1, 1, 2}, {2, 1}, {-1.0, 0.0}, 0.0}, {0.0, 0.0}},
    // A NaN tol makes every comparison false.
    {"NanTol", {2, {1, 0, 0, 1}, {2, 1}, {1.0, 2.0}, kNaN}, {0.0, 0.0}},
    // Equal duals: the lowest index enters, after which the other has none left.
    {"TieLowestIndexEnters", {2, {1, 1, 1, 1}, {2, 1}, {1.0, 1.0}, 1e-9}, {1.0, 0.0}},
    {"TieAmongLaterIndices",
     {3, {1, 0, 0, 0, 1, 1, 0, 1, 1}, {3, 1}, {0.5, 1.0, 1.0}, 1e-9},
     {0.5, 1.0, 0.0}},
    // Each index enters once and is never flagged: x = b / diag(A).
    {"DiagonalA", {3, {2, 0, 0, 0, 4, 0, 0, 0, 5}, {3, 1}, {2.0, 8.0, 1.0}, 1e-9}, {1.0, 2.0, 0.2}},
    // The unconstrained optimum (2, -2) is infeasible: x1 stays at 0.
    {"ActiveConstraint", {2, {1, 0.5, 0.5, 1}, {2, 1}, {1.0, -1.0}, 1e-9}, {1.0, 0.0}},
    // Positive but below tol: the index leaves and re-enters, one inner pass
    // per cycle, until the cap 4n; then it stays with its small value.
    {"BelowTolCyclesUntilCap", {1, {10}, {1, 1}, {0.5}, 0.1}, {0.05}},
    {"BelowTolBesideRegularIndex", {2, {10, 0, 0, 1}, {2, 1}, {0.5, 1.0}, 0.1}, {0.05, 1.0}},
    // A = [2 1; 0 1] is solved with its transpose on P: (1.5, 0.5), not (0.5, 2).
    {"TransposedSubMatrix", {2, {2, 0, 1, 1}, {2, 1}, {3.0, 2.0}, 1e-9}, {1.5, 0.5}},
    // After x = (1, 0) the product A*x = (1, 0.000125) enters the dual as
    // 12.5 steps of 0.00001 rounded away from zero: w1 = 0.000128 - 0.00013
    // < 0 ends the loop (unrounded, or rounded to even, index 1 would enter).
    {"DualRoundedAwayFromZero",
     {2, {1, 0.000125, 0.000125, 1e-5}, {2, 1}, {1.0, 0.000128}, 0.0},
     {1.0, 0.0}},
    // Elements of b past the first n are copied through; b's shape is kept.
    {"BLongerThanN", {2, {1, 0, 0, 2}, {1, 4}, {1.0, 4.0, 7.0, -8.0}, 1e-9}, {1.0, 2.0, 7.0, -8.0}},
};

TEST_P(PosfitTest, EdgeCases) {
  for (const EdgeCase& edge : kEdgeCases) {
    SCOPED_TRACE(edge.name);
    const std::vector<double> x = solve(edge.problem);
    ASSERT_EQ(x.size(), edge.expected.size());
    for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], edge.expected[i], 1e-12) << i;
  }
}

// On random well-conditioned problems the result satisfies the optimality
// conditions of non-negative least squares: x >= 0, the dual b - A*x is at
// most tol (plus the 0.00001 resolution of the dual update) where x = 0, and
// vanishes where x > 0.
TEST_P(PosfitTest, RandomProblemsMeetOptimalityConditions) {
  const double tol = 1e-10;
  std::mt19937_64 rng(20240611);
  int withActiveConstraint = 0;
  for (int trial = 0; trial < 60; ++trial) {
    SCOPED_TRACE(trial);
    const size_t n = 1 + trial % 10;
    const size_t rows = 2 * n + 3;
    // Positive, strongly correlated columns (like spectra) make indices
    // leave the passive set again, which exercises the back-tracking.
    const std::vector<double> E = unmix_test::randomMatrix(rng, rows, n, 0.0, 1.0);
    const std::vector<double> y = unmix_test::randomMatrix(rng, rows, 1, -1.0, 2.0);
    Problem problem{n,
                    unmix_test::crossProduct(E, E, rows, n, n),
                    {n, 1},
                    unmix_test::crossProduct(E, y, rows, n, 1),
                    tol};
    const std::vector<double> x = solve(problem);
    for (size_t j = 0; j < n; ++j) {
      double dual = problem.b[j];
      for (size_t k = 0; k < n; ++k) dual -= problem.A[j + k * n] * x[k];
      EXPECT_GE(x[j], 0.0) << j;
      if (x[j] == 0.0) {
        EXPECT_LE(dual, tol + 1e-5) << j;
        ++withActiveConstraint;
      } else {
        EXPECT_NEAR(dual, 0.0, 1e-9) << j;
      }
    }
  }
  EXPECT_GT(withActiveConstraint, 20);  // the constraints were exercised
}

INSTANTIATE_TEST_SUITE_P(Paths, PosfitTest, ::testing::Values(Path::kCore, Path::kModule),
                         unmix_test::pathName);

// nonZeroIdx lists set members in ascending order and ignores flags past n.
TEST(PosfitHelpers, NonZeroIdxListsMembersInOrder) {
  EXPECT_EQ(velmar::unmix::nonZeroIdx({0, 2, 0, 4, 5}, 4), (std::vector<int>{1, 3}));
  EXPECT_TRUE(velmar::unmix::nonZeroIdx({}, 0).empty());
}

}  // namespace
