// SceneWriter: ENVI and GeoTIFF outputs read back with their values and
// metadata, temporary names until commit, refusal to overwrite.
#include <gtest/gtest.h>
#include <dirent.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "scene/scene_error.h"
#include "scene/scene_reader.h"
#include "scene/scene_writer.h"
#include "scratch_dir.h"

namespace velmar::scene {
namespace {

std::string scratch(const std::string& name) { return testing::scratchPath(name); }

// Lists a directory's entries other than . and .., sorted so comparisons do not depend on
// readdir's order.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Six rows, five columns, three bands with the middle one bad, and a geotransform of 20-unit
// pixels with no rotation terms.
OutputDescription sample() {
  OutputDescription d;
  d.rows = 6;
  d.cols = 5;
  d.bands = 3;
  d.bandNames = {"blue", "green", "red"};
  d.wavelengths = {0.45, 0.55, 0.65};
  d.fwhm = {0.01, 0.02, 0.03};
  d.wavelengthUnits = "Micrometers";
  d.goodBands = {true, false, true};
  d.noData = -9999;
  d.georeferenced = true;
  d.geoTransform = {300000, 20, 0, 5000000, 0, -20};
  return d;
}

class OutputFormats : public ::testing::TestWithParam<const char*> {};

TEST_P(OutputFormats, ValuesAndMetadataReadBack) {
  // GetParam() + 1 skips the dot, so ".hdr" gives roundtrip_hdr.hdr and each format writes its own
  // file.
  const std::string path = scratch(std::string("roundtrip_") + (GetParam() + 1) + GetParam());
  const OutputDescription d = sample();
  std::vector<double> cube(6 * 5 * 3);
  // Multiples of 0.25 are exact in float, so the Float32 round trip can be compared exactly.
  for (size_t i = 0; i < cube.size(); ++i) cube[i] = i * 0.25;
  // In the column-by-column cube layout, index = (band × 5 + col) × 6 + row, so 7 is band 0,
  // column 1, row 1, which becomes the only no-data pixel.
  cube[7] = d.noData;
  {
    auto writer = SceneWriter::create(path, d, false);
    // Two windows of lines, the second in the pixel layout.
    writer->write({0, 0, 4, 5}, Layout::kCube, std::vector<double>([&] {
                    std::vector<double> top(4 * 5 * 3);
                    for (int b = 0; b < 3; ++b)
                      for (int c = 0; c < 5; ++c)
                        for (int r = 0; r < 4; ++r) top[(b * 5 + c) * 4 + r] = cube[(b * 5 + c) * 6 + r];
                    return top;
                  }()).data());
    std::vector<double> bottom(2 * 5 * 3);
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 5; ++c)
        for (int b = 0; b < 3; ++b) bottom[(r * 5 + c) * 3 + b] = cube[(b * 5 + c) * 6 + 4 + r];
    writer->write({4, 0, 2, 5}, Layout::kPixels, bottom.data());
    // The writer is destroyed at the end of this block, after commit and before the output is
    // opened for reading.
    writer->commit();
  }
  auto reader = SceneReader::open(path);
  const SceneMetadata& m = reader->metadata();
  EXPECT_EQ(m.dataType, "Float32");
  EXPECT_EQ(m.bandNames, d.bandNames);
  EXPECT_EQ(m.wavelengths, d.wavelengths);
  EXPECT_EQ(m.fwhm, d.fwhm);
  EXPECT_EQ(m.wavelengthUnits, d.wavelengthUnits);
  EXPECT_EQ(m.goodBands, d.goodBands);
  ASSERT_TRUE(m.noData.has_value());
  EXPECT_EQ(*m.noData, -9999);
  EXPECT_TRUE(m.georeferenced);
  EXPECT_EQ(m.geoTransform, d.geoTransform);
  std::vector<double> back(cube.size());
  std::vector<uint8_t> valid;
  reader->read({0, 0, 6, 5}, {0, 1, 2}, Layout::kCube, back.data(), valid);
  for (size_t i = 0; i < cube.size(); ++i) EXPECT_EQ(back[i], static_cast<float>(cube[i])) << i;
  // The kCube mask index is column × 6 + row, so 7 is the pixel that held -9999.
  EXPECT_EQ(valid[7], 0);
  EXPECT_EQ(std::count(valid.begin(), valid.end(), 0), 1);
}

INSTANTIATE_TEST_SUITE_P(Names, OutputFormats, ::testing::Values(".hdr", ".img", ".tif"),
                         [](const auto& info) { return std::string(info.param + 1); });

TEST(SceneWriter, EnviBandNamesKeepOneItemPerBand) {
  // An ENVI list splits at commas and ends at a brace: such names (a
  // GeoTIFF's band descriptions) would become more names than bands, and
  // a reader drops them all.
  OutputDescription d = sample();
  d.bandNames = {"band 1, 450 nm", "green {G}", "red"};
  const std::string path = scratch("names.hdr");
  auto writer = SceneWriter::create(path, d, false);
  writer->write({0, 0, 6, 5}, Layout::kCube, std::vector<double>(6 * 5 * 3, 1.0).data());
  writer->commit();
  // Commas become semicolons and braces become parentheses, keeping three names for three bands.
  EXPECT_EQ(SceneReader::open(path)->metadata().bandNames,
            (std::vector<std::string>{"band 1; 450 nm", "green (G)", "red"}));
}

TEST(SceneWriter, NothingFinishedLookingBeforeCommit) {
  const std::string dir = scratch("pending");
  std::filesystem::create_directory(dir);
  {
    auto writer = SceneWriter::create(dir + "/out.hdr", sample(), false);
    // Before commit every file in the directory carries the .out.partial- prefix.
    for (const std::string& name : filesIn(dir)) EXPECT_EQ(name.rfind(".out.partial-", 0), 0u) << name;
  }  // dropped without commit: the temporary files go
  EXPECT_TRUE(filesIn(dir).empty());
  auto writer = SceneWriter::create(dir + "/out.hdr", sample(), false);
  // 90 values: 6 rows × 5 columns × 3 bands.
  writer->write({0, 0, 6, 5}, Layout::kCube, std::vector<double>(90, 1.0).data());
  writer->commit();
  // Commit leaves exactly the ENVI header and data file, with no temporary name left behind.
  EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"out.hdr", "out.img"}));
}

TEST(SceneWriter, RefusesExistingFilesUnlessForced) {
  const std::string path = scratch("existing.tif");
  std::ofstream(path) << "x";
  try {
    SceneWriter::create(path, sample(), false);
    FAIL();
  } catch (const SceneError& e) {
    EXPECT_EQ(e.identifier(), "velmar-scene:exists");
  }
  // An ENVI output whose header alone exists is refused too.
  std::ofstream(scratch("half.hdr")) << "ENVI";
  EXPECT_THROW(SceneWriter::create(scratch("half.img"), sample(), false), SceneError);
  // With the last argument true, the existing existing.tif is accepted.
  EXPECT_NO_THROW(SceneWriter::create(path, sample(), true));
}

TEST(SceneWriter, RefusesOtherExtensions) {
  // An unsupported extension, no extension at all, and .npy, which SceneReader opens but the
  // writer does not write, are each refused.
  for (const char* name : {"out.png", "out", "out.npy"}) {
    try {
      SceneWriter::create(scratch(name), sample(), false);
      FAIL() << name;
    } catch (const SceneError& e) {
      EXPECT_EQ(e.identifier(), "velmar-scene:badOutputName");
    }
  }
}

}  // namespace
}  // namespace velmar::scene
