// SceneReader against known values: ENVI files in every interleave, byte
// order, header offset and type written by the test-side writer; header
// fields (scale factor, no-data, bad bands, wavelength units); the
// windowed reads in every layout; the .npy fixture.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include "envi_test_writer.h"
#include "scratch_dir.h"
#include "npy.h"
#include "scene/scene_error.h"
#include "scene/scene_reader.h"
#include "velmar/host/host_arrays.h"

namespace velmar::scene {
namespace {

using testing::EnviShape;
using testing::EnviType;
using testing::writeEnvi;

std::string scratchDir() {
  // A function-local static: the directory is created once, on the first call, and every later
  // call returns the same path.
  static const std::string dir = [] {
    const std::string path = testing::scratchPath("reader");
    std::filesystem::create_directory(path);
    return path;
  }();
  return dir;
}

// Values that tell rows, columns and bands apart and test the sign and
// range of each type (uint16 above 32767, int16 below 0, fractions for floats).
double truth(EnviType type, int r, int c, int b) {
  // For example (2, 3, 1) gives 231: as int16 that is −69, as uint16 40231; base / 8 − 1.5 is a
  // multiple of 1/8 and exact in float, while base / 3 − 1e-9 needs double precision.
  const double base = r * 100 + c * 10 + b;
  switch (type) {
    case EnviType::kInt16: return base - 300;
    case EnviType::kUInt16: return 40000 + base;
    case EnviType::kFloat32: return base / 8.0 - 1.5;
    case EnviType::kFloat64: return base / 3.0 - 1e-9;
  }
  // Reached only for a value outside the four listed types.
  return 0;
}

struct LayoutCase {
  const char* interleave;
  int byteOrder;
  EnviType type;
  int headerOffset;
};

class EnviLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(EnviLayouts, WindowsMatchTheWrittenValuesInEveryLayout) {
  const LayoutCase& k = GetParam();
  EnviShape shape;
  shape.rows = 6;
  shape.cols = 9;
  shape.bands = 4;
  shape.type = k.type;
  shape.interleave = k.interleave;
  shape.byteOrder = k.byteOrder;
  shape.headerOffset = k.headerOffset;
  // The name carries every field of the case, so parameterised runs never overwrite each other's
  // files in the shared directory.
  const std::string stem = scratchDir() + "/layout_" + k.interleave + std::to_string(k.byteOrder) +
                           "_" + std::to_string(static_cast<int>(k.type)) + "_" +
                           std::to_string(k.headerOffset);
  writeEnvi(stem, shape, [&](int r, int c, int b) { return truth(k.type, r, c, b); });
  auto reader = SceneReader::open(stem + ".hdr");
  const SceneMetadata& m = reader->metadata();
  EXPECT_EQ(m.rows, 6);
  EXPECT_EQ(m.cols, 9);
  EXPECT_EQ(m.bands, 4);
  std::string upper = k.interleave;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  // The metadata reports the interleave in upper case, so bil becomes BIL.
  EXPECT_EQ(m.interleave, upper);

