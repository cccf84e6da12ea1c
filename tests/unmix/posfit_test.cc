// posfit: edge cases of the active-set solver and the optimality (KKT)
// conditions on random problems, singular problems against the optimum
// found by enumerating supports, on the core and through the module;
// indefinite systems reported by the core.
#include "unmix/posfit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "unmix/passive_lu.h"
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

// The core, given a NaN tol, finds no comparison true and returns zeros
// (the module refuses such a tol: see entry_test.cc).
TEST(PosfitCore, NanTolMakesEveryComparisonFalse) {
  const double A[] = {1, 0, 0, 1}, b[] = {1.0, 2.0};
  double x[2] = {7, 7};
  EXPECT_EQ(velmar::unmix::posfitMain(A, b, b, kNaN, 2, 8, x), velmar::unmix::PosfitStatus::kSolved);
  EXPECT_EQ(std::vector<double>(x, x + 2), (std::vector<double>{0.0, 0.0}));
}

// The core solves with a NaN as the arithmetic goes: A(1, 1) is NaN and
// x1 = 0, so A*x is NaN in row 1 (NaN * 0) and index 1, with no dual above
// tol, never enters.  Asked to, it refuses A (and a b) holding one instead,
// leaving x as it was; the module asks (see entry_test.cc).
TEST(PosfitCore, NonFiniteValuesAreSolvedThroughOrRefused) {
  using velmar::unmix::NonFiniteInput;
  using velmar::unmix::PosfitStatus;
  const double A[] = {1, 0, 0, kNaN}, b[] = {5.0, 1.0};
  double x[2] = {7, 7};
  EXPECT_EQ(velmar::unmix::posfitMain(A, b, b, 1e-9, 2, 8, x), PosfitStatus::kSolved);
  EXPECT_EQ(std::vector<double>(x, x + 2), (std::vector<double>{5.0, 0.0}));
  const double finiteA[] = {1, 0, 0, 1}, infiniteB[] = {5.0, -HUGE_VAL};
  for (const auto& [a, rightSide] : {std::pair{A, b}, std::pair{finiteA, infiniteB}}) {
    x[0] = x[1] = 7;
    EXPECT_EQ(velmar::unmix::posfitMain(a, rightSide, rightSide, 1e-9, 2, 8, x,
                                        NonFiniteInput::kRefuse),
              PosfitStatus::kNonFinite);
    EXPECT_EQ(std::vector<double>(x, x + 2), (std::vector<double>{7.0, 7.0}));
  }
}

// Normal equations A = E^T*E, b = E^T*y for E (rows*n) and y (rows).
Problem normalEquations(const std::vector<double>& E, const std::vector<double>& y, size_t rows,
                        size_t n, double tol) {
  return {n, unmix_test::crossProduct(E, E, rows, n, n), {n, 1},
          unmix_test::crossProduct(E, y, rows, n, 1), tol};
}

// Checks the optimality conditions of non-negative least squares on x:
// x >= 0, the dual b - A*x is at most tol (plus the 0.00001 resolution of
// the dual update) where x = 0, and vanishes where x > 0.  Returns the
// number of indices held at zero.
int expectOptimal(const Problem& problem, const std::vector<double>& x) {
  const size_t n = problem.n;
  int heldAtZero = 0;
  for (size_t j = 0; j < n; ++j) {
    double dual = problem.b[j];
    for (size_t k = 0; k < n; ++k) dual -= problem.A[j + k * n] * x[k];
    EXPECT_GE(x[j], 0.0) << j;
    if (x[j] == 0.0) {
      EXPECT_LE(dual, problem.tol + 1e-5) << j;
      ++heldAtZero;
    } else {
      EXPECT_NEAR(dual, 0.0, 1e-9) << j;
    }
  }
  return heldAtZero;
}

// On random well-conditioned problems the result meets the optimality
// conditions.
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
    const Problem problem = normalEquations(E, y, rows, n, tol);
    withActiveConstraint += expectOptimal(problem, solve(problem));
  }
  EXPECT_GT(withActiveConstraint, 20);  // the constraints were exercised
}

