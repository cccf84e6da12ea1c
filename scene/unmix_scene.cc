/*
 * Unmixes a whole scene into endmember abundance images, block of lines by block. It matches the
 * library's bands to the scene's wavelengths, creates an abundance writer and an optional
 * RMS-residual writer, and builds one AbundanceSolver and PieceUnmixer. Each block is read on an
 * async thread while the block before is solved in parallel pieces with TBB, and written on
 * another thread while the next is solved; the BandPlanes and output buffers pass between these
 * stages for reuse. Outputs are committed only after every block is written and at least one pixel
 * held data.
 */
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <future>
#include <limits>

#include "scene/band_planes.h"
#include "scene/endmember_library.h"
#include "scene/piece_unmixer.h"
#include "scene/scene_commands.h"
#include "scene/scene_error.h"
#include "scene/scene_metadata.h"
#include "scene/scene_writer.h"

namespace velmar::scene {

namespace {

// Scene values converted and solved at a time: a piece's spectra (512 KB)
// stay in the cache of the core that solves them.
constexpr size_t kPieceValues = 1 << 16;

}  // namespace

UnmixSummary unmixScene(SceneReader& scene, const std::string& libraryPath,
                        const std::string& outPath, const UnmixOptions& options,
                        host::Module& module,
                        const std::function<void(const std::string&)>& note) {
  // Fails on a band-less container before the library is read or any output is created.
  scene.requireBands();
  // Checked before either writer is created.
  if (!options.residualPath.empty() && sameOutput(outPath, options.residualPath)) {
    throw SceneError("badOutputName", "--residual " + options.residualPath + " names the same file "
                                      "as the abundances " + outPath + "; give it another name");
  }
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
  // Without an input no-data value, no-data pixels are marked with NaN.
  description.noData = m.noData ? *m.noData : std::numeric_limits<double>::quiet_NaN();
  description.bands = library.count();
  description.bandNames = library.names;
  // Output bands are endmembers, so the scene's spectral metadata no longer applies.
  description.wavelengths.clear();
  description.fwhm.clear();
  description.wavelengthUnits.clear();
  description.goodBands.clear();
  std::unique_ptr<SceneWriter> abundanceWriter =
      SceneWriter::create(outPath, description, options.output.force);
  std::unique_ptr<SceneWriter> residualWriter;
  if (!options.residualPath.empty()) {
    // A copy, so the residual shares size, georeferencing, data type and no-data value.
    OutputDescription residual = description;
    residual.bands = 1;
    residual.bandNames = {"rms residual"};
    residualWriter = SceneWriter::create(options.residualPath, residual, options.output.force);
  }

  const int L = summary.bandsUsed;
  const int p = summary.endmembers;
  const AbundanceSolver solver(module, options.nonNegativeOnly, match.endmembers, L, p);
  PieceUnmixer unmixer(solver, L, p, description.noData);
  const long long perLine = static_cast<long long>(m.cols) * L;
  // For 1000 columns, 200 used bands and blockValues 4,000,000: 200,000 values per line give 20
  // lines per block; the clamp keeps at least one line and at most the scene.
  const int linesPerBlock =
      static_cast<int>(std::clamp<long long>(options.blockValues / perLine, 1, m.rows));
  const std::vector<Window> blocks = planLineBlocks(m.rows, m.cols, linesPerBlock);
  // With L = 200, 65536 / 200 gives 327 pixels per piece.
  const size_t piecePixels = std::max<size_t>(1, kPieceValues / L);

  // One block is read (on another thread) while the one before is unmixed,
  // and written (on a third) while the one after is unmixed.
  auto readBlock = [&scene, &match](Window w, BandPlanes planes) {
    // planes goes in by value and comes back, so its buffers move between the reading thread and
    // the loop.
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
      // Reads into the planes of the block unmixed last time, so only two BandPlanes circulate.
      next = std::async(std::launch::async, readBlock, blocks[k + 1], std::move(spare));
    }
    const size_t pixels = planes.pixels();
    output.abundances.resize(pixels * p);
    if (residualWriter) output.residuals.resize(pixels);
    const PieceOutput out{output.abundances.data(),
                          residualWriter ? output.residuals.data() : nullptr};
    // For 1000 pixels and 327 per piece: 4 pieces, the last of 19 pixels.
    const size_t pieces = (pixels + piecePixels - 1) / piecePixels;
    // Pieces fill disjoint slices of out; their unmixPiece counts are summed into summary.pixels.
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
    // Waits for the previous block's write, so writes happen one at a time in block order, and
    // takes its buffers back.
    BlockOutput reusable = written.valid() ? written.get() : BlockOutput();
    written = std::async(std::launch::async, writeBlock, blocks[k], std::move(output));
    output = std::move(reusable);
    spare = std::move(planes);
    progress.advance(blocks[k].rows);
  }
  // The last write must finish before the writers commit.
  written.get();
  progress.finish();
  // Checked before any commit, so an all-no-data scene publishes nothing.
  if (summary.pixels == 0) {
    throw SceneError("allNoData", scene.path() + ": every pixel is no-data or non-finite");
  }
  abundanceWriter->commit();
  if (residualWriter) residualWriter->commit();
  return summary;
}

}  // namespace velmar::scene
