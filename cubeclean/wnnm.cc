#include "cubeclean/wnnm.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "cubeclean/openblas.h"

namespace cubeclean {

namespace {

// Machine epsilon of each precision, the small constant of the shrinkage.
template <class T> T epsilon();
template <> float epsilon<float>() { return 1.1920929e-7f; }
template <> double epsilon<double>() { return 2.220446049250313e-16; }

// Block size of the QR reduction of tall groups.
constexpr int64_t kQrBlock = 32;

// A workspace buffer with room for at least `size` values.  Buffers only
// grow, and every value a caller reads it writes first.
template <class Value>
Value* atLeast(std::vector<Value>& buffer, size_t size) {
  if (buffer.size() < size) buffer.resize(size);
  return buffer.data();
}

template <class T>
void wnnm(T* group, T weightConst, T sigma, const int* shape, T* lowRank,
          WnnmWorkspace<T>& workspace) {
  const int64_t m = shape[0];
  const int64_t n = shape[1];
  const int64_t mn = std::min(m, n);

  // A tall group (at least 11/6 rows per column, where LAPACK's SVD driver
  // itself starts with a QR factorisation) is reduced to its n×n triangular
  // factor first: group = Q·R, so the group's SVD is Q·U_R·S·V_Rᵀ.  The
  // blocked recursive QR here replaces the driver's unblocked one (below
  // 128 columns), whose many small level-2 BLAS calls each take a
  // process-wide lock in OpenBLAS's buffer allocator: with several
  // estimations at once they queue on it.  The estimate is then formed in
  // the n×n space and lifted by Q.
  const bool reduce = m > n && m >= n * 11 / 6;
  const int64_t rows = reduce ? n : m;  // rows of the matrix whose SVD is taken
  const int64_t block = std::min(n, kQrBlock);
  T* factors = nullptr;
  T* qrWork = nullptr;
  T* a = group;
  if (reduce) {
    factors = atLeast(workspace.qrFactors, block * n);
    qrWork = atLeast(workspace.qrWork, block * n);
    const int64_t info = geqrt<T>(m, n, block, group, m, factors, qrWork);
    if (info != 0) throw SvdError(m, n, info);
    a = atLeast(workspace.triangle, n * n);
    for (int64_t col = 0; col < n; ++col) {
      for (int64_t row = 0; row < n; ++row) {
        a[row + col * n] = row <= col ? group[row + col * m] : T(0);
      }
    }
  }

  T* u = atLeast(workspace.u, rows * mn);
  T* singular = atLeast(workspace.singular, mn);
  T* vt = atLeast(workspace.vt, mn * n);
  // Twice the documented minimum workspace for job "S"; no query.
  const int64_t lwork = 2 * (4 * mn * mn + 7 * mn);
  T* work = atLeast(workspace.work, lwork);
  int64_t* iwork = atLeast(workspace.iwork, 8 * mn);

  // A copy of the matrix for the QR-iteration driver, should divide and
  // conquer fail to converge (lowRank is free until the final product).
  T* backup = reduce ? atLeast(workspace.backup, n * n) : lowRank;
  std::copy(a, a + rows * n, backup);
  int64_t info = gesdd<T>(rows, n, a, rows, singular, u, rows, vt, mn, work, lwork, iwork);
  if (info > 0) info = gesvd<T>(rows, n, backup, rows, singular, u, rows, vt, mn);
  if (info != 0) throw SvdError(rows, n, info);

  // c = 2·(√n·weightConst)·σ², with √n rounded to T.
  const T rootN = static_cast<T>(std::sqrt(static_cast<double>(n)));
  const T c = static_cast<T>(2) * (rootN * weightConst) * sigma * sigma;
  std::vector<T>& shrunk = workspace.shrunk;
  shrunk.assign(static_cast<size_t>(mn), 0);
  unsigned long kept = 0;
  closedWNNM(singular, c, epsilon<T>(), static_cast<int>(mn), shrunk, kept);
  if (kept == 0) kept = 1;  // one zero value: the estimate is the zero matrix
  const int64_t rank = static_cast<int64_t>(kept);

  // Columns of U scaled by the shrunk values (rows×rank, in place) times the
  // leading rows of Vᵀ (rank×n).
  for (int64_t r = 0; r < rank; ++r) {
    T* column = u + r * rows;
    for (int64_t i = 0; i < rows; ++i) column[i] *= shrunk[r];
  }
  T* leading = atLeast(workspace.leading, rank * n);
  for (int64_t col = 0; col < n; ++col) {
    std::copy(vt + col * mn, vt + col * mn + rank, leading + col * rank);
  }
  gemm<T>('N', 'N', rows, n, rank, 1, u, rows, leading, rank, 0, lowRank, m);
  if (reduce) {
    for (int64_t col = 0; col < n; ++col) {
      std::fill(lowRank + col * m + n, lowRank + (col + 1) * m, T(0));
    }
    info = applyQ<T>(m, n, n, block, group, m, factors, lowRank, m, qrWork);
    if (info != 0) throw SvdError(m, n, info);
  }
}

}  // namespace

template <class T>
void nlPatEstimation(const int* keyPatch, int key, const std::vector<int>& groupTable,
                     const T* patchSigma, const PatchGrid& grid, const T* cube, int groupSize,
                     T weightConst, int groupStride, T* lowRank, T* mean,
                     WnnmWorkspace<T>& workspace) {
  const size_t length = grid.length;
  const int count = groupSize;
  const int* members = groupTable.data() + static_cast<size_t>(key) * groupStride;

  // The members side by side, then their mean (added in member order, then
  // divided), subtracted in place.
  T* centred = atLeast(workspace.centred, length * count);
  for (int g = 0; g < count; ++g) gatherPatch(grid, cube, members[g], centred + g * length);
  std::fill(mean, mean + length, static_cast<T>(0));
  for (int g = 0; g < count; ++g) {
    const T* column = centred + g * length;
    for (size_t t = 0; t < length; ++t) mean[t] += column[t];
  }
  for (size_t t = 0; t < length; ++t) mean[t] /= static_cast<T>(count);
  for (int g = 0; g < count; ++g) {
    T* column = centred + g * length;
    for (size_t t = 0; t < length; ++t) column[t] -= mean[t];
  }

  const T sigma = patchSigma[keyPatch[key]];
  const int shape[2] = {static_cast<int>(length), count};
  wnnm<T>(centred, weightConst, sigma, shape, lowRank, workspace);
}

template <class T>
void closedWNNM(T* singular, T c, T eps, int count, std::vector<T>& shrunk, unsigned long& kept) {
  kept = 0;
  for (int i = 0; i < count; ++i) {
    const T shifted = singular[i] - eps;
    const T d = shifted * shifted - static_cast<T>(4) * (c - eps * singular[i]);
    if (d > 0) {
      const T x = shifted + std::sqrt(d);
      shrunk[kept] = x < 0 ? static_cast<T>(0) : x * static_cast<T>(0.5);
      ++kept;
    }
  }
}

template void closedWNNM<float>(float*, float, float, int, std::vector<float>&, unsigned long&);
template void closedWNNM<double>(double*, double, double, int, std::vector<double>&,
                                 unsigned long&);

void wnnmSingle(float* group, float weightConst, float sigma, const int* shape, float* lowRank) {
  WnnmWorkspace<float> workspace;
  wnnm<float>(group, weightConst, sigma, shape, lowRank, workspace);
}

void wnnmDouble(double* group, double weightConst, double sigma, const int* shape,
                double* lowRank) {
  WnnmWorkspace<double> workspace;
  wnnm<double>(group, weightConst, sigma, shape, lowRank, workspace);
}

void nlPatEstimationSingle(const int* keyPatch, int key, const std::vector<int>& groupTable,
                           const float* patchSigma, const PatchGrid& grid, const float* cube,
                           int groupSize, float weightConst, int groupStride, float* lowRank,
                           float* mean) {
  WnnmWorkspace<float> workspace;
  nlPatEstimation<float>(keyPatch, key, groupTable, patchSigma, grid, cube, groupSize,
                         weightConst, groupStride, lowRank, mean, workspace);
}

void nlPatEstimationDouble(const int* keyPatch, int key, const std::vector<int>& groupTable,
                           const double* patchSigma, const PatchGrid& grid, const double* cube,
                           int groupSize, double weightConst, int groupStride, double* lowRank,
                           double* mean) {
  WnnmWorkspace<double> workspace;
  nlPatEstimation<double>(keyPatch, key, groupTable, patchSigma, grid, cube, groupSize,
                          weightConst, groupStride, lowRank, mean, workspace);
}

template <class T>
void addGroupEstimates(const PatchGrid& grid, const std::vector<int>& groupTable,
                       int groupStride, int groupSize, int firstKey, int lastKey,
                       const T* lowRanks, const T* means, int firstColumn, int lastColumn,
                       T* cubeSum, int* pixelHits) {
  const size_t length = grid.length;
  for (int key = firstKey; key < lastKey; ++key) {
    const size_t slot = key - firstKey;
    const int* members = groupTable.data() + static_cast<size_t>(key) * groupStride;
    const T* mean = means + slot * length;
    for (int g = 0; g < groupSize; ++g) {
      addPatchEstimate(grid, members[g], lowRanks + (slot * groupSize + g) * length, mean,
                       firstColumn, lastColumn, cubeSum, pixelHits);
    }
  }
}

template void nlPatEstimation<float>(const int*, int, const std::vector<int>&, const float*,
                                     const PatchGrid&, const float*, int, float, int, float*,
                                     float*, WnnmWorkspace<float>&);
template void nlPatEstimation<double>(const int*, int, const std::vector<int>&, const double*,
                                      const PatchGrid&, const double*, int, double, int, double*,
                                      double*, WnnmWorkspace<double>&);

template void addGroupEstimates<float>(const PatchGrid&, const std::vector<int>&, int, int, int,
                                       int, const float*, const float*, int, int, float*, int*);
template void addGroupEstimates<double>(const PatchGrid&, const std::vector<int>&, int, int, int,
                                        int, const double*, const double*, int, int, double*,
                                        int*);

}  // namespace cubeclean
