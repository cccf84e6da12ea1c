// Endmember libraries: CSV with units in the header, resampling onto scene
// bands, bands outside the library's range left out, ENVI spectral
// libraries and .npy matrices, and each refusal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "envi_test_writer.h"
#include "scratch_dir.h"
#include "scene/endmember_library.h"
#include "scene/scene_error.h"

namespace velmar::scene {
namespace {

std::string scratch(const std::string& name) { return testing::scratchPath(name); }

// The ofstream is a temporary, so it is flushed and closed at the end of this statement, before
// the path is returned and any reader opens the file.
std::string writeFile(const std::string& name, const std::string& text) {
  const std::string path = scratch(name);
  std::ofstream(path) << text;
  return path;
}

// Runs the action and returns the identifier of the SceneError it throws, or "(no error)" when it
// returns normally, so a failing EXPECT_EQ prints which refusal happened instead of none;
// exceptions of any other type are not caught here and fail the test.
std::string identifierOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const SceneError& e) {
    return e.identifier();
  }
  return "(no error)";
}

TEST(CsvLibrary, ReadsNamesUnitsAndSortsByWavelength) {
  const std::string path = writeFile("um.csv",
                                     "Wavelength (um),grass,\"dry soil\"\n"
                                     "0.6,0.3,0.6\n"
                                     "0.4,0.1,0.2\n"
                                     "0.5,0.2,0.4\n");
  // Rows arrive as 0.6, 0.4, 0.5 and the header names micrometres, so the library comes back
  // sorted as 400, 500, 600 nm, and the quotes around "dry soil" are not part of its name.
  const EndmemberLibrary library = readEndmembers(path);
  EXPECT_EQ(library.names, (std::vector<std::string>{"grass", "dry soil"}));
  EXPECT_EQ(library.wavelengthsNm, (std::vector<double>{400, 500, 600}));
  // Spectra are stored one endmember after another: grass's 0.1, 0.2, 0.3 across the sorted
  // wavelengths, then dry soil's 0.2, 0.4, 0.6.
  EXPECT_EQ(library.spectra, (std::vector<double>{0.1, 0.2, 0.3, 0.2, 0.4, 0.6}));
}

TEST(CsvLibrary, AByteOrderMarkIsNotTakenForAHeaderRow) {
  // As spreadsheets save "CSV UTF-8": the first row holds spectra.
  const EndmemberLibrary library =
      readEndmembers(writeFile("bom.csv", "\xEF\xBB\xBF" "400,0.1\n500,0.2\n"));
  // With no header row the single column of values gets a numbered default name.
  EXPECT_EQ(library.names, (std::vector<std::string>{"endmember 1"}));
  EXPECT_EQ(library.wavelengthsNm, (std::vector<double>{400, 500}));
}

struct UnitCase {
  const char* header;
  double first;     // first wavelength as written
  double expected;  // in nm
};

class CsvUnits : public ::testing::TestWithParam<UnitCase> {};

TEST_P(CsvUnits, HeaderOrMagnitudeGivesTheUnit) {
  const UnitCase& k = GetParam();
  // Two rows, k.first and twice it, so the wavelengths increase; std::to_string writes six
  // decimals, so 0.45 is written as "0.450000".
  const std::string path = writeFile("units.csv", std::string(k.header) + ",a\n" +
                                                      std::to_string(k.first) + ",1\n" +
                                                      std::to_string(k.first * 2) + ",2\n");
  EXPECT_DOUBLE_EQ(readEndmembers(path).wavelengthsNm[0], k.expected);
}

// A header naming nm keeps 2.5 as 2.5 although so small a number would otherwise read as
// micrometres; a bare "wavelength" header leaves the unit to the magnitude, so 0.45 becomes 450
// while 450 stays 450.
INSTANTIATE_TEST_SUITE_P(Cases, CsvUnits,
                         ::testing::Values(UnitCase{"wavelength_nm", 450, 450},
                                           UnitCase{"wavelength (nm)", 2.5, 2.5},
                                           UnitCase{"wavelength (µm)", 0.45, 450},
                                           UnitCase{"micrometers", 1.5, 1500},
                                           UnitCase{"wavelength", 0.45, 450},
                                           UnitCase{"wavelength", 450, 450}));

TEST(BandMatch, ResamplesLinearlyAndLeavesOutBandsOutsideTheRange) {
  EndmemberLibrary library;
  library.names = {"a", "b"};
  library.wavelengthsNm = {400, 500, 700};
  library.spectra = {0.0, 1.0, 3.0, 10, 20, 20};
  // Scene bands at 350 (outside), 400, 450, 600, 700, 750 (outside); 600 is bad.
  const std::vector<double> scene = {350, 400, 450, 600, 650, 700, 750};
  const std::vector<bool> good = {true, true, true, false, true, true, true};
  const BandMatch match = matchBands(library, scene, good);
  // Band 3 is bad and skipped, but it lies inside the range, so it is neither matched nor left
  // out; only 350 and 750, outside 400 to 700, are left out.
  EXPECT_EQ(match.sceneBands, (std::vector<int>{1, 2, 4, 5}));
  EXPECT_EQ(match.leftOut, (std::vector<int>{0, 6}));
  // Linear interpolation per endmember, written endmember after endmember: a at 450 is halfway
  // from 0 to 1, giving 0.5, and at 650 is 1 + 150/200 × (3 − 1) = 2.5; b at 450 is 15 and at 650
  // is 20.
  EXPECT_EQ(match.endmembers, (std::vector<double>{0.0, 0.5, 2.5, 3.0, 10, 15, 20, 20}));
}

