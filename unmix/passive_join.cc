#include "unmix/passive_join.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <vector>

#include "unmix/passive_lu.h"

namespace velmar::unmix {
namespace {

// Rounding of a solve and a sum of k terms is bounded by about k units in
// the last place of the magnitudes involved; the factor leaves room for
// the rounding already in A (a cross product of many bands).
constexpr double kRoundoffUnits = 32.0;

// Solves the members' system of the order-n matrix `matrix` with right-hand
// side r[i] = rhs[q[i]]; empty when that system is singular.
std::vector<double> solveMembers(const double* matrix, const double* rhs, int n, const int* q,
                                 int k) {
  const size_t size = static_cast<size_t>(n);
  std::vector<int> members(size), pivots(size);
  std::vector<double> factors(size * size), inversePivots(size), forward(size);
  PassiveLu system(matrix, rhs, n,
                   {members.data(), factors.data(), pivots.data(), inversePivots.data(),
                    forward.data()});
  for (int i = 0; i < k; ++i) system.add(q[i]);
  if (system.singular()) return {};
  std::vector<double> solution(static_cast<size_t>(k));
  system.solve(solution.data());
  return solution;
}

bool isSymmetric(const double* A, size_t n) {
  for (size_t j = 0; j < n; ++j) {
    for (size_t i = j + 1; i < n; ++i) {
      if (!(A[i + j * n] == A[j + i * n])) return false;
    }
  }
  return true;
}

}  // namespace

JoinKind classifyJoin(const double* A, int n, const int* q, int k, int t) {
  const size_t size = static_cast<size_t>(n);
  const auto a = [&](int row, int column) {
    return A[static_cast<size_t>(row) + static_cast<size_t>(column) * size];
  };
  // With M the members' system, c[i] = M(i, new) = A(t, q[i]) and
  // r[i] = M(new, i) = A(q[i], t): the complement is A(t, t) - r'M^-1 c.
  // v = M^-1 c comes from the system of A with right-hand side A's row t,
  // u = M^-T r from that of A^T with A's column t.
  std::vector<double> row(size), transposed(size * size);
  for (size_t j = 0; j < size; ++j) {
    row[j] = A[static_cast<size_t>(t) + j * size];
    for (size_t i = 0; i < size; ++i) transposed[j + i * size] = A[i + j * size];
  }
  const std::vector<double> v = solveMembers(A, row.data(), n, q, k);
  const std::vector<double> u =
      solveMembers(transposed.data(), A + static_cast<size_t>(t) * size, n, q, k);
  if (k > 0 && (v.empty() || u.empty())) return JoinKind::kRegular;  // as the system gives

  // Perturbing M, c, r and A(t, t) by a relative eps (the LU's backward
  // error) moves the complement by at most eps times this.
  double complement = a(t, t);
  double magnitude = std::fabs(a(t, t));
  for (int i = 0; i < k; ++i) {
    complement -= a(q[i], t) * v[i];
    magnitude += std::fabs(a(q[i], t) * v[i]) + std::fabs(u[i] * a(t, q[i]));
    for (int j = 0; j < k; ++j) magnitude += std::fabs(u[i] * a(q[j], q[i]) * v[j]);
  }
  const double bound = kRoundoffUnits * (k + 1) * DBL_EPSILON * magnitude;
  if (complement > bound) return JoinKind::kRegular;
  if (complement >= -bound) return JoinKind::kDependent;
  return isSymmetric(A, size) ? JoinKind::kIndefinite : JoinKind::kRegular;
}

}  // namespace velmar::unmix