// Larger problems, whose working state no longer fits the solver's stack
// buffer, with large passive systems: spectra mixed from mostly positive
// abundances keep most indices passive.
TEST_P(PosfitTest, LargerProblemsMeetOptimalityConditions) {
  std::mt19937_64 rng(20240612);
  size_t largestPassiveSet = 0;
  for (size_t n : {23, 24, 25, 26, 33, 40}) {
    SCOPED_TRACE(n);
    const size_t rows = 3 * n;
    const std::vector<double> E = unmix_test::randomMatrix(rng, rows, n, 0.0, 1.0);
    const std::vector<double> abundances = unmix_test::randomMatrix(rng, n, 1, -0.1, 1.0);
    std::vector<double> y = unmix_test::randomMatrix(rng, rows, 1, -0.01, 0.01);
    for (size_t k = 0; k < n; ++k) {
      for (size_t r = 0; r < rows; ++r) y[r] += E[r + k * rows] * abundances[k];
    }
    const Problem problem = normalEquations(E, y, rows, n, 1e-10);
    const int heldAtZero = expectOptimal(problem, solve(problem));
    largestPassiveSet = std::max(largestPassiveSet, n - heldAtZero);
  }
  EXPECT_GT(largestPassiveSet, static_cast<size_t>(velmar::unmix::kLargestStackOrder));
}

// 1/2 |E*x - y|^2 - 1/2 |y|^2 (= 1/2 x'Ax - b'x), evaluated from E and y.
double objective(const std::vector<double>& E, const std::vector<double>& y, size_t rows, size_t n,
                 const std::vector<double>& x) {
  double value = 0.0;
  for (size_t r = 0; r < rows; ++r) {
    double fitted = 0.0;
    for (size_t k = 0; k < n; ++k) fitted += E[r + k * rows] * x[k];
    value += 0.5 * fitted * fitted - fitted * y[r];
  }
  return value;
}

// The least objective over x >= 0, by enumeration of supports: on each,
// the normal equations of its columns; feasible solutions are candidates.
// Some support of independent columns reaches the optimum, so singular
// supports may be skipped.
double optimalObjective(const std::vector<double>& E, const std::vector<double>& y, size_t rows,
                        size_t n) {
  const std::vector<double> A = unmix_test::crossProduct(E, E, rows, n, n);
  const std::vector<double> b = unmix_test::crossProduct(E, y, rows, n, 1);
  double best = 0.0;  // x = 0
  for (unsigned subset = 1; subset < (1u << n); ++subset) {
    std::vector<size_t> members;
    for (size_t i = 0; i < n; ++i) {
      if (subset & (1u << i)) members.push_back(i);
    }
    const size_t k = members.size();
    std::vector<double> M(k * k), rhs(k), solution;
    for (size_t i = 0; i < k; ++i) {
      rhs[i] = b[members[i]];
      for (size_t j = 0; j < k; ++j) M[i + j * k] = A[members[i] + members[j] * n];
    }
    if (!unmix_test::solveDense(M, rhs, k, solution)) continue;
    if (*std::min_element(solution.begin(), solution.end()) < 0.0) continue;
    std::vector<double> x(n, 0.0);
    for (size_t i = 0; i < k; ++i) x[members[i]] = solution[i];
    best = std::min(best, objective(E, y, rows, n, x));
  }
  return best;
}

struct SingularCase {
  const char* name;
  size_t rows, n;
  std::vector<double> E, y;  // y: rows values
  double tol;
};

// E whose column `copy` repeats column `source`.
std::vector<double> withDuplicate(std::vector<double> E, size_t rows, size_t source, size_t copy) {
  std::copy(E.begin() + source * rows, E.begin() + (source + 1) * rows, E.begin() + copy * rows);
  return E;
}

std::vector<SingularCase> singularCases() {
  std::mt19937_64 rng(20261213);
  std::vector<SingularCase> cases;
  // A = 19.330653719373245 * ones(2, 2), b = 7.082744194824128 * ones(2, 1):
  // E = [e e] with |e|^2 = A(0, 0) and y = e * b(0) / A(0, 0).
  const double a = 19.330653719373245, bValue = 7.082744194824128;
  cases.push_back({"EqualColumnsOfOnes", 1, 2, {std::sqrt(a), std::sqrt(a)},
                   {bValue / std::sqrt(a)}, 1e-9});
  for (int trial = 0; trial < 150; ++trial) {
    const size_t n = 2 + trial % 6;
    const bool duplicate = trial % 2 == 0;
    const size_t rows = duplicate ? n + 2 : 1 + trial % n;  // or fewer bands than endmembers
    std::vector<double> E = trial % 3 == 0 ? unmix_test::randomMatrix(rng, rows, n, -1.0, 1.0)
                                           : unmix_test::randomMatrix(rng, rows, n, 0.0, 1.0);
    if (duplicate) E = withDuplicate(E, rows, trial % n, (trial + 1) % n);
    if (trial % 5 == 0) E = withDuplicate(E, rows, (trial + 2) % n, (trial + 3) % n);
    const std::vector<double> y = unmix_test::randomMatrix(rng, rows, 1, -0.5, 1.5);
    cases.push_back({duplicate ? "DuplicatedColumns" : "FewerBandsThanEndmembers", rows, n, E, y,
                     trial % 4 == 0 ? 0.0 : 1e-9});
  }
  return cases;
}

