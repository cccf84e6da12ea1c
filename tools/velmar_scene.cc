// velmar-scene: denoises, unmixes, describes and previews hyperspectral
// scene files (ENVI, GeoTIFF, HDF5/netCDF subdatasets, .npy) of any size,
// calling cubeclean, sumfit and posfit through the host loader.
//
//   velmar-scene [--modules DIR] COMMAND ARGUMENTS [OPTIONS]
//
// Commands: info, denoise, unmix, preview (see usage below and README.md).
#include <malloc.h>
#include <signal.h>

#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "params/cubeclean_params.h"
#include "scene/preview.h"
#include "scene/scene_commands.h"
#include "scene/scene_error.h"
#include "scene/scene_reader.h"
#include "velmar/host/module_loader.h"

namespace {

using namespace velmar::scene;

constexpr char kUsage[] =
    "usage: velmar-scene [--modules DIR] COMMAND ...\n"
    "  info SCENE\n"
    "  denoise IN OUT --sigma S|auto [--precision single|double] [--tile N] [--halo H]\n"
    "          [--patch-size N] [--search-radius N] [--grid-step N] [--iterations N]\n"
    "          [--subspace-rank N] [--fixed-rank] [--group-size N] [--weight X]\n"
    "          [--noise-scale X]\n"
    "  unmix IN ENDMEMBERS OUT [--sum-to-one | --nonneg] [--residual PATH]\n"
    "  preview IN OUT.png [--rgb R,G,B] [--grid]\n"
    "  output options: [--type float32|float64] [--force] [--quiet]";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The command line: positional arguments and --name [value] options.
struct CommandLine {
  // The search path that commandSearchPath built from every --modules given.
  std::string moduleDirs;
  std::string command;
  std::vector<std::string> positional;
  // A repeated valued option keeps the last value given.
  std::map<std::string, std::string> values;  // options with a value
  // Only presence matters: every stored entry is true, and flag() tests for the key.
  std::map<std::string, bool> flags;          // options without one

  bool flag(const std::string& name) const { return flags.count(name) > 0; }
  const std::string* value(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  }
};

// An option takes the next argument when it is in the fixed list or names a cubeclean parameter as
// "--" plus the parameter name with '_' turned into '-', so a name such as patch_size becomes
// --patch-size. Any other --name is a flag, so a misspelt valued option is read as a flag and its
// value as a positional argument.
bool takesValue(const std::string& name) {
  static const char* const kValued[] = {"--modules", "--sigma", "--precision", "--tile",
                                        "--halo",    "--residual", "--rgb",   "--type"};
  for (const char* v : kValued) {
    if (name == v) return true;
  }
  for (const auto& parameter : velmar::params::cubecleanParameters()) {
    std::string option = std::string("--") + parameter.name;
    for (char& c : option) c = c == '_' ? '-' : c;
    if (name == option) return true;
  }
  return false;
}

// Options and positional arguments may be mixed in any order: the first word that is not an option
// is the command and later ones are positional. "-h" or "--help" anywhere throws an empty
// UsageError, which main turns into the bare usage text with status 2.
CommandLine parse(int argc, char** argv) {
  CommandLine line;
  std::vector<std::string> dirs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") throw UsageError("");
    // A lone "--" and single-dash words such as "-x" are not options; they become the command or a
    // positional argument.
    if (arg.size() > 2 && arg.rfind("--", 0) == 0) {
      if (takesValue(arg)) {
        if (i + 1 >= argc) throw UsageError(arg + " needs a value");
        // --modules is collected separately, so it may repeat and never reaches requireOptions.
        if (arg == "--modules") {
          dirs.push_back(argv[++i]);
        } else {
          line.values[arg] = argv[++i];
        }
      } else {
        line.flags[arg] = true;
      }
    } else if (line.command.empty()) {
      line.command = arg;
    } else {
      line.positional.push_back(arg);
    }
  }
  if (line.command.empty()) throw UsageError("no command given");
  try {
    line.moduleDirs = velmar::host::Module::commandSearchPath(dirs);
  } catch (const velmar::host::HostError& e) {
    throw UsageError(e.what());
  }
  return line;
}

