// Spectra converted from band planes against the plane-wise reading path
// (Layout::kCube, its own validity and scale loops): eleven bands, so both
// the eight-band groups and the bands after them are converted, with
// no-data, NaN and infinite values in each, a scale factor, float and
// double planes (Float32 and Int16 files), band-sequential and
// pixel-interleaved files, and pieces that start and end anywhere.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "envi_test_writer.h"
#include "scene/band_planes.h"
#include "scene/scene_reader.h"
#include "scratch_dir.h"

namespace velmar::scene {
namespace {

using testing::EnviShape;
using testing::EnviType;
using testing::writeEnvi;

struct PlaneCase {
  const char* name;
  EnviType type;
  const char* interleave;
};

class PlaneSpectra : public ::testing::TestWithParam<PlaneCase> {};

// Missing values: the no-data value at (1, 2) in band 0 and (3, 8) in band
// 10 (the last, after the groups), NaN at (4, 4) in band 5, infinity at
// (5, 0) in band 7 (floats only: an Int16 file holds no-data there).
double value(EnviType type, int r, int c, int b) {
  if ((r == 1 && c == 2 && b == 0) || (r == 3 && c == 8 && b == 10)) return -9999;
  const bool floating = type != EnviType::kInt16;
  if (r == 4 && c == 4 && b == 5) return floating ? std::nan("") : -9999;
  if (r == 5 && c == 0 && b == 7) return floating ? HUGE_VAL : -9999;
  return 100.0 * b + 10 * r + c + (floating ? 0.25 : 0);
}

TEST_P(PlaneSpectra, EqualThePlaneWiseReadPieceByPiece) {
  const PlaneCase& k = GetParam();
  EnviShape shape;
  shape.rows = 7;
  shape.cols = 9;
  shape.bands = 11;
  shape.type = k.type;
  shape.interleave = k.interleave;
  shape.headerLines = {"reflectance scale factor = 3", "data ignore value = -9999"};
  const std::string dir = testing::scratchPath("planes");
  std::filesystem::create_directories(dir);
  const std::string stem = dir + "/" + k.name;
  writeEnvi(stem, shape, [&](int r, int c, int b) { return value(k.type, r, c, b); });
  auto reader = SceneReader::open(stem + ".hdr");

  const Window w{1, 0, 6, 9};  // whole lines, as unmix reads them
  std::vector<int> bands(11);
  for (int b = 0; b < 11; ++b) bands[b] = 10 - b;  // reversed: the band map is followed
  const size_t pixels = static_cast<size_t>(w.rows) * w.cols;
  std::vector<double> cube(pixels * bands.size());
  std::vector<uint8_t> cubeValid;
  reader->read(w, bands, Layout::kCube, cube.data(), cubeValid);
  ASSERT_EQ(std::count(cubeValid.begin(), cubeValid.end(), 0), 4);

  BandPlanes planes;
  reader->readPlanes(w, bands, planes);
  ASSERT_EQ(planes.bands(), bands.size());
  ASSERT_EQ(planes.pixels(), pixels);
  for (size_t pieceSize : {pixels, size_t{5}, size_t{1}}) {
    size_t withData = 0;
    for (size_t first = 0; first < pixels; first += pieceSize) {
      const size_t count = std::min(pieceSize, pixels - first);
      std::vector<double> spectra(count * bands.size());
      std::vector<uint8_t> valid(count);
      withData += planes.spectra(first, count, spectra.data(), valid.data());
      for (size_t i = 0; i < count; ++i) {
        const size_t pixel = first + i;
        const int r = static_cast<int>(pixel) / w.cols, c = static_cast<int>(pixel) % w.cols;
        ASSERT_EQ(valid[i], cubeValid[static_cast<size_t>(c) * w.rows + r]) << "pixel " << pixel;
        for (size_t b = 0; b < bands.size(); ++b) {
          const double expected = cube[b * pixels + static_cast<size_t>(c) * w.rows + r];
          const double got = spectra[i * bands.size() + b];
          ASSERT_TRUE(got == expected || (std::isnan(got) && std::isnan(expected)))
              << "pixel " << pixel << " band " << bands[b] << ": " << got << " vs " << expected;
        }
      }
    }
    EXPECT_EQ(withData, pixels - 4) << "pieces of " << pieceSize;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, PlaneSpectra,
    ::testing::Values(PlaneCase{"float_bsq", EnviType::kFloat32, "bsq"},
                      PlaneCase{"float_bip", EnviType::kFloat32, "bip"},
                      PlaneCase{"int16_bsq", EnviType::kInt16, "bsq"},
                      PlaneCase{"double_bil", EnviType::kFloat64, "bil"}),
    [](const ::testing::TestParamInfo<PlaneCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmar::scene