  // Row 1, column 2, four rows and five columns, away from every edge of the 6 × 9 scene.
  const Window w{1, 2, 4, 5};
  // Bands requested out of order: the output must follow this order, band 3 before band 1.
  const std::vector<int> bands = {3, 1};
  for (Layout layout : {Layout::kCube, Layout::kPixels, Layout::kPlanes}) {
    std::vector<double> out(static_cast<size_t>(w.rows) * w.cols * bands.size());
    std::vector<uint8_t> valid;
    reader->read(w, bands, layout, out.data(), valid);
    for (int r = 0; r < w.rows; ++r) {
      for (int c = 0; c < w.cols; ++c) {
        // pixelIndex gives where pixel (r, c) sits for the layout; kPixels keeps all requested
        // bands of a pixel together, while the other layouts give each band its own block of rows
        // × cols values.
        const size_t pixel = pixelIndex(layout, r, c, w.rows, w.cols);
        for (size_t k2 = 0; k2 < bands.size(); ++k2) {
          const size_t index = layout == Layout::kPixels ? pixel * bands.size() + k2
                                                         : k2 * w.rows * w.cols + pixel;
          // Values are compared exactly, so the Float32 expectation is first rounded to float as
          // the file stores it.
          const double expected = k.type == EnviType::kFloat32
                                      ? static_cast<float>(truth(k.type, w.row + r, w.col + c, bands[k2]))
                                      : truth(k.type, w.row + r, w.col + c, bands[k2]);
          ASSERT_EQ(out[index], expected) << "r " << r << " c " << c << " band " << bands[k2];
        }
        // No no-data value is set and every value is finite, so every pixel must be valid.
        EXPECT_EQ(valid[pixel], 1);
      }
    }
  }
}

// Each interleave appears in both byte orders and with several types, and the header offsets
// include odd ones such as 37, which put 8-byte values at odd byte positions.
INSTANTIATE_TEST_SUITE_P(
    AllInterleavesOrdersTypes, EnviLayouts,
    ::testing::Values(LayoutCase{"bsq", 0, EnviType::kFloat32, 0},
                      LayoutCase{"bil", 0, EnviType::kFloat32, 0},
                      LayoutCase{"bip", 0, EnviType::kFloat32, 0},
                      LayoutCase{"bsq", 1, EnviType::kFloat32, 0},
                      LayoutCase{"bil", 1, EnviType::kInt16, 0},
                      LayoutCase{"bip", 1, EnviType::kUInt16, 0},
                      LayoutCase{"bsq", 0, EnviType::kInt16, 512},
                      LayoutCase{"bip", 0, EnviType::kUInt16, 100},
                      LayoutCase{"bil", 1, EnviType::kFloat64, 37},
                      LayoutCase{"bsq", 0, EnviType::kFloat64, 0},
                      LayoutCase{"bip", 1, EnviType::kFloat64, 8}));

TEST(EnviHeader, ScaleNoDataBadBandsAndUnitsAreRead) {
  EnviShape shape;
  shape.type = EnviType::kInt16;
  shape.headerLines = {"reflectance scale factor = 10000", "data ignore value = -9999",
                      "bbl = {1, 0, 1}", "wavelength units = Micrometers",
                      "wavelength = {0.45, 0.55, 0.65}", "fwhm = {0.01, 0.01, 0.01}",
                      "band names = {blue, green, red}"};
  const std::string stem = scratchDir() + "/header";
  // Pixel (2, 3) is no-data in band 1 only; pixel (4, 6) is no-data in all bands.
  writeEnvi(stem, shape, [](int r, int c, int b) {
    // No-data at (2, 3) only in band 1, which bbl marks bad, and at (4, 6) in every band.
    if ((r == 2 && c == 3 && b == 1) || (r == 4 && c == 6)) return -9999.0;
    return 1000.0 * (b + 1) + r * 10 + c;
  });
  auto reader = SceneReader::open(stem + ".img");
  const SceneMetadata& m = reader->metadata();
  EXPECT_EQ(m.goodBands, (std::vector<bool>{true, false, true}));
  // goodBandIndices lists the bands that bbl leaves good, here 0 and 2.
  EXPECT_EQ(m.goodBandIndices(), (std::vector<int>{0, 2}));
  ASSERT_TRUE(m.noData.has_value());
  EXPECT_EQ(*m.noData, -9999);
  EXPECT_EQ(m.bandNames, (std::vector<std::string>{"blue", "green", "red"}));
  EXPECT_EQ(wavelengthsInNanometres(m.wavelengths, m.wavelengthUnits),
            (std::vector<double>{450, 550, 650}));
  EXPECT_EQ(m.fwhm.size(), 3u);

  std::vector<double> out(5 * 7 * 3);
  std::vector<uint8_t> valid;
  reader->read({0, 0, 5, 7}, {0, 1, 2}, Layout::kCube, out.data(), valid);
  EXPECT_DOUBLE_EQ(out[0], 0.1);                     // band 1, (0, 0): 1000 / 10000
  // kCube lays each band out column by column, index = band × 35 + col × 5 + row, so 70 + 10 + 1
  // holds (3000 + 10 + 2) / 10000 = 0.3012.
  EXPECT_DOUBLE_EQ(out[35 * 2 + 1 + 5 * 2], 0.3012);  // band 3, (1, 2)
  EXPECT_EQ(valid[3 * 5 + 2], 0);  // one band holds no-data: the pixel is masked
  EXPECT_EQ(valid[6 * 5 + 4], 0);
  // Only those two pixels are masked, although band 1 is marked bad: a requested bad band still
  // counts towards the mask.
  EXPECT_EQ(std::count(valid.begin(), valid.end(), 0), 2);
  // Without the bad band, (2, 3) holds data.
  reader->read({0, 0, 5, 7}, {0, 2}, Layout::kCube, out.data(), valid);
  EXPECT_EQ(valid[3 * 5 + 2], 1);
  // (4, 6) holds no-data in bands 0 and 2 too, so it stays masked.
  EXPECT_EQ(valid[6 * 5 + 4], 0);
}

struct UnitsCase {
  const char* units;
  double wavelength;  // as stored
  double nm;
};

class WavelengthUnits : public ::testing::TestWithParam<UnitsCase> {};

TEST_P(WavelengthUnits, GiveNanometres) {
  const UnitsCase& k = GetParam();
  // Two wavelengths are passed, the second twice the first; only the first is checked.
  EXPECT_DOUBLE_EQ(wavelengthsInNanometres({k.wavelength, 2 * k.wavelength}, k.units)[0], k.nm);
}

// A named unit decides, so nm keeps 2.5; an empty or unknown unit leaves it to the magnitude, so
// 0.45 becomes 450 while 450 stays 450.
INSTANTIATE_TEST_SUITE_P(Cases, WavelengthUnits,
                         ::testing::Values(UnitsCase{"Micrometers", 0.45, 450},
                                           UnitsCase{"um", 0.45, 450},
                                           UnitsCase{"\u00b5m", 0.45, 450},  // micro sign
                                           UnitsCase{"\u03bcm", 0.45, 450},  // Greek mu
                                           UnitsCase{"Nanometers", 450, 450},
                                           UnitsCase{"nm", 2.5, 2.5},
                                           UnitsCase{"", 0.45, 450},
                                           UnitsCase{"Unknown", 450, 450}));

TEST(EnviHeader, NonFiniteValuesAreMasked) {
  EnviShape shape;
  const std::string stem = scratchDir() + "/nonfinite";
  writeEnvi(stem, shape, [](int r, int c, int b) {
    if (r == 1 && c == 1 && b == 2) return std::nan("");
    // HUGE_VAL is positive infinity; negated, it checks a non-finite value other than NaN.
    if (r == 3 && c == 0 && b == 0) return -HUGE_VAL;
    return 0.5;
  });
  auto reader = SceneReader::open(stem + ".hdr");
  std::vector<double> out(5 * 7 * 3);
  std::vector<uint8_t> valid;
  reader->read({0, 0, 5, 7}, {0, 1, 2}, Layout::kPixels, out.data(), valid);
  // In kPixels the mask runs row by row: (1, 1) is 1 × 7 + 1 on the 7-column scene, and (3, 0) is
  // 21.
  EXPECT_EQ(valid[1 * 7 + 1], 0);
  EXPECT_EQ(valid[3 * 7 + 0], 0);
  EXPECT_EQ(std::count(valid.begin(), valid.end(), 0), 2);
}

struct BrokenCase {
  const char* name;
  // Creates whatever files the case needs under the stem.
  std::function<void(const std::string& stem)> make;
  const char* opened;  // suffix of the path given to open
  const char* identifier;
};

class BrokenFiles : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenFiles, AreRefusedWithTheirIdentifier) {
  const BrokenCase& k = GetParam();
  const std::string stem = scratchDir() + "/broken_" + k.name;
  k.make(stem);
  // An exception that is not a SceneError escapes the catch and fails the test as an error.
  try {
    SceneReader::open(stem + k.opened);
    FAIL() << "opened";
  } catch (const SceneError& e) {
    EXPECT_EQ(e.identifier(), std::string("velmar-scene:") + k.identifier) << e.what();
  }
}

void plainScene(const std::string& stem) {
  // The default shape: 5 rows, 7 columns, 3 float32 bands stored band after band, 420 bytes in
  // all.
  writeEnvi(stem, EnviShape{}, [](int, int, int) { return 1.0; });
}

// A GDAL virtual raster over plainScene's data file with a scale and an
// offset for each of its three bands.
void scaledBands(const std::string& stem, const double (&scale)[3], const double (&offset)[3]) {
  plainScene(stem);
  std::ofstream vrt(stem + ".vrt");
  vrt << "<VRTDataset rasterXSize=\"7\" rasterYSize=\"5\">\n";
  for (int b = 0; b < 3; ++b) {
    vrt << "<VRTRasterBand dataType=\"Float32\" band=\"" << b + 1
        << "\" subClass=\"VRTRawRasterBand\"><SourceFilename relativeToVRT=\"0\">" << stem
        << ".img</SourceFilename><ImageOffset>" << b * 5 * 7 * 4
        << "</ImageOffset><PixelOffset>4</PixelOffset><LineOffset>28</LineOffset>"
           "<ByteOrder>LSB</ByteOrder><Scale>" << scale[b] << "</Scale><Offset>" << offset[b]
        << "</Offset></VRTRasterBand>\n";
  }
  vrt << "</VRTDataset>\n";
}

TEST(GdalScale, OneScaleAndOffsetForEveryBandApplies) {
  const std::string stem = scratchDir() + "/scaled";
  scaledBands(stem, {0.5, 0.5, 0.5}, {2, 2, 2});
  auto reader = SceneReader::open(stem + ".vrt");
  std::vector<double> out(5 * 7 * 3);
  std::vector<uint8_t> valid;
  reader->read({0, 0, 5, 7}, {0, 1, 2}, Layout::kCube, out.data(), valid);
  // Every stored 1.0 becomes 1.0 × 0.5 + 2 = 2.5.
  EXPECT_EQ(out, std::vector<double>(out.size(), 2.5));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenFiles,
    ::testing::Values(
        BrokenCase{"missing_header", [](const std::string& s) { plainScene(s); unlink((s + ".hdr").c_str()); },
                   ".img", "missingHeader"},
        BrokenCase{"missing_data", [](const std::string& s) { plainScene(s); unlink((s + ".img").c_str()); },
                   ".hdr", "missingData"},
        BrokenCase{"not_found", [](const std::string&) {}, ".img", "notFound"},
        BrokenCase{"short_data",
                   [](const std::string& s) { plainScene(s); truncate((s + ".img").c_str(), 100); },
                   ".hdr", "sizeMismatch"},
        // So short that GDAL itself refuses to open it, as an interrupted copy leaves it.
        BrokenCase{"mostly_missing_data",
                   [](const std::string& s) {
                     EnviShape shape;
                     shape.rows = 20;
                     shape.cols = 24;
                     shape.bands = 30;
                     writeEnvi(s, shape, [](int, int, int) { return 1.0; });
                     truncate((s + ".img").c_str(), 5000);  // of 57600 bytes
                   },
                   ".hdr", "sizeMismatch"},
        BrokenCase{"empty_data",
                   [](const std::string& s) { plainScene(s); truncate((s + ".img").c_str(), 0); },
                   ".img", "sizeMismatch"},
        BrokenCase{"offset_past_data",
                   [](const std::string& s) {
                     EnviShape shape;
                     shape.headerOffset = 64;
                     writeEnvi(s, shape, [](int, int, int) { return 1.0; });
                     // 64 header bytes plus 420 data bytes are expected; only 420 remain.
                     truncate((s + ".img").c_str(), 5 * 7 * 3 * 4);  // the offset's bytes missing
                   },
                   ".hdr", "sizeMismatch"},
        BrokenCase{"complex_type",
                   [](const std::string& s) {
                     plainScene(s);
                     // plainScene's header is replaced with one whose data type 6 the reader
                     // refuses as unsupported.
                     std::ofstream(s + ".hdr") << "ENVI\nsamples = 7\nlines = 5\nbands = 1\n"
                                                  "header offset = 0\ndata type = 6\n"
                                                  "interleave = bsq\nbyte order = 0\n";
                   },
                   ".hdr", "unsupportedType"},
        BrokenCase{"bbl_count",
                   [](const std::string& s) {
                     EnviShape shape;
                     // Two bad-band flags for the three bands of the default shape.
                     shape.headerLines = {"bbl = {1, 0}"};
                     writeEnvi(s, shape, [](int, int, int) { return 1.0; });
                   },
                   ".hdr", "badHeader"},
        // Header numbers that are not numbers, rather than read as 0 or in part.
        BrokenCase{"no_data_text",
                   [](const std::string& s) {
                     EnviShape shape;
                     shape.headerLines = {"data ignore value = none"};
                     writeEnvi(s, shape, [](int, int, int) { return 0.0; });
                   },
                   ".hdr", "badHeader"},
        BrokenCase{"scale_factor_text",
                   [](const std::string& s) {
                     EnviShape shape;
                     // The trailing x must refuse the value rather than let 1e4 be read from its
                     // start.
                     shape.headerLines = {"reflectance scale factor = 1e4x"};
                     writeEnvi(s, shape, [](int, int, int) { return 1.0; });
                   },
                   ".hdr", "badHeader"},
        // One scale applies to every band: differing ones would be misread.
        BrokenCase{"per_band_scale",
                   [](const std::string& s) { scaledBands(s, {1, 0.1, 1}, {0, 0, 0}); }, ".vrt",
                   "unsupportedScale"},
        BrokenCase{"per_band_offset",
                   [](const std::string& s) { scaledBands(s, {1, 1, 1}, {0, 0, 5}); }, ".vrt",
                   "unsupportedScale"},
        BrokenCase{"not_raster",
                   [](const std::string& s) { std::ofstream(s + ".tif") << "not a tiff"; },
                   ".tif", "unreadable"}),
    [](const ::testing::TestParamInfo<BrokenCase>& info) { return std::string(info.param.name); });

TEST(NpyScenes, WindowsEqualTheArray) {
  const std::string path = std::string(VELMAR_FIXTURES_DIR) +
                           "/hyperspectral/jasper_ridge/jasper_cube.npy";
  if (access(path.c_str(), R_OK) != 0) GTEST_SKIP() << "fixture absent";
  ArrayPtr array = npy::readNpy(path);
  const float* values = static_cast<const float*>(qaGetData(array.get()));
  auto reader = SceneReader::open(path);
  ASSERT_EQ(reader->metadata().rows, 100);
  ASSERT_EQ(reader->metadata().bands, 198);
  const Window w{10, 20, 7, 5};
  std::vector<double> out(7 * 5 * 2);
  std::vector<uint8_t> valid;
  reader->read(w, {0, 197}, Layout::kPixels, out.data(), valid);
  for (int r = 0; r < 7; ++r) {
    for (int c = 0; c < 5; ++c) {
      const size_t pixel = static_cast<size_t>(r) * 5 + c;
      // The array is stored column by column within each 100 × 100 band plane: element (row, col)
      // is col × 100 + row, and band b adds b × 10000, so band 197 lies 1970000 further on.
      const size_t source = static_cast<size_t>(20 + c) * 100 + 10 + r;
      // kPixels output keeps the two requested bands of each pixel together, pixels row by row.
      EXPECT_EQ(out[pixel * 2], values[source]);
      EXPECT_EQ(out[pixel * 2 + 1], values[source + 197 * 10000]);
    }
  }
}

}  // namespace
}  // namespace velmar::scene
