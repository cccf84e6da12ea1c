#include "unmix/posfit.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <numeric>

#include "unmix/blas_threads.h"
#include "unmix/lapack.h"

namespace velmar::unmix {
namespace {

// A*x enters the dual vector rounded to this many steps per unit.
constexpr double kDualResolution = 100000.0;

// Number of set members recorded in a flag array.
int memberCount(const std::vector<int>& flags) {
  return static_cast<int>(
      std::count_if(flags.begin(), flags.end(), [](int flag) { return !IsZero(flag); }));
}

// Number of members i of the set with value[i] > tol.
int countAbove(const std::vector<int>& flags, const std::vector<double>& value, double tol) {
  int count = 0;
  for (size_t i = 0; i < flags.size(); ++i) {
    if (!IsZero(flags[i]) && value[i] > tol) ++count;
  }
  return count;
}

// The member of the zero set with the largest dual value; the lowest index
// wins ties.  The set must not be empty.
int enteringIndex(const std::vector<int>& zeroFlags, const std::vector<double>& w) {
  int best = -1;
  for (int i = 0; i < static_cast<int>(zeroFlags.size()); ++i) {
    if (IsZero(zeroFlags[i])) continue;
    if (best < 0 || w[i] > w[best]) best = i;
  }
  return best;
}

}  // namespace

bool IsZero(int v) { return v == 0; }

std::vector<int> nonZeroIdx(const std::vector<int>& flags, int n) {
  std::vector<int> indices;
  for (int i = 0; i < n; ++i) {
    if (!IsZero(flags[i])) indices.push_back(i);
  }
  return indices;
}

void updateXSolver(uint64_t nP, int n, const std::vector<int>& passiveIndices,
                   const std::vector<int>& passiveFlags, const std::vector<double>& A, double tol,
                   const std::vector<double>& b, std::vector<double>& z,
                   std::vector<int>& flagged) {
  const size_t order = nP;
  const size_t columns = static_cast<size_t>(n);
  std::vector<double> solution(order);
  if (order > 0) {
    std::vector<double> M(order * order);
    for (size_t k = 0; k < order; ++k) {
      for (size_t i = 0; i < order; ++i) {
        M[i + k * order] = A[passiveIndices[k] + passiveIndices[i] * columns];
      }
    }
    for (size_t i = 0; i < order; ++i) solution[i] = b[passiveIndices[i]];
    std::vector<lapack_int> pivots(order);
    const lapack_int size = static_cast<lapack_int>(order);
    const lapack_int rightHandSides = 1;
    lapack_int info = 0;
    dgesv_(&size, &rightHandSides, M.data(), &size, pivots.data(), solution.data(), &size, &info);
    // info is deliberately ignored: a singular M leaves the right-hand side in place.
  }
  size_t next = 0;
  for (int k = 0; k < n; ++k) {
    if (IsZero(passiveFlags[k])) {
      z[k] = 0.0;
      continue;
    }
    z[k] = solution[next++];
    if (z[k] <= tol) flagged.push_back(k);
  }
}

void posfitMain(const double* A, const double* b, const double* w0, double tol, int n,
                uint64_t maxIter, double* x) {
  if (n <= 0) return;
  // The passive systems are small: OpenBLAS's own threads would only add
  // synchronisation to each dgesv_ (5x slower measured at n = 20).
  const BlasThreadLimit singleThreadedBlas(1);
  const size_t size = static_cast<size_t>(n);
  const std::vector<double> a(A, A + size * size);
  const std::vector<double> rhs(b, b + size);
  std::vector<double> w(w0, w0 + size);
  std::vector<double> z(size, 0.0);
  std::vector<double> product(size);
  std::vector<int> passiveFlags(size, 0);
  std::vector<int> zeroFlags(size);
  std::iota(zeroFlags.begin(), zeroFlags.end(), 1);
  std::vector<int> flagged;
  uint64_t iter = 0;
  std::fill(x, x + size, 0.0);

  auto solvePassive = [&] {
    flagged.clear();
    updateXSolver(static_cast<uint64_t>(memberCount(passiveFlags)), n, nonZeroIdx(passiveFlags, n),
                  passiveFlags, a, tol, rhs, z, flagged);
  };

  int positiveDuals = countAbove(zeroFlags, w, tol);
  while (memberCount(zeroFlags) > 0 && positiveDuals > 0) {
    const int t = enteringIndex(zeroFlags, w);
    passiveFlags[t] = t + 1;
    zeroFlags[t] = 0;
    solvePassive();

    // Back-track towards z until no passive value is at or below tol.
    if (iter < maxIter && !flagged.empty()) {
      for (;;) {
        double alpha = DBL_MAX;
        for (int i : flagged) {
          const double ratio = x[i] / (x[i] - z[i]);
          if (ratio < alpha) alpha = ratio;  // a NaN ratio never wins
        }
        for (size_t k = 0; k < size; ++k) x[k] = (z[k] - x[k]) * alpha + x[k];
        for (int i = 0; i < n; ++i) {
          if (!IsZero(passiveFlags[i]) && std::fabs(x[i]) < tol) {
            passiveFlags[i] = 0;
            zeroFlags[i] = i + 1;
          }
        }
        solvePassive();
        ++iter;
        if (memberCount(passiveFlags) == 0) break;
        int belowTol = 0;
        for (int i = 0; i < n; ++i) {
          if (!IsZero(passiveFlags[i]) && z[i] < tol) ++belowTol;
        }
        if (belowTol == 0 || iter >= maxIter) break;
      }
    }

    std::copy(z.begin(), z.end(), x);
    // (A*x)[j] accumulated over k in ascending order from 0.0, a column at a time.
    std::fill(product.begin(), product.end(), 0.0);
    for (size_t k = 0; k < size; ++k) {
      for (size_t j = 0; j < size; ++j) product[j] += a[j + k * size] * x[k];
    }
    for (size_t j = 0; j < size; ++j) {
      // std::round rounds halfway cases away from zero.
      w[j] = rhs[j] - std::round(kDualResolution * product[j]) / kDualResolution;
    }
    positiveDuals = countAbove(zeroFlags, w, tol);
  }
}

}  // namespace velmar::unmix