// Checks the exact number of positional arguments and that every option given, valued or flag,
// appears in allowed; the first stray option found, in the maps' name order, is reported.
void requireOptions(const CommandLine& line, const std::vector<std::string>& allowed,
                    size_t positionalCount) {
  if (line.positional.size() != positionalCount) {
    throw UsageError(line.command + " takes " + std::to_string(positionalCount) +
                     " file arguments; " + std::to_string(line.positional.size()) + " given");
  }
  auto known = [&](const std::string& name) {
    for (const std::string& a : allowed) {
      if (a == name) return true;
    }
    return false;
  };
  for (const auto& [name, value] : line.values) {
    if (!known(name)) throw UsageError(line.command + " has no option " + name);
  }
  for (const auto& [name, set] : line.flags) {
    if (!known(name)) throw UsageError(line.command + " has no option " + name);
  }
}

double number(const std::string& option, const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // strtod skips leading white space, so " 3" passes while "3 " fails. The empty test is needed
  // because for "" strtod stops at the start, where *end is already '\0'.
  if (text.empty() || *end != '\0') throw UsageError(option + " takes a number, not '" + text + "'");
  return value;
}

int count(const std::string& option, const std::string& text) {
  const double value = number(option, text);
  // A value is whole when converting to int and back leaves it unchanged: "4" gives 4, "4.5" is
  // refused, and so is "nan", which never equals itself.
  if (value != static_cast<int>(value)) throw UsageError(option + " takes a whole number");
  return static_cast<int>(value);
}

OutputOptions outputOptions(const CommandLine& line) {
  OutputOptions output;
  output.force = line.flag("--force");
  output.progress = progressStyleFor(line.flag("--quiet"));
  // Without --type, dataType keeps the default of OutputOptions.
  if (const std::string* type = line.value("--type")) {
    if (*type == "float32") {
      output.dataType = "Float32";
    } else if (*type == "float64") {
      output.dataType = "Float64";
    } else {
      throw UsageError("--type takes float32 or float64");
    }
  }
  return output;
}

std::unique_ptr<velmar::host::Module> loadModule(const CommandLine& line, const std::string& name) {
  return velmar::host::Module::load(velmar::host::Module::locate(name, line.moduleDirs));
}

int info(const CommandLine& line) {
  requireOptions(line, {}, 1);
  auto scene = SceneReader::open(line.positional[0]);
  const SceneMetadata& m = scene->metadata();
  std::cout << "file: " << scene->path() << "\nformat: " << m.format << "\n";
  // A scene with no bands is a container: only its subdatasets are listed, and the rest of the
  // report is skipped.
  if (m.bands == 0) {
    std::cout << "bands: none (a container)\nsubdatasets:\n";
    for (const std::string& name : m.subdatasets) std::cout << "  " << name << "\n";
    return 0;
  }
  std::cout << "size: " << m.rows << " rows x " << m.cols << " columns x " << m.bands << " bands\n"
            << "data type: " << m.dataType << "\n"
            << "interleave: " << (m.interleave.empty() ? "-" : m.interleave) << "\n";
  if (m.wavelengths.empty()) {
    std::cout << "wavelengths: none\n";
  } else {
    std::cout << "wavelengths: " << m.wavelengths.front() << " to " << m.wavelengths.back() << " "
              << (m.wavelengthUnits.empty() ? "(units not given)" : m.wavelengthUnits)
              << (m.fwhm.empty() ? "" : ", with FWHM") << "\n";
  }
  std::cout << "no-data value: ";
  if (m.noData) {
    // Seventeen significant digits print the no-data value so that it reads back as the same
    // double; precision then returns to 6 for the lines that follow.
    std::cout << std::setprecision(17) << *m.noData << std::setprecision(6) << "\n";
  } else {
    std::cout << "none\n";
  }
  const std::vector<int> good = m.goodBandIndices();
  std::cout << "bad bands: " << m.bands - static_cast<int>(good.size());
  // Bad bands are listed by 1-based number, comma-separated, only when there are any.
  if (static_cast<int>(good.size()) < m.bands) {
    std::cout << " (";
    bool first = true;
    for (int b = 0; b < m.bands; ++b) {
      if (!m.goodBands[b]) std::cout << (first ? "" : ", ") << b + 1;
      if (!m.goodBands[b]) first = false;
    }
    std::cout << ")";
  }
  std::cout << "\nscale: ";
  // The raw-to-value mapping is shown only when it differs from scale 1 and offset 0.
  if (m.scale != 1 || m.offset != 0) {
    std::cout << "values are raw x " << m.scale << " + " << m.offset << "\n";
  } else {
    std::cout << "none\n";
  }
  std::cout << "georeferenced: " << (m.georeferenced ? "yes" : "no");
  if (m.georeferenced) {
    // geoTransform entries 0 and 3 are printed as the origin and entries 1 and 5 as the pixel
    // size, with 12 significant digits.
    std::cout << " (origin " << std::setprecision(12) << m.geoTransform[0] << ", "
              << m.geoTransform[3] << "; pixel " << m.geoTransform[1] << " x "
              << m.geoTransform[5] << ")";
  }
  std::cout << "\n";
  return 0;
}

