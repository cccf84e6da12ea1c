// The LU factorisation of posfit's passive system, kept from one
// passive-set solve to the next within a call.
#ifndef VELMAR_UNMIX_PASSIVE_LU_H_
#define VELMAR_UNMIX_PASSIVE_LU_H_

#include <cfloat>
#include <cmath>
#include <cstddef>

#include "unmix/posfit.h"

namespace velmar::unmix {
inline namespace VELMAR_POSFIT_BUILD {

// The system is assembled in the order members joined the passive set:
// for the member list q, M(i, j) = A(q[j], q[i]) (the transpose of A on the
// passive set) and r[i] = b[q[i]].  A member that joins thus adds a last row
// and column, which extend the factors in O(k^2) operations with the same
// results, bit for bit, as factoring the extended system anew: the new row
// is eliminated against the existing pivot rows, the new column is taken
// through the existing interchanges and the unit lower factor.  Only when
// the new row would win a pivot is the system factored anew, as it is when
// members leave.
//
// add() reports the joining member's Schur complement, det(M) over the
// determinant of M without that member: the last pivot when the factors
// were extended, the ratio of the two systems' pivot products (with the
// interchanges' signs) when they were factored anew.  For a symmetric
// positive definite system it is positive; near zero the member depends on
// the others, below zero the system is indefinite.
//
// Partial pivoting takes the first entry of largest magnitude in its column
// and interchanges rows.  Multipliers and the back substitution multiply by
// the pivot's reciprocal, or divide when the pivot is below DBL_MIN, as
// LAPACK's LU does.  An exactly zero pivot makes the system singular; its
// solution is then r itself, as dgesv_ leaves the right-hand side.
//
// Reads A and b and writes only the caller's buffers, which must outlive
// the object.  One object serves one posfit call on one thread.
class PassiveLu {
 public:
  // Room for systems up to the problem's order n.
  struct Buffers {
    int* members;           // n
    double* factors;        // n*n, column-major, leading dimension n
    int* pivots;            // n: the row interchanged with row c at step c
    double* inversePivots;  // n
    double* forward;        // n: L^-1 * P * r, or r itself while singular
  };

  // An empty system for the order-n problem A (n*n, column-major), b.
  PassiveLu(const double* A, const double* b, int n, const Buffers& buffers)
      : A_(A), b_(b), n_(static_cast<size_t>(n)), buffers_(buffers) {}
  PassiveLu(const PassiveLu&) = delete;
  PassiveLu& operator=(const PassiveLu&) = delete;

  // Member t joins the system as its last row and column.  Returns its
  // Schur complement (0 when the extended system is exactly singular, NaN
  // when the system before was singular or the entries are not finite).
  double add(int t);

  // Takes the last member out again and factors the system anew.
  void removeLast();

  // Keeps, in their order, the members whose flag is set, and factors the
  // system anew.
  void keepFlagged(const int* passiveFlags);

  // Writes the solution, in member order, to s (order() values).
  void solve(double* s) const;

  int order() const { return order_; }
  bool singular() const { return singular_; }
  const int* members() const { return buffers_.members; }

 private:
  double& at(int i, int j) const { return buffers_.factors[i + static_cast<size_t>(j) * n_]; }
  // value / (pivot of step c), as the factorisation divides by pivots.
  double divideByPivot(double value, int c) const {
    const double pivot = at(c, c);
    return std::fabs(pivot) >= DBL_MIN ? value * buffers_.inversePivots[c] : value / pivot;
  }
  // Factors the system of the current members anew.  With `joined`, the
  // factors held are those of the system without its last member, and the
  // result is the last member's Schur complement (see add); otherwise 0.
  double factor(bool joined = false);

  const double* A_;
  const double* b_;
  size_t n_;
  Buffers buffers_;
  int order_ = 0;
  bool singular_ = false;
};

}  // namespace VELMAR_POSFIT_BUILD
}  // namespace velmar::unmix

#endif  // VELMAR_UNMIX_PASSIVE_LU_H_
