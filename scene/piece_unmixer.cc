/*
 * Solves abundances for pieces of a block of lines and writes them, with RMS residuals, into the
 * block's outputs. PieceUnmixer gathers a piece's spectra into a pooled matrix, packs the pixels
 * with data when some pixels lack it, passes them to AbundanceSolver, and then spreads the results
 * back, writing no-data where a pixel has none. AbundanceSolver makes either one module call for
 * all spectra or, in non-negative mode, one call per spectrum on a precomputed Gram matrix, with
 * pixels split across TBB threads.
 */
#include "scene/piece_unmixer.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "velmar/host/host_arrays.h"

namespace velmar::scene {

namespace {

// posfit's tolerance on the dual vector.
constexpr double kPosfitTolerance = 1e-12;

ArrayPtr uninitialisedMatrix(size_t rows, size_t cols) {
  const size_t dims[2] = {rows, cols};
  ArrayPtr array(qaCreateUninitNumericArray(2, dims, qaDOUBLE_CLASS, qaREAL));
  // A null array from the allocator is reported as std::bad_alloc.
  if (!array) throw std::bad_alloc();
  return array;
}

const double* values(const qaArray* array) { return static_cast<const double*>(qaGetData(array)); }
double* values(qaArray* array) { return static_cast<double*>(qaGetData(array)); }

}  // namespace

AbundanceSolver::AbundanceSolver(host::Module& module, bool nonNegativeOnly,
                                 const std::vector<double>& endmembers, int bands, int count)
    : module_(module), nonNegativeOnly_(nonNegativeOnly), bands_(bands), count_(count),
      endmembers_(host::makeArray<double>({static_cast<size_t>(bands), static_cast<size_t>(count)},
                                          endmembers)) {
  if (!nonNegativeOnly_) return;
  std::vector<double> gram(static_cast<size_t>(count) * count);
  for (int i = 0; i < count; ++i) {
    for (int j = 0; j < count; ++j) {
      double sum = 0;
      for (int b = 0; b < bands; ++b) {
        sum += endmembers[static_cast<size_t>(i) * bands + b] *
               endmembers[static_cast<size_t>(j) * bands + b];
      }
      // Entry (i, j) is the dot product of endmembers i and j over all bands, stored column-major;
      // the matrix is symmetric.
      gram[static_cast<size_t>(j) * count + i] = sum;
    }
  }
  gram_ = host::makeArray<double>({static_cast<size_t>(count), static_cast<size_t>(count)}, gram);
}

ArrayPtr AbundanceSolver::solve(const qaArray* spectra) const {
  std::vector<ArrayPtr> results;
  if (!nonNegativeOnly_) {
    module_.callInto(1, {endmembers_.get(), spectra}, results);
    return std::move(results[0]);
  }
  const size_t n = qaGetN(spectra);
  ArrayPtr abundances = uninitialisedMatrix(count_, n);
  const double* y = values(spectra);
  const double* e = endmembers();
  double* out = values(abundances.get());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& range) {
    ArrayPtr rightSide = host::makeArray<double>({static_cast<size_t>(count_), 1});
    ArrayPtr tolerance = host::makeScalar(kPosfitTolerance);
    std::vector<ArrayPtr> results;
    double* b = values(rightSide.get());
    for (size_t p = range.begin(); p != range.end(); ++p) {
      const double* spectrum = y + p * bands_;
      for (int i = 0; i < count_; ++i) {
        double sum = 0;
        // The right-hand side for pixel p holds each endmember's dot product with that pixel's
        // spectrum; together with the Gram matrix it forms the normal equations of the fit.
        for (int k = 0; k < bands_; ++k) sum += e[static_cast<size_t>(i) * bands_ + k] * spectrum[k];
        b[i] = sum;
      }
      // Each thread has its own arguments.
      module_.callInto(1, {gram_.get(), rightSide.get(), tolerance.get()}, results);
      const double* x = values(results[0].get());
      // The result is copied out before the next call reuses `results`.
      std::copy(x, x + count_, out + p * count_);
    }
  });
  return abundances;
}

const double* AbundanceSolver::endmembers() const { return values(endmembers_.get()); }

ArrayPtr MatrixPool::take(size_t rows, size_t cols) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (ArrayPtr& matrix : kept_) {
      // A matching matrix is removed by moving the last kept matrix into its place, which takes
      // constant time but does not preserve order.
      if (qaGetM(matrix.get()) == rows && qaGetN(matrix.get()) == cols) {
        ArrayPtr taken = std::move(matrix);
        matrix = std::move(kept_.back());
        kept_.pop_back();
        return taken;
      }
    }
  }
  // The lock is released before a new matrix is allocated.
  return uninitialisedMatrix(rows, cols);
}

void MatrixPool::keep(ArrayPtr matrix) {
  std::lock_guard<std::mutex> lock(mutex_);
  kept_.push_back(std::move(matrix));
}

size_t PieceUnmixer::unmixPiece(const BandPlanes& planes, size_t first, size_t count,
                                PieceOutput out) {
  const size_t L = bands_, p = endmembers_;
  ArrayPtr converted = spectra_.take(L, count);
  std::vector<uint8_t> valid(count);
  const size_t withData = planes.spectra(first, count, values(converted.get()), valid.data());
  // When some pixels lack data, only the valid spectra go to the solver, so column j of the solved
  // matrix belongs to the j-th pixel with data.
  const ArrayPtr packedSpectra = withData < count ? packed(converted.get(), valid, withData) : nullptr;
  const qaArray* spectra = packedSpectra ? packedSpectra.get() : converted.get();
  // With no pixel holding data the solver is not called and abundances stays null; every pixel
  // then takes the no-data branch, so abundances is never read.
  const ArrayPtr abundances = withData > 0 ? solver_.solve(spectra) : nullptr;
  const double* e = solver_.endmembers();
  for (size_t i = 0, j = 0; i < count; ++i) {
    double* a = out.abundances + (first + i) * p;
    if (!valid[i]) {
      std::fill_n(a, p, noData_);
      if (out.residuals) out.residuals[first + i] = noData_;
      continue;
    }
    const double* x = values(abundances.get()) + j * p;
    std::copy_n(x, p, a);
    if (out.residuals) {
      // `spectra` is either the packed or the converted matrix; both hold the j-th valid pixel's
      // spectrum at column j.
      const double* spectrum = values(spectra) + j * L;
      double sum = 0;
      for (size_t b = 0; b < L; ++b) {
        double fit = 0;
        for (size_t k = 0; k < p; ++k) fit += e[k * L + b] * x[k];
        sum += (spectrum[b] - fit) * (spectrum[b] - fit);
      }
      // This is the RMS over bands of measured minus fitted values; e.g. three bands each off by 1
      // give sqrt(3 / 3) = 1.
      out.residuals[first + i] = std::sqrt(sum / L);
    }
    ++j;
  }
  // The converted matrix goes back to the pool for the next piece, while the packed copy is freed.
  spectra_.keep(std::move(converted));
  return withData;
}

// The spectra of the pixels with data, in order.
ArrayPtr PieceUnmixer::packed(const qaArray* spectra, const std::vector<uint8_t>& valid,
                              size_t withData) const {
  ArrayPtr result = uninitialisedMatrix(bands_, withData);
  const double* from = values(spectra);
  double* to = values(result.get());
  for (size_t i = 0; i < valid.size(); ++i) {
    if (valid[i]) to = std::copy_n(from + i * bands_, bands_, to);
  }
  return result;
}

}  // namespace velmar::scene