int denoise(const CommandLine& line) {
  std::vector<std::string> allowed = {"--sigma", "--precision", "--tile",  "--halo",
                                      "--type",  "--force",     "--quiet", "--fixed-rank"};
  DenoiseOptions options;
  options.settings = velmar::params::cubecleanDefaults();
  // Every cubeclean parameter becomes an allowed option and is written into options.settings,
  // either from the command line or from its default. A given value is parsed as a whole number
  // when the parameter is integral and must reach the parameter's minimum. This runs before
  // requireOptions, so a bad parameter value is reported ahead of a wrong file count or an unknown
  // option.
  for (const auto& parameter : velmar::params::cubecleanParameters()) {
    std::string option = std::string("--") + parameter.name;
    for (char& c : option) c = c == '_' ? '-' : c;
    allowed.push_back(option);
    double value = parameter.defaultValue;
    if (const std::string* text = line.value(option)) {
      value = parameter.integral ? count(option, *text) : number(option, *text);
      if (value < parameter.minimum) {
        std::ostringstream minimum;  // "11" or "0.5", not "11.000000"
        minimum << parameter.minimum;
        throw UsageError(option + " must be at least " + minimum.str());
      }
    }
    velmar::params::setParameterValue(options.settings, parameter, value);
  }
  requireOptions(line, allowed, 2);
  const std::string* sigma = line.value("--sigma");
  if (sigma == nullptr) throw UsageError("denoise needs --sigma S or --sigma auto");
  // With "auto", options.sigma keeps its DenoiseOptions default; the summary then tells whether
  // sigma was estimated.
  if (*sigma != "auto") options.sigma = number("--sigma", *sigma);
  if (const std::string* precision = line.value("--precision")) {
    if (*precision != "single" && *precision != "double") {
      throw UsageError("--precision takes single or double");
    }
    options.singlePrecision = *precision == "single";
  }
  if (const std::string* tile = line.value("--tile")) options.tile = count("--tile", *tile);
  if (const std::string* halo = line.value("--halo")) options.halo = count("--halo", *halo);
  // Unless --fixed-rank is given, fitRankToTile is set.
  options.fitRankToTile = !line.flag("--fixed-rank");
  options.output = outputOptions(line);
  auto scene = SceneReader::open(line.positional[0]);
  auto cubeclean = loadModule(line, "cubeclean");
  const DenoiseSummary summary = denoiseScene(*scene, line.positional[1], options, *cubeclean);
  const auto& s = summary.settings;
  // An estimated sigma is printed even with --quiet.
  if (options.output.progress != ProgressStyle::kQuiet || summary.sigmaEstimated) {
    std::cout << "sigma: " << summary.sigma << (summary.sigmaEstimated ? " (estimated)" : "")
              << "\n";
  }
  if (options.output.progress != ProgressStyle::kQuiet) {
    std::cout << "denoised " << summary.bandsUsed << " bands in " << summary.tiles
              << " tiles (patch " << s.patchSize << ", radius " << s.searchRadius << ", step "
              << s.gridStep << ", iterations " << s.iterations << ", rank "
              << summary.lowestRank;
    // When tiles ended with different ranks, the rank is shown as a range, such as "rank 4 to 7".
    if (summary.highestRank != summary.lowestRank) std::cout << " to " << summary.highestRank;
    std::cout << ", group " << s.groupSize << ")";
    if (summary.blend > 0) {
      // The printed blend width is twice summary.blend.
      std::cout << ", tiles blended over " << 2 * summary.blend << " pixels at their borders";
    }
    std::cout << " into " << line.positional[1] << "\n";
  }
  return 0;
}

