#include "cubeclean/spectral_basis.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <algorithm>

#include "cubeclean/openblas.h"

namespace cubeclean {

namespace {

// Values per chunk: about 1 MB of doubles, so a chunk's factorisation runs
// in cache.  Every chunk but a lone one has at least `bands` rows.
constexpr size_t kChunkValues = size_t{1} << 17;

// Workspace of ?geqrf: n times a generous block size.
constexpr int64_t kQrBlock = 64;

}  // namespace

template <class T>
SpectralBasis<T>::SpectralBasis(size_t pixels, int bands)
    : pixels_(pixels), bands_(bands) {
  const size_t chunkRows = std::max<size_t>(kChunkValues / bands, bands);
  const size_t chunks = std::max<size_t>(pixels / chunkRows, 1);
  width_ = 0;
  for (size_t c = 0; c <= chunks; ++c) chunkStarts_.push_back(c * pixels / chunks);
  for (size_t c = 0; c < chunks; ++c) {
    chunkColumns_.push_back(static_cast<size_t>(width_));
    width_ += std::min<int64_t>(chunkStarts_[c + 1] - chunkStarts_[c], bands_);
  }
  rank_ = std::min<int64_t>(bands_, width_);
  w_.resize(static_cast<size_t>(bands_ * width_));
  singular_.resize(static_cast<size_t>(rank_));
  u_.resize(static_cast<size_t>(bands_ * rank_));
  vt_.resize(static_cast<size_t>(rank_ * width_));
  // Twice the divide-and-conquer driver's minimum for job "S".
  work_.resize(static_cast<size_t>(2 * (4 * rank_ * rank_ + 7 * rank_ + width_)));
  iwork_.resize(static_cast<size_t>(8 * rank_));
}

template <class T>
void SpectralBasis<T>::factorChunk(const T* cube, size_t chunk, std::vector<T>& scratch) {
  const size_t first = chunkStarts_[chunk];
  const int64_t rows = static_cast<int64_t>(chunkStarts_[chunk + 1] - first);
  const int64_t kept = std::min(rows, bands_);
  const size_t rowCount = static_cast<size_t>(rows);
  scratch.resize(rowCount * bands_ + static_cast<size_t>(bands_ * (kQrBlock + 1)));
  T* block = scratch.data();
  T* tau = block + rowCount * bands_;
  T* work = tau + bands_;
  for (int64_t b = 0; b < bands_; ++b) {
    const T* band = cube + static_cast<size_t>(b) * pixels_ + first;
    std::copy(band, band + rowCount, block + static_cast<size_t>(b) * rowCount);
  }
  const int64_t info = geqrf<T>(rows, bands_, block, rows, tau, work, bands_ * kQrBlock);
  if (info != 0) throw SvdError(rows, bands_, info);
  // Column i of this chunk's block of W is row i of R (zero left of the
  // diagonal).
  T* target = w_.data() + chunkColumns_[chunk] * bands_;
  for (int64_t i = 0; i < kept; ++i) {
    T* column = target + static_cast<size_t>(i * bands_);
    for (int64_t j = 0; j < bands_; ++j) {
      column[j] = j < i ? T(0) : block[static_cast<size_t>(i + j * rows)];
    }
  }
}

template <class T>
const std::vector<T>& SpectralBasis<T>::leftSingularVectors(const T* cube) {
  {
    BlasThreadLimit singleThreadedBlas(1);  // workers call LAPACK at once
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, chunkStarts_.size() - 1, 1),
        [&](const tbb::blocked_range<size_t>& chunks) {
          const BlasBufferLease buffer;
          std::vector<T> scratch;
          for (size_t c = chunks.begin(); c != chunks.end(); ++c) factorChunk(cube, c, scratch);
        },
        tbb::auto_partitioner());
  }
  wCopy_ = w_;
  int64_t info = gesdd<T>(bands_, width_, w_.data(), bands_, singular_.data(), u_.data(),
                          bands_, vt_.data(), rank_, work_.data(),
                          static_cast<int64_t>(work_.size()), iwork_.data());
  if (info > 0) {
    info = gesvd<T>(bands_, width_, wCopy_.data(), bands_, singular_.data(), u_.data(), bands_,
                    vt_.data(), rank_);
  }
  if (info != 0) throw SvdError(bands_, width_, info);
  return u_;
}

template class SpectralBasis<float>;
template class SpectralBasis<double>;

}  // namespace cubeclean
