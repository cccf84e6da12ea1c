// PassiveLu, posfit's kept factorisation of the passive system: extended
// one member at a time it matches LAPACK's dgesv_ and, bit for bit, its own
// factorisation from scratch, and reports each joining member's Schur
// complement; singular systems keep their right-hand side.
#include "unmix/passive_lu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "unmix/lapack.h"
#include "unmix_test_support.h"

namespace {

using velmar::unmix::PassiveLu;

// A PassiveLu over the order-n problem (A, b) with buffers of its own.
class KeptSystem {
 public:
  KeptSystem(const std::vector<double>& A, const std::vector<double>& b)
      : n_(b.size()),
        members_(n_),
        pivots_(n_),
        factors_(n_ * n_),
        inversePivots_(n_),
        forward_(n_),
        system_(A.data(), b.data(), static_cast<int>(n_),
                {members_.data(), factors_.data(), pivots_.data(), inversePivots_.data(),
                 forward_.data()}) {}

  PassiveLu& operator*() { return system_; }
  PassiveLu* operator->() { return &system_; }

  std::vector<double> solution() const {
    std::vector<double> s(system_.order());
    system_.solve(s.data());
    return s;
  }

  // The members' system factored anew (every member kept).
  void refactor() { system_.keepFlagged(std::vector<int>(n_, 1).data()); }

 private:
  size_t n_;
  std::vector<int> members_, pivots_;
  std::vector<double> factors_, inversePivots_, forward_;
  PassiveLu system_;
};

// dgesv_ on the members' system M(i, j) = A(q[j], q[i]), r[i] = b[q[i]]:
// its status and its solution (r untouched when singular).
std::pair<int64_t, std::vector<double>> solveWithLapack(const std::vector<double>& A,
                                                        const std::vector<double>& b,
                                                        const std::vector<int>& q) {
  const size_t n = b.size();
  const int64_t order = static_cast<int64_t>(q.size());
  std::vector<double> M(q.size() * q.size());
  std::vector<double> r(q.size());
  for (size_t i = 0; i < q.size(); ++i) {
    r[i] = b[q[i]];
    for (size_t j = 0; j < q.size(); ++j) M[i + j * q.size()] = A[q[j] + q[i] * n];
  }
  std::vector<int64_t> pivots(q.size());
  const int64_t rightHandSides = 1;
  int64_t info = 0;
  dgesv_(&order, &rightHandSides, M.data(), &order, pivots.data(), r.data(), &order, &info);
  return {info, r};
}

// Members join in a random order; after each, the solution matches dgesv_
// up to rounding and the system factored anew bit for bit.  General
// matrices make the new row win pivots (refactoring then), normal
// equations like posfit's mostly extend the factors.
TEST(PassiveLu, ExtendedSystemsMatchLapackAndRefactoring) {
  std::mt19937_64 rng(20261212);
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(trial);
    const size_t n = 1 + trial % 30;
    std::vector<double> A = unmix_test::randomMatrix(rng, n, n);
    if (trial % 2 == 1) {
      const std::vector<double> E = unmix_test::randomMatrix(rng, 2 * n, n, 0.0, 1.0);
      A = unmix_test::crossProduct(E, E, 2 * n, n, n);
    }
    const std::vector<double> b = unmix_test::randomMatrix(rng, n, 1);
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    KeptSystem extended(A, b);
    for (size_t k = 0; k < n; ++k) {
      // The joining member's Schur complement, A(t, t) - r'M^-1 c on the
      // members before it, is what add returns (by either way of factoring);
      // removeLast gives back the system before, bit for bit.
      const int t = order[k];
      const std::vector<double> before = extended.solution();
      double complement = A[t + t * n], size = std::fabs(complement);
      if (k > 0) {
        std::vector<double> M(k * k), c(k), v;
        for (size_t i = 0; i < k; ++i) {
          c[i] = A[t + order[i] * n];
          for (size_t j = 0; j < k; ++j) M[i + j * k] = A[order[j] + order[i] * n];
        }
        ASSERT_TRUE(unmix_test::solveDense(M, c, k, v));
        for (size_t i = 0; i < k; ++i) {
          complement -= A[order[i] + t * n] * v[i];
          size += std::fabs(A[order[i] + t * n] * v[i]);
        }
      }
      EXPECT_NEAR(extended->add(t), complement, 1e-9 * size) << k;
      extended->removeLast();
      const std::vector<double> after = extended.solution();
      ASSERT_EQ(after.size(), before.size()) << k;
      ASSERT_TRUE(before.empty() ||
                  std::memcmp(after.data(), before.data(), before.size() * sizeof(double)) == 0)
          << k;
      extended->add(t);
      const std::vector<int> q(order.begin(), order.begin() + k + 1);
      ASSERT_EQ(std::vector<int>(extended->members(), extended->members() + k + 1), q);
      const std::vector<double> s = extended.solution();

      const auto [info, expected] = solveWithLapack(A, b, q);
      ASSERT_EQ(info, 0);
      double largest = 0.0;
      for (double value : expected) largest = std::max(largest, std::fabs(value));
      for (size_t i = 0; i <= k; ++i) EXPECT_NEAR(s[i], expected[i], 1e-11 * largest) << k;

      KeptSystem fresh(A, b);
      for (int member : q) fresh->add(member);
      fresh.refactor();
      ASSERT_EQ(std::memcmp(fresh.solution().data(), s.data(), s.size() * sizeof(double)), 0) << k;
    }
  }
}