TEST(BandMatch, WithoutWavelengthsUsesTheGoodBandsOfEqualCounts) {
  EndmemberLibrary library;
  library.names = {"a"};
  library.spectra = {1, 2, 3};
  // Neither the library nor the scene has wavelengths, so bands pair by position: three library
  // values against three scene bands, of which band 1 is bad and its value 2 is dropped.
  const BandMatch match = matchBands(library, {}, {true, false, true});
  EXPECT_EQ(match.sceneBands, (std::vector<int>{0, 2}));
  EXPECT_EQ(match.endmembers, (std::vector<double>{1, 3}));
}

TEST(BandMatch, Refusals) {
  EndmemberLibrary library;
  library.names = {"a", "b", "c"};
  library.wavelengthsNm = {400, 500, 600};
  library.spectra.assign(9, 1.0);
  // Every scene band lies above 600 nm, the library's last wavelength.
  EXPECT_EQ(identifierOf([&] { matchBands(library, {1000, 1100, 1200}, {true, true, true}); }),
            "velmar-scene:noOverlap");
  // Only 450 and 550 fall within the library's 400 to 600 nm: two bands against three endmembers.
  EXPECT_EQ(identifierOf([&] { matchBands(library, {450, 550, 1200}, {true, true, true}); }),
            "velmar-scene:tooFewBands");
  // Inside the library's range, but every band bad: not an overlap problem.
  EXPECT_EQ(identifierOf([&] { matchBands(library, {450, 550, 580}, {false, false, false}); }),
            "velmar-scene:noGoodBands");
  // Nine values over three names give three values per spectrum, but the scene has two bands, and
  // without wavelengths they can only be paired by count.
  library.wavelengthsNm.clear();
  EXPECT_EQ(identifierOf([&] { matchBands(library, {}, {true, true}); }),
            "velmar-scene:bandMismatch");
}

TEST(CsvLibrary, Refusals) {
  EXPECT_EQ(identifierOf([] { readEndmembers(scratch("absent.csv")); }), "velmar-scene:notFound");
  // The row for 500 has one value where the header names two endmembers.
  EXPECT_EQ(identifierOf([] { readEndmembers(writeFile("ragged.csv", "w,a,b\n400,1,2\n500,1\n")); }),
            "velmar-scene:badLibrary");
  EXPECT_EQ(identifierOf([] { readEndmembers(writeFile("text.csv", "w,a\n400,x\n")); }),
            "velmar-scene:badLibrary");
  // A header with no data rows.
  EXPECT_EQ(identifierOf([] { readEndmembers(writeFile("empty.csv", "w,a\n")); }),
            "velmar-scene:badLibrary");
  // The same wavelength appears twice.
  EXPECT_EQ(identifierOf([] { readEndmembers(writeFile("twice.csv", "w,a\n400,1\n400,2\n")); }),
            "velmar-scene:badLibrary");
  // Non-finite values: posfit would turn them into abundances of NaN.
  for (const char* text : {"w,a\n400,nan\n500,1\n", "w,a\n400,1\n500,-inf\n",
                           "w,a\nnan,1\n500,1\n"}) {
    // Each case reuses the same file name; writeFile overwrites it before each read.
    EXPECT_EQ(identifierOf([&] { readEndmembers(writeFile("nonfinite.csv", text)); }),
              "velmar-scene:badLibrary")
        << text;
  }
}

TEST(SpectralLibrary, ReadsSpectraNamesAndWavelengths) {
  testing::EnviShape shape;
  shape.rows = 2;  // spectra
  shape.cols = 4;  // bands
  shape.bands = 1;
  shape.type = testing::EnviType::kFloat64;
  shape.headerLines = {"file type = ENVI Spectral Library", "spectra names = {oak, asphalt}",
                      "wavelength units = Micrometers", "wavelength = {0.4, 0.5, 0.6, 0.7}"};
  const std::string stem = scratch("library");
  // Two rows of four columns in one band: each row is a spectrum and each column a band, holding r
  // × 10 + c.
  testing::writeEnvi(stem, shape, [](int r, int c, int) { return r * 10 + c; });
  // writeEnvi always names its data file STEM.img; the library is read under the .sli name while
  // its header stays STEM.hdr.
  std::rename((stem + ".img").c_str(), (stem + ".sli").c_str());
  const EndmemberLibrary library = readEndmembers(stem + ".sli");
  EXPECT_EQ(library.names, (std::vector<std::string>{"oak", "asphalt"}));
  EXPECT_EQ(library.wavelengthsNm, (std::vector<double>{400, 500, 600, 700}));
  EXPECT_EQ(library.spectra, (std::vector<double>{0, 1, 2, 3, 10, 11, 12, 13}));
  // Once STEM.hdr is deleted the same data file is refused for want of its header.
  EXPECT_EQ(identifierOf([&] {
              unlink((stem + ".hdr").c_str());
              readEndmembers(stem + ".sli");
            }),
            "velmar-scene:missingHeader");
}

}  // namespace
}  // namespace velmar::scene
