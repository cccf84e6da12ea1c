#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <future>
#include <mutex>
#include <new>

#include "scene/endmember_library.h"
#include "scene/scene_commands.h"
#include "scene/scene_error.h"
#include "scene/scene_metadata.h"
#include "scene/scene_writer.h"
#include "velmar/host_arrays.h"

namespace velmar::scene {

namespace {

// Whether one loaded module may run calls from several threads at once.
// The host's Module does not promise it yet, so posfit calls take a lock
// (the per-pixel products and residuals still run in parallel).
constexpr bool kModuleCallsMayOverlap = false;

// posfit's tolerance on the dual vector.
constexpr double kPosfitTolerance = 1e-12;

// Abundances (endmembers x pixels) of the valid pixels of one block.
class BlockSolver {
 public:
  BlockSolver(host::Module& module, bool nonNegativeOnly, const std::vector<double>& endmembers,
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

  // `pixels`: bands x n (host array); pixels without data (valid 0) hold
  // zeros and their abundances are not used.  Returns count x n.
  std::vector<double> solve(const qaArray* pixels, const std::vector<uint8_t>& valid) {
    const size_t n = valid.size();
    std::vector<double> abundances(static_cast<size_t>(count_) * n);
    if (n == 0) return abundances;
    if (!nonNegativeOnly_) {
      std::vector<ArrayPtr> results;
      module_.callInto(1, {endmembers_.get(), pixels}, results);
      const double* x = static_cast<const double*>(qaGetData(results[0].get()));
      std::copy(x, x + abundances.size(), abundances.begin());
      return abundances;
    }
    const double* y = static_cast<const double*>(qaGetData(pixels));
    const double* e = static_cast<const double*>(qaGetData(endmembers_.get()));
    std::mutex callLock;
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& range) {
      ArrayPtr rightSide = host::makeArray<double>({static_cast<size_t>(count_), 1});
      ArrayPtr tolerance = host::makeScalar(kPosfitTolerance);
      std::vector<ArrayPtr> results;
      double* b = static_cast<double*>(qaGetData(rightSide.get()));
      for (size_t p = range.begin(); p != range.end(); ++p) {
        if (!valid[p]) continue;
        const double* spectrum = y + p * bands_;
        for (int i = 0; i < count_; ++i) {
          double sum = 0;
          for (int k = 0; k < bands_; ++k) sum += e[static_cast<size_t>(i) * bands_ + k] * spectrum[k];
          b[i] = sum;
        }
        std::unique_lock<std::mutex> lock(callLock, std::defer_lock);
        if (!kModuleCallsMayOverlap) lock.lock();
        module_.callInto(1, {gram_.get(), rightSide.get(), tolerance.get()}, results);
        if (lock.owns_lock()) lock.unlock();
        const double* x = static_cast<const double*>(qaGetData(results[0].get()));
        std::copy(x, x + count_, abundances.begin() + p * count_);
      }
    });
    return abundances;
  }

  const double* endmembers() const { return static_cast<const double*>(qaGetData(endmembers_.get())); }

 private:
  host::Module& module_;
  bool nonNegativeOnly_;
  int bands_;
  int count_;
  ArrayPtr endmembers_;
  ArrayPtr gram_;
};

}  // namespace

UnmixSummary unmixScene(SceneReader& scene, const std::string& libraryPath,
                        const std::string& outPath, const UnmixOptions& options,
                        host::Module& solver,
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
  BlockSolver blockSolver(solver, options.nonNegativeOnly, match.endmembers, L, p);
  const long long perLine = static_cast<long long>(m.cols) * L;
  const int linesPerBlock =
      static_cast<int>(std::clamp<long long>(options.blockValues / perLine, 1, m.rows));
  const std::vector<Window> blocks = planLineBlocks(m.rows, m.cols, linesPerBlock);

  // One block is read (on another thread) while the one before is solved.
  struct Block {
    Window window;
    ArrayPtr pixels;  // L x window pixels; zeros where there is no data
    std::vector<uint8_t> valid;
    size_t validCount = 0;
  };
  auto readBlock = [&scene, &match, L](Window w, ArrayPtr buffer) {
    Block block;
    block.window = w;
    const size_t pixels = static_cast<size_t>(w.rows) * w.cols;
    if (!buffer || qaGetN(buffer.get()) != pixels) {
      const size_t dims[2] = {static_cast<size_t>(L), pixels};
      buffer.reset(qaCreateUninitNumericArray(2, dims, qaDOUBLE_CLASS, qaREAL));
      if (!buffer) throw std::bad_alloc();
    }
    double* values = static_cast<double*>(qaGetData(buffer.get()));
    scene.read(w, match.sceneBands, Layout::kPixels, values, block.valid);
    for (size_t i = 0; i < pixels; ++i) {
      if (block.valid[i]) {
        ++block.validCount;
      } else {
        std::fill_n(values + i * L, L, 0.0);
      }
    }
    block.pixels = std::move(buffer);
    return block;
  };

  Progress progress("lines", m.rows, options.output.progress);
  std::vector<double> abundanceOut, residualOut;
  ArrayPtr spare;
  std::future<Block> next = std::async(std::launch::async, readBlock, blocks[0], ArrayPtr());
  for (size_t k = 0; k < blocks.size(); ++k) {
    Block block = next.get();
    if (k + 1 < blocks.size()) {
      next = std::async(std::launch::async, readBlock, blocks[k + 1], std::move(spare));
    }
    const Window& w = block.window;
    const size_t pixels = block.valid.size();
    const std::vector<double> abundances = blockSolver.solve(block.pixels.get(), block.valid);
    abundanceOut.assign(pixels * p, description.noData);
    if (residualWriter) residualOut.assign(pixels, description.noData);
    const double* e = blockSolver.endmembers();
    const double* y = static_cast<const double*>(qaGetData(block.pixels.get()));
    tbb::parallel_for(tbb::blocked_range<size_t>(0, pixels), [&](const tbb::blocked_range<size_t>& range) {
      for (size_t i = range.begin(); i != range.end(); ++i) {
        if (!block.valid[i]) continue;
        const double* a = abundances.data() + i * p;
        std::copy_n(a, p, abundanceOut.data() + i * p);
        if (residualWriter) {
          const double* spectrum = y + i * L;
          double sum = 0;
          for (int b = 0; b < L; ++b) {
            double fit = 0;
            for (int j = 0; j < p; ++j) fit += e[static_cast<size_t>(j) * L + b] * a[j];
            sum += (spectrum[b] - fit) * (spectrum[b] - fit);
          }
          residualOut[i] = std::sqrt(sum / L);
        }
      }
    });
    abundanceWriter->write(w, Layout::kPixels, abundanceOut.data());
    if (residualWriter) residualWriter->write(w, Layout::kPixels, residualOut.data());
    summary.pixels += static_cast<long long>(block.validCount);
    spare = std::move(block.pixels);
    progress.advance(w.rows);
  }
  progress.finish();
  if (summary.pixels == 0) {
    throw SceneError("allNoData", scene.path() + ": every pixel is no-data or non-finite");
  }
  abundanceWriter->commit();
  if (residualWriter) residualWriter->commit();
  return summary;
}

}  // namespace velmar::scene
