// The work of velmar-scene's commands over open scenes: denoising in tiles
// with a halo (one cubeclean call per tile) and unmixing in blocks of lines
// (sumfit, or posfit per pixel), each writing its result as it completes.
// The modules are called through host::Module handles the caller loads.
// Run a command from one thread; unmix spreads its pieces of a block (and
// the posfit calls within them) over TBB.
#ifndef VELMAR_SCENE_SCENE_COMMANDS_H_
#define VELMAR_SCENE_SCENE_COMMANDS_H_

#include <functional>
#include <optional>
#include <string>

#include "params/cubeclean_params.h"
#include "scene/progress.h"
#include "scene/scene_reader.h"
#include "velmar/host/module_loader.h"

namespace velmar::scene {

// Settings of any command that writes a scene.
struct OutputOptions {
  bool force = false;                // overwrite existing outputs
  std::string dataType = "Float32";  // "Float32" or "Float64"
  ProgressStyle progress = ProgressStyle::kQuiet;
};

// Default tile core and halo, in pixels.  On a 1024 x 1024 x 31 synthetic
// scene with noise 0.05 (bench/scene/denoise_bench.py), each tile's rank
// fitted: tiles of 256/16 gave 2.7 dB more than one whole-cube call at 1.2
// times its CPU time and 0.22 times its peak memory, 384/24 1.8 dB more at
// 0.33 times the memory (over the bound of a quarter).  Each tile core is as
// good near its borders as elsewhere (within 0.1 dB, against the whole
// cube).  On Jasper Ridge (100 x 100) tiles of 32 to 64 gain 0.5 to 0.8 dB
// over one call: scenes of many materials may do better with smaller tiles.
// The halo is above patch size - 1 + search radius, so border patches see
// their whole search window.
constexpr int kDefaultTile = 256;
constexpr int kDefaultHalo = 16;

struct DenoiseOptions {
  std::optional<double> sigma;  // none: estimated from the data
  params::CubecleanSettings settings = params::cubecleanDefaults();
  bool singlePrecision = true;
  int tile = kDefaultTile;
  int halo = kDefaultHalo;
  // Each tile's first subspace rank is settings.subspaceRank lowered to the
  // number of spectral components its data shows above the noise
  // (signal_rank.h), at least 1; false keeps settings.subspaceRank.
  bool fitRankToTile = true;
  OutputOptions output;
};

// What a run did, for the command to print.
struct DenoiseSummary {
  double sigma = 0;
  bool sigmaEstimated = false;
  params::CubecleanSettings settings;  // as fitted to the bands used
  int tiles = 0;
  int blend = 0;  // pixels each side of a tile border over which tiles blend
  int bandsUsed = 0;
  int lowestRank = 0;  // first subspace ranks of the tiles' calls
  int highestRank = 0;
};

// Denoises the good bands of `scene` into `outPath`.  No-data pixels of a
// tile are filled with the tile's mean spectrum of valid pixels before the
// call, and written back as no-data; bad bands are written as no-data.
// Throws SceneError (allNoData, badSigma, ...) or host::HostError.
DenoiseSummary denoiseScene(SceneReader& scene, const std::string& outPath,
                            const DenoiseOptions& options, host::Module& cubeclean);

// Tile edge below which an edge tile is merged into its neighbour: a
// patch and its whole search window.
int minimumTileEdge(const params::CubecleanSettings& settings);

struct UnmixOptions {
  bool nonNegativeOnly = false;  // posfit instead of sumfit
  std::string residualPath;      // "" for none
  OutputOptions output;
  long long blockValues = 4 << 20;  // scene values read per block of lines (two blocks in memory)
};

struct UnmixSummary {
  int endmembers = 0;
  int bandsUsed = 0;
  std::vector<int> leftOut;  // good scene bands outside the library's range
  long long pixels = 0;      // pixels unmixed (valid)
};

// Unmixes `scene` with the endmembers at `libraryPath` into `outPath`
// (abundance bands named by endmember).  `note` receives messages for the
// user (bands left out).  Throws SceneError or host::HostError.
UnmixSummary unmixScene(SceneReader& scene, const std::string& libraryPath,
                        const std::string& outPath, const UnmixOptions& options,
                        host::Module& solver, const std::function<void(const std::string&)>& note);

}  // namespace velmar::scene

#endif  // VELMAR_SCENE_SCENE_COMMANDS_H_