// An exactly zero pivot, met while factoring anew or at the last step of an
// extension, leaves the right-hand side as the solution, as dgesv_ leaves
// it; a member joining later gives a regular system again.
TEST(PassiveLu, SingularSystemsKeepTheirRightHandSide) {
  struct SingularCase {
    const char* name;
    std::vector<double> A;  // column-major, symmetric
    std::vector<double> b;
    std::vector<int> singularMembers;  // joining in this order
    int regularizingMember;            // makes the system regular, or -1
  };
  const SingularCase cases[] = {
      {"ZeroOfOrderOne", {0, 1, 1, 2}, {3, 1}, {0}, 1},
      {"ProportionalRows", {1, 2, 0, 2, 4, 0, 0, 0, 1}, {1, -2, 4}, {1, 0}, -1},
      {"ZeroRowAndColumn", {2, 0, 1, 0, 0, 0, 1, 0, 3}, {1, 2, 3}, {2, 0, 1}, -1},
      {"EqualRowsBesideOthers",
       {4, 2, 2, 0, 2, 2, 2, 0, 2, 2, 2, 0, 0, 0, 0, 8}, {1, 2, 2, 3}, {3, 0, 1, 2}, -1},
  };
  for (const SingularCase& singular : cases) {
    SCOPED_TRACE(singular.name);
    KeptSystem system(singular.A, singular.b);
    for (int member : singular.singularMembers) system->add(member);
    std::vector<double> r;
    for (int member : singular.singularMembers) r.push_back(singular.b[member]);
    EXPECT_GT(solveWithLapack(singular.A, singular.b, singular.singularMembers).first, 0);
    EXPECT_EQ(system.solution(), r);
    system.refactor();
    EXPECT_EQ(system.solution(), r);
    if (singular.regularizingMember < 0) continue;
    system->add(singular.regularizingMember);
    std::vector<int> q = singular.singularMembers;
    q.push_back(singular.regularizingMember);
    const auto [info, expected] = solveWithLapack(singular.A, singular.b, q);
    ASSERT_EQ(info, 0);
    const std::vector<double> s = system.solution();
    for (size_t i = 0; i < q.size(); ++i) EXPECT_NEAR(s[i], expected[i], 1e-14) << i;
  }
}

// keepFlagged keeps the flagged members in the order they joined and
// factors their system anew; with none kept the system is empty.
TEST(PassiveLu, KeepFlaggedKeepsJoiningOrder) {
  std::mt19937_64 rng(7);
  const std::vector<double> E = unmix_test::randomMatrix(rng, 8, 4, 0.0, 1.0);
  const std::vector<double> A = unmix_test::crossProduct(E, E, 8, 4, 4);
  const std::vector<double> b = unmix_test::randomMatrix(rng, 4, 1);
  KeptSystem system(A, b);
  for (int member : {3, 0, 2, 1}) system->add(member);
  const int flags[] = {1, 0, 3, 4};
  system->keepFlagged(flags);
  ASSERT_EQ(system->order(), 3);
  EXPECT_EQ(std::vector<int>(system->members(), system->members() + 3),
            (std::vector<int>{3, 0, 2}));
  const auto [info, expected] = solveWithLapack(A, b, {3, 0, 2});
  ASSERT_EQ(info, 0);
  const std::vector<double> s = system.solution();
  for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(s[i], expected[i], 1e-12) << i;

  const int none[] = {0, 0, 0, 0};
  system->keepFlagged(none);
  EXPECT_EQ(system->order(), 0);
  EXPECT_TRUE(system.solution().empty());
}

}  // namespace