int unmix(const CommandLine& line) {
  requireOptions(line, {"--sum-to-one", "--nonneg", "--residual", "--type", "--force", "--quiet"},
                 3);
  // --sum-to-one and --nonneg exclude each other. --nonneg loads posfit; otherwise, with
  // --sum-to-one or with neither, sumfit is used, so the sum-to-one fit is the default.
  if (line.flag("--sum-to-one") && line.flag("--nonneg")) {
    throw UsageError("choose one of --sum-to-one and --nonneg");
  }
  UnmixOptions options;
  options.nonNegativeOnly = line.flag("--nonneg");
  if (const std::string* residual = line.value("--residual")) options.residualPath = *residual;
  options.output = outputOptions(line);
  auto scene = SceneReader::open(line.positional[0]);
  auto solver = loadModule(line, options.nonNegativeOnly ? "posfit" : "sumfit");
  const bool quiet = options.output.progress == ProgressStyle::kQuiet;
  const UnmixSummary summary = unmixScene(
      *scene, line.positional[1], line.positional[2], options, *solver,
      [&](const std::string& message) { std::cerr << "note: " << message << "\n"; });
  if (!quiet) {
    std::cout << "unmixed " << summary.pixels << " pixels over " << summary.bandsUsed
              << " bands into " << summary.endmembers << " abundances ("
              << (options.nonNegativeOnly ? "non-negative" : "non-negative, sum to one")
              << ") in " << line.positional[2] << "\n";
  }
  return 0;
}

int preview(const CommandLine& line) {
  // preview has its own --force and does not accept --type.
  requireOptions(line, {"--rgb", "--grid", "--force", "--quiet"}, 2);
  PreviewOptions options;
  options.grid = line.flag("--grid");
  options.force = line.flag("--force");
  if (const std::string* rgb = line.value("--rgb")) {
    std::vector<double> nm;
    std::stringstream stream(*rgb);
    std::string item;
    while (std::getline(stream, item, ',')) nm.push_back(number("--rgb", item));
    if (nm.size() != 3) throw UsageError("--rgb takes three wavelengths in nm: R,G,B");
    options.rgbNm = nm;
  }
  auto scene = SceneReader::open(line.positional[0]);
  const PreviewSummary summary = writePreview(*scene, line.positional[1], options);
  if (!line.flag("--quiet")) {
    std::cout << (summary.grid ? "grid of " : "bands ");
    for (size_t i = 0; i < summary.bands.size(); ++i) {
      // Band indices from the summary are printed 1-based.
      std::cout << (i ? "," : "") << summary.bands[i] + 1;
    }
    std::cout << (summary.grid ? " bands" : " as R,G,B") << ", " << summary.width << " x "
              << summary.height << " pixels in " << line.positional[1] << "\n";
  }
  return 0;
}

// The command is dispatched here only after parse has accepted the whole command line, so an
// unknown command is reported only once every option has been read.
int run(const CommandLine& line) {
  if (line.command == "info") return info(line);
  if (line.command == "denoise") return denoise(line);
  if (line.command == "unmix") return unmix(line);
  if (line.command == "preview") return preview(line);
  throw UsageError("unknown command '" + line.command + "'");
}

}  // namespace

// Exit status is 2 for usage errors, including --help, and 1 for scene, host and any other
// std::exception. Each non-usage error is printed to standard error as "error: identifier:
// message".
int main(int argc, char** argv) {
  // A file-size limit then fails the write (EFBIG) instead of killing us.
  signal(SIGXFSZ, SIG_IGN);
  // Buffers of 1 MB and more are mapped and returned to the system when
  // freed: with glibc's rising default threshold the per-tile buffers of
  // the modules came from the heap, and fragmentation grew the peak with
  // the number of tiles.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  try {
    return run(parse(argc, argv));
  } catch (const UsageError& e) {
    if (*e.what() != '\0') std::cerr << "velmar-scene: " << e.what() << "\n";
    std::cerr << kUsage << "\n";
    return 2;
  } catch (const SceneError& e) {
    std::cerr << "error: " << e.identifier() << ": " << e.what() << "\n";
    return 1;
  } catch (const velmar::host::HostError& e) {
    std::cerr << "error: " << e.identifier() << ": " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "error: velmar-scene:failed: " << e.what() << "\n";
    return 1;
  }
}
