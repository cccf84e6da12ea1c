#include "unmix/posfit.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <numeric>
#include <utility>

#include "unmix/passive_join.h"
#include "unmix/passive_lu.h"

namespace velmar::unmix {
inline namespace VELMAR_POSFIT_BUILD {
namespace {

// A*x enters the dual vector rounded to this many steps per unit.
constexpr double kDualResolution = 100000.0;

// Number of set members i with value[i] > tol.
int countAbove(const int* flags, const double* value, int n, double tol) {
  int count = 0;
  for (int i = 0; i < n; ++i) {
    count += !IsZero(flags[i]) & (value[i] > tol);
  }
  return count;
}

// A joining member whose Schur complement is at or below this fraction of
// its diagonal entry gets the careful check of classifyJoin.  Regular
// problems stay far above it; the check passes them on unchanged.
constexpr double kJoinCheck = 1e-6;

// Whether a member of P has a negative value.
bool anyNegative(const double* value, const int* members, int count) {
  for (int i = 0; i < count; ++i) {
    if (value[members[i]] < 0.0) return true;
  }
  return false;
}

// The back-tracking step: the smallest x[i] / (x[i] - z[i]) over the
// flagged members (a NaN ratio never wins), and in `limiting` the first
// member giving it.  When no ratio is a number the step is 0 and the first
// flagged member limits it.
double stepLength(const int* flagged, int flaggedCount, const double* x, const double* z,
                  int* limiting) {
  double alpha = DBL_MAX;
  int first = flagged[0];
  for (int f = 0; f < flaggedCount; ++f) {
    const int i = flagged[f];
    const double ratio = x[i] / (x[i] - z[i]);
    const bool smaller = ratio < alpha;
    alpha = smaller ? ratio : alpha;
    first = smaller ? i : first;
  }
  *limiting = first;
  return alpha == DBL_MAX ? 0.0 : alpha;
}

// The step after the cap: over the flagged members with negative values
// only, a member already at or below zero (left so by an earlier pass)
// holding the step at 0 rather than reversing it.  With none negative (a
// negative tol), the first flagged member leaves without a step.
double stepLengthAfterCap(const int* flagged, int flaggedCount, const double* x, const double* z,
                          int* limiting) {
  double alpha = 0.0;
  *limiting = flagged[0];
  bool found = false;
  for (int f = 0; f < flaggedCount; ++f) {
    const int i = flagged[f];
    if (!(z[i] < 0.0)) continue;
    const double ratio = x[i] > 0.0 ? x[i] / (x[i] - z[i]) : 0.0;
    if (!found || ratio < alpha) {
      alpha = ratio;
      *limiting = i;
      found = true;
    }
  }
  return alpha;
}

// The member of the zero set with the largest dual value; the lowest index
// wins ties.  The set must not be empty.
int enteringIndex(const int* zeroFlags, const double* w, int n) {
  int best = -1;
  double bestValue = 0.0;
  for (int i = 0; i < n; ++i) {
    // Selects rather than branches: membership follows no pattern.
    const bool better = !IsZero(zeroFlags[i]) && (best < 0 || w[i] > bestValue);
    best = better ? i : best;
    bestValue = better ? w[i] : bestValue;
  }
  return best;
}

// product[j] += column[j] * factor for the kWidth values from j = 0, as one
// explicit vector.  Each element is computed as the scalar expression.
template <size_t kWidth>
void addScaledBlock(double* __restrict product, const double* __restrict column, double factor) {
  typedef double Block __attribute__((vector_size(kWidth * sizeof(double))));
  Block sum, term;
  std::memcpy(&sum, product, sizeof sum);
  std::memcpy(&term, column, sizeof term);
  sum += term * factor;
  std::memcpy(product, &sum, sizeof sum);
}

// product[j] += column[j] * factor for j < size.  Written in explicit
// vectors so that the compiler keeps the caller's loop a column at a time:
// left to itself, it vectorised that loop across columns, with gathers,
// whenever the code around it changed (a fifth of a call at n = 20).
void addScaledColumn(double* __restrict product, const double* __restrict column,
                     double factor, size_t size) {
  size_t j = 0;
  for (; j + 4 <= size; j += 4) addScaledBlock<4>(product + j, column + j, factor);
  if (j + 2 <= size) {
    addScaledBlock<2>(product + j, column + j, factor);
    j += 2;
  }
  if (j < size) product[j] += column[j] * factor;
}

// The dual update w = b - round(100000 * A*x) / 100000 (rounded half away
// from zero), with (A*x)[j] accumulated from 0.0 over the given columns of
// the size*size matrix A in their (ascending) order, a column at a time;
// the other columns of x must be zero.  No two buffers overlap: declared
// so, the short loops run without run-time overlap checks (an eighth of a
// call at n = 20).
void updateDual(const double* __restrict A, const double* __restrict b,
                const double* __restrict x, const int* __restrict columns, int columnCount,
                size_t size, double* __restrict product, double* __restrict w) {
  if (columnCount == 0) {
    std::fill(product, product + size, 0.0);
  } else {
    // The first column's terms are added to 0.0 as they are written.
    const double* first = A + static_cast<size_t>(columns[0]) * size;
    const double firstFactor = x[columns[0]];
    for (size_t j = 0; j < size; ++j) product[j] = 0.0 + first[j] * firstFactor;
  }
  for (int c = 1; c < columnCount; ++c) {
    const size_t k = static_cast<size_t>(columns[c]);
    const double* column = A + k * size;
    addScaledColumn(product, column, x[k], size);
  }
  for (size_t j = 0; j < size; ++j) {
    w[j] = b[j] - roundHalfAwayFromZero(kDualResolution * product[j]) / kDualResolution;
  }
}

// Whether every entry of `values` is finite.  Inf and NaN have all
// exponent bits set, which carries into the sign bit when one more unit of
// exponent is added; the loop has no branch, so it vectorises.
bool allFinite(const double* values, size_t count) {
  constexpr uint64_t kExponent = 0x7ff0000000000000;
  constexpr uint64_t kExponentUnit = 0x0010000000000000;
  uint64_t carries = 0;
  for (size_t i = 0; i < count; ++i) {
    uint64_t bits;
    std::memcpy(&bits, values + i, sizeof bits);
    carries |= (bits & kExponent) + kExponentUnit;
  }
  return (carries >> 63) == 0;
}

// Doubles and ints in the working state of an order-n call.
constexpr size_t doubleCount(size_t n) { return n * n + 6 * n; }
constexpr size_t intCount(size_t n) { return 8 * n; }

// The working state of one posfitMain call besides x, sized for order n:
// on the stack up to kLargestStackOrder (no allocation for the usual small
// problems), on the heap beyond.  Owned by that call.
class Workspace {
 public:
  explicit Workspace(size_t n) : n_(n) {
    if (n <= kLargestStackOrder) {
      doubles_ = stackDoubles_;
      ints_ = stackInts_;
      return;
    }
    heapDoubles_.reset(new double[doubleCount(n)]);
    heapInts_.reset(new int[intCount(n)]);
    doubles_ = heapDoubles_.get();
    ints_ = heapInts_.get();
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  double* w() { return doubles_; }
  double* z() { return doubles_ + n_; }
  double* product() { return doubles_ + 2 * n_; }
  double* solution() { return doubles_ + 3 * n_; }
  int* passiveFlags() { return ints_; }
  int* zeroFlags() { return ints_ + n_; }
  int* passiveIndices() { return ints_ + 2 * n_; }
  int* flagged() { return ints_ + 3 * n_; }
  int* allIndices() { return ints_ + 4 * n_; }
  int* keptOut() { return ints_ + 7 * n_; }
  PassiveLu::Buffers passiveBuffers() {
    return {ints_ + 5 * n_, doubles_ + 6 * n_, ints_ + 6 * n_, doubles_ + 4 * n_,
            doubles_ + 5 * n_};
  }

 private:
  size_t n_;
  double* doubles_;
  int* ints_;
  // Page-aligned, so the buffers keep their offsets within a page wherever
  // the stack happens to be: at some stack positions their addresses
  // matched those of the caller's buffers in the low 12 bits, which the
  // processor takes for a dependence between loads and earlier stores; a
  // process then ran every call up to 25% slower.
  alignas(4096) double stackDoubles_[doubleCount(kLargestStackOrder)];
  int stackInts_[intCount(kLargestStackOrder)];
  std::unique_ptr<double[]> heapDoubles_;
  std::unique_ptr<int[]> heapInts_;
};

}  // namespace

int nonZeroIdx(const int* flags, int n, int* indices) {
  // Writes every index and advances past members only: no branch to mispredict.
  int count = 0;
  for (int i = 0; i < n; ++i) {
    indices[count] = i;
    count += !IsZero(flags[i]);
  }
  return count;
}

int updateXSolver(uint64_t nP, int n, const int* passiveIndices, const PassiveLu& system,
                  double tol, double* solution, double* z, int* flagged) {
  system.solve(solution);
  std::fill(z, z + n, 0.0);
  const int* members = system.members();
  for (int i = 0; i < system.order(); ++i) z[members[i]] = solution[i];
  // Over the ascending member list, so flagged is ascending.
  int flaggedCount = 0;
  for (uint64_t i = 0; i < nP; ++i) {
    const int k = passiveIndices[i];
    flagged[flaggedCount] = k;
    flaggedCount += z[k] <= tol;
  }
  return flaggedCount;
}

PosfitStatus posfitSolve(const double* A, const double* b, const double* w0, double tol, int n,
                         uint64_t maxIter, double* result, NonFiniteInput nonFinite) {
  if (n <= 0) return PosfitStatus::kSolved;
  const size_t size = static_cast<size_t>(n);
  // Columns k that enter A*x.  x is zero outside P after each solve, and
  // a finite A(j, k) times 0 adds nothing to the sum, so P's columns
  // suffice; a non-finite entry times 0 is NaN, so then all columns count.
  const bool finite = allFinite(A, size * size);
  if (nonFinite == NonFiniteInput::kRefuse && !(finite && allFinite(b, size))) {
    return PosfitStatus::kNonFinite;
  }
  Workspace work(size);
  // The dual vector: w0 itself until the first dual update writes the
  // workspace's copy.
  const double* w = w0;
  // x (the accepted abundances) and z (the latest passive solution) trade
  // buffers where x takes z's values, rather than copying them: every solve
  // rewrites all of z (so z needs no zeroing first).  x ends in `result`.
  double* x = result;
  double* z = work.z();
  double* product = work.product();
  int* passiveFlags = work.passiveFlags();
  int* zeroFlags = work.zeroFlags();
  int* passiveIndices = work.passiveIndices();
  int* flagged = work.flagged();
  double* solution = work.solution();
  PassiveLu passiveSystem(A, b, n, work.passiveBuffers());
  std::fill(passiveFlags, passiveFlags + size, 0);
  std::iota(zeroFlags, zeroFlags + size, 1);
  std::fill(x, x + size, 0.0);
  // Set sizes, kept in step with the flags.
  int passiveCount = 0;
  int zeroCount = n;
  int flaggedCount = 0;
  uint64_t iter = 0;
  // Members of Z kept from entering: their zero flags are cleared (so they
  // neither enter nor count as duals above tol) until a member joins and
  // stays.  Dependent members go there, and, once the cap is reached, a
  // member that left again in its own round.
  int* keptOut = work.keptOut();
  int keptOutCount = 0;
  uint64_t roundsAfterCap = 0;

  int* allIndices = work.allIndices();
  if (!finite) std::iota(allIndices, allIndices + size, 0);

  // passiveIndices lists P in ascending order: a joining member is inserted
  // in its place, and the list is rebuilt from the flags after members
  // leave (rebuilding it on every join cost a twelfth of a call at n = 20).
  auto solvePassive = [&] {
    flaggedCount = updateXSolver(static_cast<uint64_t>(passiveCount), n, passiveIndices,
                                 passiveSystem, tol, solution, z, flagged);
  };

  int positiveDuals = countAbove(zeroFlags, w, n, tol);
  while (zeroCount > 0 && positiveDuals > 0) {
    const int t = enteringIndex(zeroFlags, w, n);
    const double schur = passiveSystem.add(t);
    if (schur <= kJoinCheck * std::fabs(A[static_cast<size_t>(t) * (size + 1)])) {
      const JoinKind kind = classifyJoin(A, n, passiveSystem.members(), passiveCount, t);
      if (kind == JoinKind::kIndefinite) return PosfitStatus::kIndefinite;
      if (kind == JoinKind::kDependent) {
        // Its dual is rounding: with x optimal on P, E's column t has no
        // part the passive columns do not already fit.
        passiveSystem.removeLast();
        zeroFlags[t] = 0;
        keptOut[keptOutCount++] = t;
        positiveDuals = countAbove(zeroFlags, w, n, tol);
        continue;
      }
    }
    passiveFlags[t] = t + 1;
    zeroFlags[t] = 0;
    ++passiveCount;
    --zeroCount;
    int slot = passiveCount - 1;
    for (; slot > 0 && passiveIndices[slot - 1] > t; --slot) {
      passiveIndices[slot] = passiveIndices[slot - 1];
    }
    passiveIndices[slot] = t;
    solvePassive();
    const bool startedCapped = iter >= maxIter;

    // Back-track towards z until no passive value is at or below tol; once
    // the cap is reached, until none is negative.  The member that limits
    // the step leaves P even when rounding left its value at or above tol
    // (as with tol = 0).
    if (flaggedCount > 0 &&
        (iter < maxIter || anyNegative(z, passiveIndices, passiveCount))) {
      for (;;) {
        int limiting;
        const double alpha = iter < maxIter
                                 ? stepLength(flagged, flaggedCount, x, z, &limiting)
                                 : stepLengthAfterCap(flagged, flaggedCount, x, z, &limiting);
        for (size_t k = 0; k < size; ++k) x[k] = (z[k] - x[k]) * alpha + x[k];
        for (int i = 0; i < n; ++i) {
          if (!IsZero(passiveFlags[i]) && std::fabs(x[i]) < tol) {
            passiveFlags[i] = 0;
            zeroFlags[i] = i + 1;
            --passiveCount;
            ++zeroCount;
          }
        }
        if (!IsZero(passiveFlags[limiting])) {
          passiveFlags[limiting] = 0;
          zeroFlags[limiting] = limiting + 1;
          --passiveCount;
          ++zeroCount;
        }
        passiveSystem.keepFlagged(passiveFlags);
        nonZeroIdx(passiveFlags, n, passiveIndices);
        solvePassive();
        ++iter;
        if (passiveCount == 0) break;
        if (iter < maxIter) {
          int belowTol = 0;
          for (int i = 0; i < n; ++i) {
            if (!IsZero(passiveFlags[i]) && z[i] < tol) ++belowTol;
          }
          if (belowTol == 0) break;
        } else if (flaggedCount == 0 || !anyNegative(z, passiveIndices, passiveCount)) {
          break;  // (with a negative tol a negative value need not be flagged)
        }
      }
    }

    std::swap(x, z);
    updateDual(A, b, x, finite ? passiveIndices : allIndices, finite ? passiveCount : n, size,
               product, work.w());
    w = work.w();
    if (keptOutCount > 0 || startedCapped) {
      if (!IsZero(passiveFlags[t])) {
        for (int k = 0; k < keptOutCount; ++k) zeroFlags[keptOut[k]] = keptOut[k] + 1;
        keptOutCount = 0;
      } else if (startedCapped) {
        zeroFlags[t] = 0;  // it made no progress and would only enter again
        keptOut[keptOutCount++] = t;
      }
      if (startedCapped && ++roundsAfterCap > maxIter) break;
    }
    positiveDuals = countAbove(zeroFlags, w, n, tol);
  }
  if (x != result) std::copy(x, x + size, result);
  return PosfitStatus::kSolved;
}

}  // namespace VELMAR_POSFIT_BUILD
}  // namespace velmar::unmix
