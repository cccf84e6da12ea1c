#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <new>

#include "scene/band_planes.h"
#include "scene/endmember_library.h"
#include "scene/scene_commands.h"
#include "scene/scene_error.h"
#include "scene/scene_metadata.h"
#include "scene/scene_writer.h"
#include "velmar/host/host_arrays.h"

namespace velmar::scene {

namespace {

// posfit's tolerance on the dual vector.
constexpr double kPosfitTolerance = 1e-12;

// Scene values converted and solved at a time: a piece's spectra (512 KB)
// stay in the cache of the core that solves them.
constexpr size_t kPieceValues = 1 << 16;

ArrayPtr uninitialisedMatrix(size_t rows, size_t cols) {
  const size_t dims[2] = {rows, cols};
  ArrayPtr array(qaCreateUninitNumericArray(2, dims, qaDOUBLE_CLASS, qaREAL));
  if (!array) throw std::bad_alloc();
  return array;
}

const double* values(const qaArray* array) { return static_cast<const double*>(qaGetData(array)); }
double* values(qaArray* array) { return static_cast<double*>(qaGetData(array)); }

// Abundances of spectra with data: one sumfit call, or a posfit call per
// spectrum.  Holds the endmembers (and their Gram matrix for posfit); solve
// may be called from several threads at once (calls of a module may
// overlap).
class AbundanceSolver {
 public:
  AbundanceSolver(host::Module& module, bool nonNegativeOnly, const std::vector<double>& endmembers,
                  int bands, int count)
      : module_(module), nonNegativeOnly_(nonNegativeOnly), bands_(bands), count_(count),
        endmembers_(host::makeArray<double>({static_cast<size_t>(bands), static_cast<size_t>(count)},
                                            endmembers)) {
    if (nonNegativeOnly_) {
      std::vector<double> gram(static_cast<size_t>(count) * count);
      for (int i = 0; i < count; ++i) {
        for (int j = 0; j < count; ++j) {
          double sum = 0;
          for (int b = 0; b < bands; ++b) {
            sum += endmembers[static_cast<size_t>(i) * bands + b] *
                   endmembers[static_cast<size_t>(j) * bands + b];
          }
          gram[static_cast<size_t>(j) * count + i] = sum;
        }
      }
      gram_ = host::makeArray<double>({static_cast<size_t>(count), static_cast<size_t>(count)}, gram);
    }
  }

  // `spectra`: bands x n, every pixel with data.  Returns count x n.
  ArrayPtr solve(const qaArray* spectra) const {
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
          for (int k = 0; k < bands_; ++k) sum += e[static_cast<size_t>(i) * bands_ + k] * spectrum[k];
          b[i] = sum;
        }
        // Each thread has its own arguments.
        module_.callInto(1, {gram_.get(), rightSide.get(), tolerance.get()}, results);
        const double* x = values(results[0].get());
        std::copy(x, x + count_, out + p * count_);
      }
    });
    return abundances;
  }

  const double* endmembers() const { return values(endmembers_.get()); }

 private:
  host::Module& module_;
  bool nonNegativeOnly_;
  int bands_;
  int count_;
  ArrayPtr endmembers_;
  ArrayPtr gram_;
};

// Where a piece's results go: `count` pixels' abundances (endmembers per
// pixel) and RMS residuals (null: none) in a block's output buffers.
struct PieceOutput {
  double* abundances;
  double* residuals;
};

// Unmixes the pixels of one block, a piece at a time: converts a piece's
// spectra, solves its pixels with data and writes its outputs (no-data
// where a pixel has none).  Pieces run in parallel; each call of unmixPiece
// owns its buffers, so any thread may call it.
class PieceUnmixer {
 public:
  PieceUnmixer(const AbundanceSolver& solver, int bands, int endmembers, double noData)
      : solver_(solver), bands_(bands), endmembers_(endmembers), noData_(noData) {}

  // Returns the number of pixels with data among [first, first + count).
  size_t unmixPiece(const BandPlanes& planes, size_t first, size_t count, PieceOutput out) const {
    const size_t L = bands_, p = endmembers_;
    ArrayPtr spectra = uninitialisedMatrix(L, count);
    std::vector<uint8_t> valid(count);
    const size_t withData = planes.spectra(first, count, values(spectra.get()), valid.data());
    if (withData < count) spectra = packed(spectra.get(), valid, withData);
    ArrayPtr abundances = withData > 0 ? solver_.solve(spectra.get()) : nullptr;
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
        const double* spectrum = values(spectra.get()) + j * L;
        double sum = 0;
        for (size_t b = 0; b < L; ++b) {
          double fit = 0;
          for (size_t k = 0; k < p; ++k) fit += e[k * L + b] * x[k];
          sum += (spectrum[b] - fit) * (spectrum[b] - fit);
        }
        out.residuals[first + i] = std::sqrt(sum / L);
      }
      ++j;
    }
    return withData;
  }

 private:
  // The spectra of the pixels with data, in order.
  ArrayPtr packed(const qaArray* spectra, const std::vector<uint8_t>& valid, size_t withData) const {
    ArrayPtr result = uninitialisedMatrix(bands_, withData);
    const double* from = values(spectra);
    double* to = values(result.get());
    for (size_t i = 0; i < valid.size(); ++i) {
      if (valid[i]) to = std::copy_n(from + i * bands_, bands_, to);
    }
    return result;
  }

  const AbundanceSolver& solver_;
  size_t bands_;
  size_t endmembers_;
  double noData_;
};

}  // namespace

