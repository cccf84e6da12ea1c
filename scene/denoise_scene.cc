/*
 * Denoises a whole scene tile by tile with a loaded cubeclean module and writes the result through
 * a SceneWriter. denoiseScene fixes the settings for the good-band count, checks the tile size and
 * takes or estimates the noise sigma. For each planned tile it reads the good bands as a cube,
 * fills invalid pixels and calls cubeclean with the cube and the settingArguments scalars. It then
 * writes the weighted estimate over the tile's blend extent, adding what earlier tiles wrote where
 * extents overlap. commit is reached only after every tile, and only when some pixel held data.
 */
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "scene/no_data_fill.h"
#include "scene/noise_estimate.h"
#include "scene/scene_commands.h"
#include "scene/scene_error.h"
#include "scene/scene_writer.h"
#include "scene/signal_rank.h"
#include "scene/tile_plan.h"
#include "velmar/host/host_arrays.h"

namespace velmar::scene {

namespace {

// cubeclean's arguments after the cube, in its order.
std::vector<ArrayPtr> settingArguments(const params::CubecleanSettings& s, double sigma) {
  std::vector<ArrayPtr> arguments;
  // The order must match cubeclean's positional arguments after the cube; integer settings are
  // passed as doubles, each wrapped as its own scalar array.
  for (double value : {static_cast<double>(s.patchSize), static_cast<double>(s.searchRadius),
                       static_cast<double>(s.gridStep), static_cast<double>(s.iterations),
                       static_cast<double>(s.subspaceRank), static_cast<double>(s.groupSize),
                       sigma, s.weight, s.noiseScale}) {
    arguments.push_back(host::makeScalar(value));
  }
  return arguments;
}

template <class T>
ArrayPtr cubeArray(const std::vector<double>& values, const Window& w, int bands) {
  // Values become T first, so float rounds each double; the shape is rows x cols x bands, filled
  // row fastest, then column, then band, as the indexing below assumes.
  std::vector<T> converted(values.begin(), values.end());
  return host::makeArray<T>({static_cast<size_t>(w.rows), static_cast<size_t>(w.cols),
                             static_cast<size_t>(bands)},
                            converted);
}

template <class T>
double elementOf(const qaArray* array, size_t index) {
  // T must be the denoised array's element type, which is why singlePrecision picks the type both
  // here and when the input cube is built.
  return static_cast<const T*>(qaGetData(array))[index];
}

}  // namespace

int minimumTileEdge(const params::CubecleanSettings& settings) {
  return settings.patchSize + settings.searchRadius;
}

DenoiseSummary denoiseScene(SceneReader& scene, const std::string& outPath,
                            const DenoiseOptions& options, host::Module& cubeclean) {
  scene.requireBands();
  const SceneMetadata& m = scene.metadata();
  const std::vector<int> bands = m.goodBandIndices();
  if (bands.empty()) throw SceneError("noGoodBands", scene.path() + ": every band is marked bad");
  DenoiseSummary summary;
  summary.bandsUsed = static_cast<int>(bands.size());
  // The schedule is fit to the number of good bands, so marking bands bad can change the settings
  // every tile gets.
  summary.settings = params::fitRankSchedule(options.settings, summary.bandsUsed);
  const int minimumEdge = minimumTileEdge(summary.settings);
  // For example, patch size 5 and search radius 10 give a minimum edge of 15, so --tile 12 throws
  // badTile.
  if (options.tile < minimumEdge || options.halo < 0) {
    throw SceneError("badTile", "--tile must be at least patch size + search radius (" +
                                    std::to_string(minimumEdge) + ") and --halo at least 0");
  }
  if (options.sigma) {
    summary.sigma = *options.sigma;
  } else {
    summary.sigma = estimateSceneNoise(scene, bands);
    summary.sigmaEstimated = true;
    if (std::isnan(summary.sigma)) {
      throw SceneError("cannotEstimate", scene.path() + ": no 2 x 2 block of pixels with data "
                                         "to estimate the noise from; give --sigma");
    }
  }
  // !(sigma > 0) also rejects a NaN given through --sigma, and isfinite rejects infinity; an
  // estimated NaN was already reported above with its own message.
  if (!(summary.sigma > 0) || !std::isfinite(summary.sigma)) {
    throw SceneError("badSigma", "the noise sigma must be a positive number; it is " +
                                     std::to_string(summary.sigma) +
                                     (summary.sigmaEstimated ? " (estimated: is the scene flat?)" : ""));
  }

  OutputDescription description = describeLike(m);
  description.dataType = options.output.dataType;
  description.noData = m.noData ? *m.noData : std::numeric_limits<double>::quiet_NaN();
  std::unique_ptr<SceneWriter> writer = SceneWriter::create(outPath, description, options.output.force);

  const std::vector<Tile> tiles =
      planTiles(m.rows, m.cols, options.tile, options.halo, minimumEdge);
  summary.tiles = static_cast<int>(tiles.size());
  // A single tile has no borders to blend across.
  const int blend = tiles.size() > 1 ? blendWidth(tiles, options.halo) : 0;
  summary.blend = blend;
  const params::CubecleanSettings& s = summary.settings;
  summary.lowestRank = s.subspaceRank;  // no tile's rank is above it

  Progress progress("tiles", static_cast<long long>(tiles.size()), options.output.progress);
  std::vector<double> cube;
  std::vector<uint8_t> valid;
  std::vector<ArrayPtr> results;
  size_t validPixels = 0;
  const int nBands = static_cast<int>(bands.size());
  for (const Tile& tile : tiles) {
    const Window& r = tile.read;
    cube.resize(static_cast<size_t>(r.rows) * r.cols * nBands);
    // When fillInvalid finds no good pixel, cubeclean is not called and denoised stays null, so
    // the tile writes only no-data.
    scene.read(r, bands, Layout::kCube, cube.data(), valid);
    const size_t good = fillInvalid(cube.data(), valid, nBands);
    validPixels += good;
    const qaArray* denoised = nullptr;
    if (good > 0) {
      ArrayPtr input = options.singlePrecision ? cubeArray<float>(cube, r, nBands)
                                               : cubeArray<double>(cube, r, nBands);
      params::CubecleanSettings tileSettings = s;
      if (options.fitRankToTile) {
        // The tile's own signal rank is kept between 1 and the schedule's rank: an estimate of 12
        // under a rank of 8 gives 8, and 0 gives 1.
        tileSettings.subspaceRank =
            std::clamp(signalRank(cube.data(), valid, nBands, summary.sigma), 1, s.subspaceRank);
      }
      summary.lowestRank = std::min(summary.lowestRank, tileSettings.subspaceRank);
      summary.highestRank = std::max(summary.highestRank, tileSettings.subspaceRank);
      const std::vector<ArrayPtr> settings = settingArguments(tileSettings, summary.sigma);
      std::vector<const qaArray*> inputs = {input.get()};
      for (const ArrayPtr& value : settings) inputs.push_back(value.get());
      // results is reused across tiles; results[0] owns the denoised cube, so the denoised pointer
      // is valid only until results.clear() below.
      cubeclean.callInto(1, inputs, results);
      denoised = results[0].get();
    }
    // The tile's weighted estimate over its blend extent, every scene band,
    // no-data where there is none; added to what earlier tiles wrote there.
    const TileBlend weights(tile, m.rows, m.cols, blend);
    const Window& e = weights.extent();
    const size_t extentPixels = static_cast<size_t>(e.rows) * e.cols;
    const size_t readPixels = static_cast<size_t>(r.rows) * r.cols;
    // Made here and released with the tile, not kept through the next
    // tile's call, whose own peak they would add to.
    std::vector<double> out(extentPixels * m.bands, description.noData), earlier;
    // Earlier values are read back only where this extent overlaps earlier tiles and there is an
    // estimate to add to them.
    const bool shared = weights.sharedWithEarlier(e.row, e.col);
    if (shared && denoised != nullptr) {
      earlier.resize(out.size());
      writer->read(e, Layout::kCube, earlier.data());
    }
    // bands[k] maps the k-th good band to its plane among all scene bands; planes of bad bands
    // keep the no-data value in out.
    for (int k = 0; k < nBands && denoised != nullptr; ++k) {
      const size_t plane = static_cast<size_t>(bands[k]) * extentPixels;
      for (int col = 0; col < e.cols; ++col) {
        for (int row = 0; row < e.rows; ++row) {
          // Maps an extent pixel into the read window, column-major with row fastest: extent at
          // row 10, col 20, read window at row 4, col 16 with 30 rows puts extent pixel (0, 0) at
          // (20 - 16) * 30 + (10 - 4) = 126.
          const size_t source =
              static_cast<size_t>(e.col - r.col + col) * r.rows + (e.row - r.row + row);
          // Pixels invalid in the read keep the no-data value in out for this band, and earlier
          // values are not added there.
          if (!valid[source]) continue;
          const size_t index = k * readPixels + source;
          const double estimate = options.singlePrecision ? elementOf<float>(denoised, index)
                                                          : elementOf<double>(denoised, index);
          const size_t target = plane + static_cast<size_t>(col) * e.rows + row;
          // Each tile contributes its estimate times its blend weight; where the extent is shared,
          // the earlier tiles' weighted sum read back above is added.
          out[target] = weights.weight(e.row + row, e.col + col) * estimate;
          if (shared && weights.sharedWithEarlier(e.row + row, e.col + col)) {
            out[target] += earlier[target];
          }
        }
      }
    }
    // The whole extent is written, no-data parts included, so the writer holds this tile's sums
    // before the next tile reads them back.
    writer->write(e, Layout::kCube, out.data());
    // Hand the call's freed heap pages back: the module's many mid-sized
    // buffers otherwise fragment the threads' heaps, and the peak grew with
    // the number of tiles.
    results.clear();
    malloc_trim(0);
    progress.advance(1);
  }
  progress.finish();
  // This check runs only after every tile has been written, so an all-no-data scene throws before
  // commit is reached.
  if (validPixels == 0) {
    throw SceneError("allNoData", scene.path() + ": every pixel is no-data or non-finite");
  }
  writer->commit();
  return summary;
}

}  // namespace velmar::scene
