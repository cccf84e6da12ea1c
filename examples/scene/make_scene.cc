// Writes the synthetic scene (examples/common) as a scene file for
// velmar-scene: optional Gaussian noise, a no-data border, a bad band, and
// its endmembers as a CSV library.  Large scenes repeat a smaller base scene
// (each copy with its own noise) and are written block by block.
//
//   make_scene --size RxCxB --out PATH(.hdr|.img|.tif) [--sigma S] [--seed N]
//              [--base N] [--nodata-border N] [--bad-band K] [--clean PATH]
//              [--endmembers CSV]
//
// --clean writes the noise-free scene as well (for PSNR).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "scene/scene_error.h"
#include "scene/scene_writer.h"
#include "synthetic_scene.h"

namespace {

using namespace velmar::scene;
using velmar::examples::SyntheticScene;

struct Options {
  int rows = 128, cols = 128, bands = 31;
  int base = 0;  // side of the repeated base scene (0: the scene itself)
  double sigma = 0;
  unsigned seed = 1;
  int nodataBorder = 0;
  int badBand = -1;  // 1-based, -1 for none
  std::string out, clean, endmembers;
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: make_scene --size RxCxB --out PATH [--sigma S] [--seed N] [--base N]\n"
                       "                  [--nodata-border N] [--bad-band K] [--clean PATH]\n"
                       "                  [--endmembers CSV]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--size") {
      if (std::sscanf(value, "%dx%dx%d", &o.rows, &o.cols, &o.bands) != 3) usage();
    } else if (flag == "--out") {
      o.out = value;
    } else if (flag == "--sigma") {
      o.sigma = std::atof(value);
    } else if (flag == "--seed") {
      o.seed = static_cast<unsigned>(std::atoi(value));
    } else if (flag == "--base") {
      o.base = std::atoi(value);
    } else if (flag == "--nodata-border") {
      o.nodataBorder = std::atoi(value);
    } else if (flag == "--bad-band") {
      o.badBand = std::atoi(value);
    } else if (flag == "--clean") {
      o.clean = value;
    } else if (flag == "--endmembers") {
      o.endmembers = value;
    } else {
      usage();
    }
  }
  if (o.out.empty() || o.rows < 1 || o.cols < 1 || o.bands < 1) usage();
  return o;
}

OutputDescription describe(const Options& o, const SyntheticScene& base) {
  OutputDescription d;
  d.rows = o.rows;
  d.cols = o.cols;
  d.bands = o.bands;
  d.wavelengths = base.wavelengths;
  d.fwhm.assign(o.bands, o.bands > 1 ? 2100.0 / (o.bands - 1) : 10.0);
  d.wavelengthUnits = "Nanometers";
  d.noData = -9999;
  d.georeferenced = true;
  d.geoTransform = {500000, 30, 0, 4200000, 0, -30};
  for (int b = 0; b < o.bands; ++b) d.bandNames.push_back("band " + std::to_string(b + 1));
  return d;
}

// Writes copies of `base` over the scene, each with its own noise.
void writeScene(const std::string& path, const Options& o, const SyntheticScene& base,
                double sigma) {
  auto writer = SceneWriter::create(path, describe(o, base), true);
  const int side = base.rows;
  const size_t pixels = static_cast<size_t>(side) * side;
  unsigned copy = 0;
  for (int row = 0; row < o.rows; row += side) {
    for (int col = 0; col < o.cols; col += side) {
      std::vector<double> cube =
          sigma > 0 ? velmar::examples::withGaussianNoise(base.cube, sigma, o.seed * 7919 + copy++)
                    : base.cube;
      const Window w{row, col, std::min(side, o.rows - row), std::min(side, o.cols - col)};
      std::vector<double> window(static_cast<size_t>(w.rows) * w.cols * o.bands);
      for (int b = 0; b < o.bands; ++b) {
        for (int c = 0; c < w.cols; ++c) {
          for (int r = 0; r < w.rows; ++r) {
            const bool border = o.nodataBorder > 0 &&
                                (row + r < o.nodataBorder || col + c < o.nodataBorder ||
                                 row + r >= o.rows - o.nodataBorder ||
                                 col + c >= o.cols - o.nodataBorder);
            window[(static_cast<size_t>(b) * w.cols + c) * w.rows + r] =
                border ? -9999 : cube[b * pixels + static_cast<size_t>(c) * side + r];
          }
        }
      }
      writer->write(w, Layout::kCube, window.data());
    }
  }
  writer->commit();
}

void writeEndmembers(const std::string& path, const SyntheticScene& base) {
  std::ofstream csv(path);
  csv << "wavelength (nm)";
  for (const char* name : velmar::examples::syntheticMaterialNames()) csv << "," << name;
  csv << "\n";
  csv.precision(9);
  for (int b = 0; b < base.bands; ++b) {
    csv << base.wavelengths[b];
    for (int e = 0; e < base.materials; ++e) csv << "," << base.endmembers[b + e * base.bands];
    csv << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  try {
    const int side = o.base > 0 ? o.base : std::max(o.rows, o.cols);
    const SyntheticScene base = velmar::examples::makeSyntheticScene(side, side, o.bands);
    writeScene(o.out, o, base, o.sigma);
    if (!o.clean.empty()) writeScene(o.clean, o, base, 0);
    if (!o.endmembers.empty()) writeEndmembers(o.endmembers, base);
    if (o.badBand > 0) {
      // Mark the band bad in the ENVI header.
      const OutputFiles files = outputFilesFor(o.out);
      if (files.header.empty()) throw SceneError("badOutputName", "--bad-band needs an ENVI output");
      std::ofstream header(files.header, std::ios::app);
      header << "bbl = {";
      for (int b = 1; b <= o.bands; ++b) header << (b > 1 ? ", " : "") << (b == o.badBand ? 0 : 1);
      header << "}\n";
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_scene: %s\n", e.what());
    return 1;
  }
  return 0;
}
