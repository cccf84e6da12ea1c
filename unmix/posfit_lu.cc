// The LU solve of posfit's passive systems.  Hand-written rather than
// LAPACK's dgesv_: on these systems (order mostly below 10) the library's
// per-call overhead (argument checks, dispatch, locking inside OpenBLAS)
// costs more than the arithmetic; measured, dgesv_ takes three times as
// long at order 4, as long at order 24, and less only beyond.  Built without
// vectorisation: on columns this short, vector loads of values just stored
// one by one (row interchanges, loop tails) stall and make it slower.
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <utility>

#include "unmix/posfit.h"

namespace velmar::unmix {
namespace {

// target[i] -= source[i] * factor for i < count; the ranges do not overlap.
inline void subtractMultiple(double* __restrict target, const double* __restrict source,
                             double factor, size_t count) {
  for (size_t i = 0; i < count; ++i) target[i] -= source[i] * factor;
}

}  // namespace

bool luSolve(int order, double* M, lapack_int* pivots, double* r) {
  const size_t m = static_cast<size_t>(order);
  for (size_t c = 0; c < m; ++c) {
    double* column = M + c * m;
    size_t pivot = c;
    double largest = std::fabs(column[c]);
    for (size_t i = c + 1; i < m; ++i) {
      if (std::fabs(column[i]) > largest) {
        largest = std::fabs(column[i]);
        pivot = i;
      }
    }
    if (column[pivot] == 0.0) return false;  // r is not touched before this point
    pivots[c] = static_cast<lapack_int>(pivot);
    if (pivot != c) {
      for (size_t k = 0; k < m; ++k) std::swap(M[c + k * m], M[pivot + k * m]);
    }
    const double diagonal = column[c];
    for (size_t i = c + 1; i < m; ++i) column[i] /= diagonal;
    // Trailing columns minus the multipliers times the pivot row.
    for (size_t k = c + 1; k < m; ++k) {
      subtractMultiple(M + k * m + c + 1, column + c + 1, M[c + k * m], m - c - 1);
    }
  }
  for (size_t c = 0; c < m; ++c) std::swap(r[c], r[pivots[c]]);
  // Forward substitution with the unit lower factor, then back substitution
  // with the upper one, a column at a time.
  for (size_t c = 0; c < m; ++c) subtractMultiple(r + c + 1, M + c * m + c + 1, r[c], m - c - 1);
  for (size_t c = m; c-- > 0;) {
    // The reciprocal does not wait for r, so it is ready when r[c] is.
    const double diagonal = M[c + c * m];
    if (std::fabs(diagonal) >= DBL_MIN) {
      r[c] *= 1.0 / diagonal;
    } else {
      r[c] /= diagonal;  // whose reciprocal could overflow
    }
    subtractMultiple(r, M + c * m, r[c], c);
  }
  return true;
}

}  // namespace velmar::unmix
