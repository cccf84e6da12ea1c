// The global spectral subspace of a cube: the left singular vectors of its
// B×MN unfolding Y (band fastest), computed without forming Y.
//
// The cube, stored pixel-fastest, is X = Yᵀ (MN×B).  Its rows are cut into
// fixed chunks, each factored X_c = Q_c·R_c in parallel; then
// W = [R_1ᵀ … R_Cᵀ] (B×C·B) has W·Wᵀ = Σ R_cᵀR_c = XᵀX = Y·Yᵀ, so W and Y
// share their singular values and left singular vectors, and the economy
// SVD (?gesdd, job "S") of the small W gives them.  Compared with an SVD of
// Y itself this reads the cube once, in parallel, and skips the MN-long
// right singular vectors nobody uses.
//
// The chunking depends only on the cube's size, so results do not depend on
// the thread count.  One object serves the iterations of one denoising call
// on one thread; it calls LAPACK from TBB workers with OpenBLAS limited to
// one thread for the duration.
#ifndef CUBECLEAN_SPECTRAL_BASIS_H_
#define CUBECLEAN_SPECTRAL_BASIS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cubeclean {

template <class T>
class SpectralBasis {
 public:
  SpectralBasis(size_t pixels, int bands);

  // Left singular vectors of the unfolding of `cube` (pixels×bands,
  // column-major), by decreasing singular value: bands × min(bands, pixels)
  // values, column-major.  Throws SvdError when both SVD drivers fail.
  const std::vector<T>& leftSingularVectors(const T* cube);

  // First row of each chunk, and the end: chunk c is rows
  // [chunkStarts()[c], chunkStarts()[c + 1]).
  const std::vector<size_t>& chunkStarts() const { return chunkStarts_; }

 private:
  // Factors chunk `chunk` of the cube and stores its Rᵀ in w_.
  void factorChunk(const T* cube, size_t chunk, std::vector<T>& scratch);

  const size_t pixels_;
  const int64_t bands_;
  std::vector<size_t> chunkStarts_;
  std::vector<size_t> chunkColumns_;  // first column of W of each chunk
  int64_t width_;                     // columns of W
  int64_t rank_;                      // min(bands, pixels)
  std::vector<T> w_;
  std::vector<T> wCopy_;  // for the QR-iteration driver, should ?gesdd fail
  std::vector<T> singular_;
  std::vector<T> u_;
  std::vector<T> vt_;
  std::vector<T> work_;
  std::vector<int64_t> iwork_;
};

}  // namespace cubeclean

#endif  // CUBECLEAN_SPECTRAL_BASIS_H_