// Singular problems (duplicated endmembers, fewer bands than endmembers),
// the first the exact reproducer: never a negative entry, and an objective
// no worse than the optimum by more than 1e-9 * 1/2 y'y.
TEST_P(PosfitTest, SingularProblemsReachTheOptimum) {
  int index = 0;
  for (const SingularCase& c : singularCases()) {
    SCOPED_TRACE(::testing::Message() << c.name << " #" << index++);
    const std::vector<double> x = solve(normalEquations(c.E, c.y, c.rows, c.n, c.tol));
    for (size_t i = 0; i < c.n; ++i) EXPECT_GE(x[i], 0.0) << i;
    double halfYy = 0.0;
    for (double v : c.y) halfYy += 0.5 * v * v;
    EXPECT_LE(objective(c.E, c.y, c.rows, c.n, x),
              optimalObjective(c.E, c.y, c.rows, c.n) + 1e-9 * halfYy);
  }
}

TEST_P(PosfitTest, EqualColumnsReproducerGivesOneFreeMember) {
  const double a = 19.330653719373245, bValue = 7.082744194824128;
  const std::vector<double> x = solve({2, {a, a, a, a}, {2, 1}, {bValue, bValue}, 1e-9});
  EXPECT_NEAR(x[0], bValue / a, 1e-12);  // 0.3664
  EXPECT_EQ(x[1], 0.0);
}

// With tol = 0 nothing is ever "at or below tol" but exact zeros: the member
// limiting each back-tracking step must still leave, so results are
// non-negative and optimal.
TEST_P(PosfitTest, ZeroTolMeetsOptimalityConditions) {
  std::mt19937_64 rng(20261214);
  int withActiveConstraint = 0;
  for (int trial = 0; trial < 60; ++trial) {
    SCOPED_TRACE(trial);
    const size_t n = 2 + trial % 10, rows = 2 * n + 3;
    const std::vector<double> E = unmix_test::randomMatrix(rng, rows, n, 0.0, 1.0);
    const std::vector<double> y = unmix_test::randomMatrix(rng, rows, 1, -1.0, 2.0);
    const Problem problem = normalEquations(E, y, rows, n, 0.0);
    withActiveConstraint += expectOptimal(problem, solve(problem));
  }
  EXPECT_GT(withActiveConstraint, 20);
}

INSTANTIATE_TEST_SUITE_P(Paths, PosfitTest, ::testing::Values(Path::kCore, Path::kModule),
                         unmix_test::pathName);

