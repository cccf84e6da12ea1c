// The bands a composite preview shows: nearest to the requested
// wavelengths among the good bands, spread over the good bands when no
// band is near, and each refusal.
#include <gtest/gtest.h>

#include "scene/preview.h"
#include "scene/scene_error.h"

namespace velmar::scene {
namespace {

struct CompositeCase {
  const char* name;
  std::vector<double> wavelengths;  // nm, or empty
  std::vector<bool> goodBands;
  std::vector<int> expected;  // 0-based bands for red, green, blue
};

class CompositeBands : public ::testing::TestWithParam<CompositeCase> {};

TEST_P(CompositeBands, AreTheNearestOrSpreadGoodBands) {
  const CompositeCase& k = GetParam();
  SceneMetadata m;
  m.bands = static_cast<int>(k.goodBands.size());
  m.goodBands = k.goodBands;
  m.wavelengths = k.wavelengths;
  m.wavelengthUnits = k.wavelengths.empty() ? "" : "Nanometers";
  EXPECT_EQ(compositeBands(m, std::nullopt), k.expected);
}

const std::vector<bool> kAllGood(16, true);
std::vector<bool> allGoodBut(std::initializer_list<int> bad) {
  std::vector<bool> good = kAllGood;
  for (int b : bad) good[b] = false;
  return good;
}
std::vector<double> evenly(double first, double step) {
  std::vector<double> nm;
  for (int b = 0; b < 16; ++b) nm.push_back(first + b * step);
  return nm;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompositeBands,
    ::testing::Values(
        CompositeCase{"visible", evenly(405, 20), kAllGood, {12, 7, 3}},
        CompositeCase{"visible_bad_nearest", evenly(405, 20), allGoodBut({12}), {11, 7, 3}},
        CompositeCase{"no_wavelengths", {}, kAllGood, {12, 8, 4}},
        // Spread over the good bands: a bad band (all no-data once denoised)
        // would leave every pixel of the picture masked.
        CompositeCase{"no_wavelengths_bad_band", {}, allGoodBut({12}), {11, 7, 3}},
        CompositeCase{"infrared_bad_band", evenly(1000, 100), allGoodBut({11, 8}), {12, 7, 3}},
        CompositeCase{"two_good_bands", {}, allGoodBut({0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14}),
                      {7, 15, 15}}),
    [](const ::testing::TestParamInfo<CompositeCase>& info) { return std::string(info.param.name); });

TEST(CompositeBands, RefuseWavelengthsFarFromEveryBand) {
  SceneMetadata m;
  m.bands = 3;
  m.goodBands.assign(3, true);
  m.wavelengths = {400, 500, 600};
  try {
    compositeBands(m, std::vector<double>{900, 500, 400});
    FAIL() << "accepted";
  } catch (const SceneError& e) {
    EXPECT_EQ(e.identifier(), "velmar-scene:badRgb");
  }
}

}  // namespace
}  // namespace velmar::scene
