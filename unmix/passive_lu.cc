// Built without vectorisation: on columns of a few entries, vector loads of
// values just stored one by one (row interchanges, loop tails) stall.
#include "unmix/passive_lu.h"

#include <cmath>
#include <utility>

namespace velmar::unmix {
inline namespace VELMAR_POSFIT_BUILD {

double PassiveLu::add(int t) {
  const int k = order_;
  const int* q = buffers_.members;
  buffers_.members[k] = t;
  order_ = k + 1;
  if (singular_) {
    factor();
    return NAN;
  }
  // The new row, M(k, j) = A(q[j], t), eliminated against the pivot rows.
  // It stays last: no earlier step interchanges it.
  const double* tColumn = A_ + static_cast<size_t>(t) * n_;
  for (int j = 0; j < k; ++j) at(k, j) = tColumn[q[j]];
  for (int c = 0; c < k; ++c) {
    if (std::fabs(at(k, c)) > std::fabs(at(c, c))) {
      return factor(true);  // the new row would be this step's pivot
    }
    const double multiplier = at(k, c) = divideByPivot(at(k, c), c);
    for (int j = c + 1; j < k; ++j) at(k, j) -= multiplier * at(c, j);
  }
  // The new column, M(i, k) = A(t, q[i]): the interchanges, then the
  // elimination steps (the new row's multipliers included).
  for (int i = 0; i <= k; ++i) at(i, k) = A_[t + static_cast<size_t>(q[i]) * n_];
  for (int c = 0; c < k; ++c) std::swap(at(c, k), at(buffers_.pivots[c], k));
  for (int c = 0; c < k; ++c) {
    const double pivotRowEntry = at(c, k);
    for (int i = c + 1; i <= k; ++i) at(i, k) -= at(i, c) * pivotRowEntry;
  }
  // The last step has one candidate.
  if (at(k, k) == 0.0) {
    for (int i = 0; i <= k; ++i) buffers_.forward[i] = b_[q[i]];
    singular_ = true;
    return 0.0;
  }
  buffers_.pivots[k] = k;
  buffers_.inversePivots[k] = 1.0 / at(k, k);
  double forward = b_[t];
  for (int c = 0; c < k; ++c) forward -= at(k, c) * buffers_.forward[c];
  buffers_.forward[k] = forward;
  return at(k, k);
}

void PassiveLu::removeLast() {
  --order_;
  factor();
}

void PassiveLu::keepFlagged(const int* passiveFlags) {
  int kept = 0;
  for (int i = 0; i < order_; ++i) {
    const int member = buffers_.members[i];
    buffers_.members[kept] = member;
    kept += !IsZero(passiveFlags[member]);
  }
  order_ = kept;
  factor();
}

double PassiveLu::factor(bool joined) {
  const int m = order_;
  // det(M) / det(M without its last member), step by step: each new pivot
  // over the old one of its step, a sign for each interchange of either.
  double schur = 1.0;
  const int* q = buffers_.members;
  double* forward = buffers_.forward;
  for (int j = 0; j < m; ++j) {
    const double* column = A_ + static_cast<size_t>(q[j]);
    for (int i = 0; i < m; ++i) at(i, j) = column[static_cast<size_t>(q[i]) * n_];
  }
  for (int i = 0; i < m; ++i) forward[i] = b_[q[i]];
  singular_ = true;  // until every pivot is found, forward holds r
  for (int c = 0; c < m; ++c) {
    int pivot = c;
    double largest = std::fabs(at(c, c));
    for (int i = c + 1; i < m; ++i) {
      const double magnitude = std::fabs(at(i, c));
      const bool larger = magnitude > largest;
      largest = larger ? magnitude : largest;
      pivot = larger ? i : pivot;
    }
    if (at(pivot, c) == 0.0) return 0.0;
    if (joined) {
      schur *= c + 1 < m ? at(pivot, c) * buffers_.inversePivots[c] : at(pivot, c);
      if (c + 1 < m && buffers_.pivots[c] != c) schur = -schur;
      if (pivot != c) schur = -schur;
    }
    buffers_.pivots[c] = pivot;
    for (int j = 0; j < m; ++j) std::swap(at(c, j), at(pivot, j));
    buffers_.inversePivots[c] = 1.0 / at(c, c);
    for (int i = c + 1; i < m; ++i) at(i, c) = divideByPivot(at(i, c), c);
    for (int j = c + 1; j < m; ++j) {
      const double pivotRowEntry = at(c, j);
      for (int i = c + 1; i < m; ++i) at(i, j) -= at(i, c) * pivotRowEntry;
    }
  }
  for (int c = 0; c < m; ++c) std::swap(forward[c], forward[buffers_.pivots[c]]);
  for (int c = 0; c < m; ++c) {
    for (int i = c + 1; i < m; ++i) forward[i] -= at(i, c) * forward[c];
  }
  singular_ = false;
  return joined ? schur : 0.0;
}

void PassiveLu::solve(double* s) const {
  const int m = order_;
  for (int i = 0; i < m; ++i) s[i] = buffers_.forward[i];
  if (singular_) return;
  for (int c = m - 1; c >= 0; --c) {
    s[c] = divideByPivot(s[c], c);
    for (int i = 0; i < c; ++i) s[i] -= at(i, c) * s[c];
  }
}

}  // namespace VELMAR_POSFIT_BUILD
}  // namespace velmar::unmix