// A symmetric A that is not positive semidefinite on the members the solver
// frees has no minimum there: the core reports it (the module raises
// posfit:indefinite, see entry_test.cc).  A non-symmetric A keeps being
// solved with its transposed sub-matrix.
TEST(PosfitCore, IndefiniteSymmetricSystemsAreReported) {
  struct Case {
    const char* name;
    std::vector<double> A, b;
    velmar::unmix::PosfitStatus expected;
  };
  using velmar::unmix::PosfitStatus;
  const Case cases[] = {
      {"NegativeDiagonalEntry", {2, 0, 0, -1}, {1, 1}, PosfitStatus::kIndefinite},
      {"NegativeFirstEntry", {-1, 0, 0, 2}, {1, 0.5}, PosfitStatus::kIndefinite},
      {"IndefiniteTwoByTwo", {1, -2, -2, 1}, {1, 1}, PosfitStatus::kIndefinite},
      {"NonSymmetricWithNegativeComplement", {1, -2, -3, 1}, {1, 1}, PosfitStatus::kSolved},
      {"SemidefiniteZeroColumn", {1, 0, 0, 0}, {1, 0}, PosfitStatus::kSolved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> x(2, 7.0);
    EXPECT_EQ(velmar::unmix::posfitMain(c.A.data(), c.b.data(), c.b.data(), 1e-9, 2, 8, x.data()),
              c.expected);
    if (c.expected == PosfitStatus::kSolved) {
      EXPECT_GE(x[0], 0.0);
      EXPECT_GE(x[1], 0.0);
    }
  }
}

#if defined(VELMAR_POSFIT_HAS_AVX2_BUILD)
// The portable and the AVX2 builds of the solver give the same bits, on
// random problems of every size the solver meets (stack and heap
// workspace, in-line and LAPACK passive solves) with non-symmetric A,
// non-finite entries, and a tol that makes indices cycle.
TEST(PosfitBuilds, PortableAndAvx2BuildsAgreeBitForBit) {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "this processor has no AVX2";
  std::mt19937_64 rng(20261212);
  const double kInf = std::numeric_limits<double>::infinity();
  for (int trial = 0; trial < 3000; ++trial) {
    SCOPED_TRACE(trial);
    const size_t n = 1 + trial % 40;
    const size_t rows = n + trial % 7;
    const std::vector<double> E = unmix_test::randomMatrix(rng, rows, n, 0.0, 1.0);
    const std::vector<double> y = unmix_test::randomMatrix(rng, rows, 1, -0.5, 1.5);
    Problem problem = normalEquations(E, y, rows, n, trial % 5 == 0 ? 1e-3 : 1e-10);
    if (trial % 3 == 0) {
      for (double& entry : problem.A) entry += 0.01 * (entry - 0.5);
    }
    if (trial % 11 == 0) problem.b[trial % n] = trial % 2 ? kNaN : kInf;
    if (trial % 13 == 0) problem.A[trial % (n * n)] = trial % 2 ? kNaN : -kInf;
    const int order = static_cast<int>(n);
    std::vector<double> portable(n), avx2(n);
    velmar::unmix::portable::posfitSolve(problem.A.data(), problem.b.data(), problem.b.data(),
                                         problem.tol, order, 4 * n, portable.data());
    velmar::unmix::avx2::posfitSolve(problem.A.data(), problem.b.data(), problem.b.data(),
                                     problem.tol, order, 4 * n, avx2.data());
    ASSERT_EQ(std::memcmp(portable.data(), avx2.data(), n * sizeof(double)), 0);
  }
}
#endif

// The dual update's rounding matches std::round bit for bit: halfway cases
// away from zero, the sign of a zero result, values already integral.
TEST(PosfitHelpers, RoundHalfAwayFromZeroMatchesStdRound) {
  const double kInf = std::numeric_limits<double>::infinity();
  const double values[] = {0.0,  -0.0, 0.3,  -0.3, 0.5,  -0.5, 0.7,  -0.7, 1.5,  2.5,
                           -2.5, 0.49999999999999994,       -0.49999999999999994,
                           12.5, 4503599627370495.5,        -4503599627370495.5,
                           4503599627370496.0,              9007199254740993.0,
                           1e300, -1e300, std::numeric_limits<double>::denorm_min(),
                           -std::numeric_limits<double>::min(), kInf, -kInf};
  for (double v : values) {
    SCOPED_TRACE(v);
    const double expected = std::round(v);
    const double actual = velmar::unmix::roundHalfAwayFromZero(v);
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(std::signbit(actual), std::signbit(expected));
  }
  EXPECT_TRUE(std::isnan(velmar::unmix::roundHalfAwayFromZero(kNaN)));
}

// updateXSolver scatters the kept system's solution into z (zero outside
// P) and lists, ascending, the members at or below tol; on an exactly
// singular passive system the right-hand side is the solution.
TEST(PosfitHelpers, UpdateXSolverScattersSolutionAndFlagsInOrder) {
  const double A[] = {1, 2, 5, 2, 4, 6, 5, 6, 7};  // A(0:1, 0:1) = [1 2; 2 4]
  const double b[] = {1.0, -2.0, 9.0};
  const int passive[] = {0, 1};
  int members[3], pivots[3];
  double factors[9], inversePivots[3], forward[3], solution[3];
  velmar::unmix::PassiveLu system(A, b, 3, {members, factors, pivots, inversePivots, forward});
  system.add(1);  // members join in the order 1, 0
  system.add(0);
  double z[3] = {7, 7, 7};
  int flagged[3] = {};
  ASSERT_EQ(velmar::unmix::updateXSolver(2, 3, passive, system, 0.0, solution, z, flagged), 1);
  EXPECT_EQ(std::vector<double>(z, z + 3), (std::vector<double>{1.0, -2.0, 0.0}));
  EXPECT_EQ(flagged[0], 1);
}

// nonZeroIdx lists set members in ascending order and ignores flags past n.
TEST(PosfitHelpers, NonZeroIdxListsMembersInOrder) {
  const int flags[] = {0, 2, 0, 4, 5};
  int indices[5] = {-1, -1, -1, -1, -1};
  ASSERT_EQ(velmar::unmix::nonZeroIdx(flags, 4, indices), 2);
  EXPECT_EQ(std::vector<int>(indices, indices + 3), (std::vector<int>{1, 3, -1}));
  EXPECT_EQ(velmar::unmix::nonZeroIdx(flags, 0, indices), 0);
}

}  // namespace
