// The LU solve of posfit's passive systems.  Hand-written rather than
// LAPACK's dgesv_: on these systems (order mostly below 10) the library's
// per-call overhead (argument checks, dispatch, locking inside OpenBLAS)
// costs more than the arithmetic; measured, dgesv_ takes three times as
// long at order 4, as long at order 24, and less only beyond.
//
// One elimination, instantiated for each order up to kLargestUnrolledOrder
// with the order known at compile time (every loop fully unrolled: no loop
// branch to mispredict on columns of one to eight entries) and once for a
// run-time order.  The pivot search selects rather than branches.  Built
// without vectorisation: on columns this short, vector loads of values
// just stored one by one (row interchanges, loop tails) stall.
#include <array>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "unmix/posfit.h"

namespace velmar::unmix {
inline namespace VELMAR_POSFIT_BUILD {
namespace {

// Orders of the passive systems posfit meets most; each unrolled
// instantiation adds about 4 KB of code.
constexpr int kLargestUnrolledOrder = 8;

// Solves M*s = r as luSolve describes, for an order of type Order: an int,
// or a std::integral_constant when the order is known at compile time.
template <typename Order>
bool eliminateAndSolve(Order order, double* M, lapack_int* pivots, double* r) {
  const int m = order;
#pragma GCC unroll 16
  for (int c = 0; c < m; ++c) {
    double* column = M + c * m;
    int pivot = c;
    double largest = std::fabs(column[c]);
#pragma GCC unroll 16
    for (int i = c + 1; i < m; ++i) {
      const double magnitude = std::fabs(column[i]);
      const bool larger = magnitude > largest;
      largest = larger ? magnitude : largest;
      pivot = larger ? i : pivot;
    }
    if (column[pivot] == 0.0) return false;  // r is not touched before this point
    pivots[c] = pivot;
#pragma GCC unroll 16
    for (int k = 0; k < m; ++k) std::swap(M[c + k * m], M[pivot + k * m]);
    const double diagonal = column[c];
#pragma GCC unroll 16
    for (int i = c + 1; i < m; ++i) column[i] /= diagonal;
    // Trailing columns minus the multipliers times the pivot row.
#pragma GCC unroll 16
    for (int k = c + 1; k < m; ++k) {
      const double factor = M[c + k * m];
#pragma GCC unroll 16
      for (int i = c + 1; i < m; ++i) M[i + k * m] -= column[i] * factor;
    }
  }
#pragma GCC unroll 16
  for (int c = 0; c < m; ++c) std::swap(r[c], r[pivots[c]]);
  // Forward substitution with the unit lower factor, then back substitution
  // with the upper one, a column at a time.
#pragma GCC unroll 16
  for (int c = 0; c < m; ++c) {
#pragma GCC unroll 16
    for (int i = c + 1; i < m; ++i) r[i] -= M[i + c * m] * r[c];
  }
#pragma GCC unroll 16
  for (int c = m - 1; c >= 0; --c) {
    // The reciprocal does not wait for r, so it is ready when r[c] is.
    const double diagonal = M[c + c * m];
    if (std::fabs(diagonal) >= DBL_MIN) {
      r[c] *= 1.0 / diagonal;
    } else {
      r[c] /= diagonal;  // whose reciprocal could overflow
    }
#pragma GCC unroll 16
    for (int i = 0; i < c; ++i) r[i] -= M[i + c * m] * r[c];
  }
  return true;
}

using UnrolledSolver = bool (*)(double* M, lapack_int* pivots, double* r);

template <int Order>
bool unrolledSolve(double* M, lapack_int* pivots, double* r) {
  return eliminateAndSolve(std::integral_constant<int, Order>(), M, pivots, r);
}

// kUnrolledSolvers[k] solves systems of order k + 1.
template <size_t... Index>
constexpr std::array<UnrolledSolver, sizeof...(Index)> unrolledSolvers(
    std::index_sequence<Index...>) {
  return {&unrolledSolve<static_cast<int>(Index) + 1>...};
}
constexpr std::array<UnrolledSolver, kLargestUnrolledOrder> kUnrolledSolvers =
    unrolledSolvers(std::make_index_sequence<kLargestUnrolledOrder>());

}  // namespace

bool luSolve(int order, double* M, lapack_int* pivots, double* r) {
  if (order >= 1 && order <= kLargestUnrolledOrder) {
    return kUnrolledSolvers[order - 1](M, pivots, r);
  }
  return eliminateAndSolve(order, M, pivots, r);
}

}  // namespace VELMAR_POSFIT_BUILD
}  // namespace velmar::unmix