UnmixSummary unmixScene(SceneReader& scene, const std::string& libraryPath,
                        const std::string& outPath, const UnmixOptions& options,
                        host::Module& module,
                        const std::function<void(const std::string&)>& note) {
  scene.requireBands();
  const SceneMetadata& m = scene.metadata();
  const EndmemberLibrary library = readEndmembers(libraryPath);
  const BandMatch match = matchBands(
      library, wavelengthsInNanometres(m.wavelengths, m.wavelengthUnits), m.goodBands);
  UnmixSummary summary;
  summary.endmembers = library.count();
  summary.bandsUsed = static_cast<int>(match.sceneBands.size());
  summary.leftOut = match.leftOut;
  if (!match.leftOut.empty()) {
    note(std::to_string(match.leftOut.size()) +
         " scene bands lie outside the library's wavelength range and are left out");
  }

  OutputDescription description = describeLike(m);
  description.dataType = options.output.dataType;
  description.noData = m.noData ? *m.noData : std::numeric_limits<double>::quiet_NaN();
  description.bands = library.count();
  description.bandNames = library.names;
  description.wavelengths.clear();
  description.fwhm.clear();
  description.wavelengthUnits.clear();
  description.goodBands.clear();
  std::unique_ptr<SceneWriter> abundanceWriter =
      SceneWriter::create(outPath, description, options.output.force);
  std::unique_ptr<SceneWriter> residualWriter;
  if (!options.residualPath.empty()) {
    OutputDescription residual = description;
    residual.bands = 1;
    residual.bandNames = {"rms residual"};
    residualWriter = SceneWriter::create(options.residualPath, residual, options.output.force);
  }

  const int L = summary.bandsUsed;
  const int p = summary.endmembers;
  const AbundanceSolver solver(module, options.nonNegativeOnly, match.endmembers, L, p);
  const PieceUnmixer unmixer(solver, L, p, description.noData);
  const long long perLine = static_cast<long long>(m.cols) * L;
  const int linesPerBlock =
      static_cast<int>(std::clamp<long long>(options.blockValues / perLine, 1, m.rows));
  const std::vector<Window> blocks = planLineBlocks(m.rows, m.cols, linesPerBlock);
  const size_t piecePixels = std::max<size_t>(1, kPieceValues / L);

  // One block is read (on another thread) while the one before is unmixed,
  // and written (on a third) while the one after is unmixed.
  auto readBlock = [&scene, &match](Window w, BandPlanes planes) {
    scene.readPlanes(w, match.sceneBands, planes);
    return planes;
  };
  struct BlockOutput {
    std::vector<double> abundances;  // endmembers per pixel
    std::vector<double> residuals;   // empty without a residual output
  };
  auto writeBlock = [&abundanceWriter, &residualWriter](Window w, BlockOutput out) {
    abundanceWriter->write(w, Layout::kPixels, out.abundances.data());
    if (residualWriter) residualWriter->write(w, Layout::kPixels, out.residuals.data());
    return out;
  };
  Progress progress("lines", m.rows, options.output.progress);
  BandPlanes spare;
  BlockOutput output;
  std::future<BandPlanes> next = std::async(std::launch::async, readBlock, blocks[0], BandPlanes());
  std::future<BlockOutput> written;
  for (size_t k = 0; k < blocks.size(); ++k) {
    BandPlanes planes = next.get();
    if (k + 1 < blocks.size()) {
      next = std::async(std::launch::async, readBlock, blocks[k + 1], std::move(spare));
    }
    const size_t pixels = planes.pixels();
    output.abundances.resize(pixels * p);
    if (residualWriter) output.residuals.resize(pixels);
    const PieceOutput out{output.abundances.data(),
                          residualWriter ? output.residuals.data() : nullptr};
    const size_t pieces = (pixels + piecePixels - 1) / piecePixels;
    summary.pixels += tbb::parallel_reduce(
        tbb::blocked_range<size_t>(0, pieces, 1), 0LL,
        [&](const tbb::blocked_range<size_t>& range, long long withData) {
          for (size_t i = range.begin(); i != range.end(); ++i) {
            const size_t first = i * piecePixels;
            withData += static_cast<long long>(
                unmixer.unmixPiece(planes, first, std::min(piecePixels, pixels - first), out));
          }
          return withData;
        },
        [](long long a, long long b) { return a + b; });
    BlockOutput free = written.valid() ? written.get() : BlockOutput();
    written = std::async(std::launch::async, writeBlock, blocks[k], std::move(output));
    output = std::move(free);
    spare = std::move(planes);
    progress.advance(blocks[k].rows);
  }
  written.get();
  progress.finish();
  if (summary.pixels == 0) {
    throw SceneError("allNoData", scene.path() + ": every pixel is no-data or non-finite");
  }
  abundanceWriter->commit();
  if (residualWriter) residualWriter->commit();
  return summary;
}

}  // namespace velmar::scene
