// Unmixing one piece of a block of lines: its spectra converted from the
// block's band planes, the pixels with data solved by sumfit (one call) or
// posfit (one call per pixel) through the loaded module, and the
// abundances and RMS residuals written into the block's outputs.
#ifndef VELMAR_SCENE_PIECE_UNMIXER_H_
#define VELMAR_SCENE_PIECE_UNMIXER_H_

#include <mutex>
#include <vector>

#include "scene/band_planes.h"
#include "velmar/host/module_loader.h"

namespace velmar::scene {

// Abundances of spectra with data: one sumfit call, or a posfit call per
// spectrum.  Holds the endmembers (and their Gram matrix for posfit); solve
// may be called from several threads at once (calls of a module may
// overlap).
class AbundanceSolver {
 public:
  // `endmembers`: bands x count, band fastest.
  AbundanceSolver(host::Module& module, bool nonNegativeOnly, const std::vector<double>& endmembers,
                  int bands, int count);

  // `spectra`: bands x n, every pixel with data.  Returns count x n.
  ArrayPtr solve(const qaArray* spectra) const;

  const double* endmembers() const;

 private:
  host::Module& module_;
  bool nonNegativeOnly_;
  int bands_;
  int count_;
  ArrayPtr endmembers_;
  ArrayPtr gram_;
};

// Where a piece's results go: a block's output buffers, abundances
// (endmembers per pixel) and RMS residuals (null: none), from the block's
// first pixel.
struct PieceOutput {
  double* abundances;
  double* residuals;
};

// Double matrices kept for reuse: a fresh spectra matrix for every piece
// (512 KB) would be mapped, faulted in page by page and handed back to the
// system piece after piece.  Owns the matrices it keeps; any thread may
// call it.
class MatrixPool {
 public:
  // A kept rows x cols matrix (values left over) or a new one.
  ArrayPtr take(size_t rows, size_t cols);
  void keep(ArrayPtr matrix);

 private:
  std::mutex mutex_;
  std::vector<ArrayPtr> kept_;
};

// Unmixes pieces of a block: converts a piece's spectra, solves its pixels
// with data and writes its outputs (no-data where a pixel has none).  Each
// call works on buffers of its own, so pieces may be unmixed on any
// threads at once.
class PieceUnmixer {
 public:
  PieceUnmixer(const AbundanceSolver& solver, int bands, int endmembers, double noData)
      : solver_(solver), bands_(bands), endmembers_(endmembers), noData_(noData) {}

  // Unmixes pixels [first, first + count) of `planes`; returns how many of
  // them hold data.
  size_t unmixPiece(const BandPlanes& planes, size_t first, size_t count, PieceOutput out);

 private:
  ArrayPtr packed(const qaArray* spectra, const std::vector<uint8_t>& valid, size_t withData) const;

  const AbundanceSolver& solver_;
  size_t bands_;
  size_t endmembers_;
  double noData_;
  MatrixPool spectra_;
};

}  // namespace velmar::scene

#endif  // VELMAR_SCENE_PIECE_UNMIXER_H_
