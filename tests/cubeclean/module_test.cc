// The cubeclean module through the real loader.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "cubeclean/ngmeet.h"
#include "test_cubes.h"
#include "velmar/host/host_arrays.h"
#include "velmar/host/module_loader.h"

namespace cubeclean {
namespace {

using velmar::host::ArrayPtr;
using velmar::host::HostError;
using velmar::host::makeArray;
using velmar::host::makeChars;
using velmar::host::makeScalar;
using velmar::host::Module;

// The default cube is 16×14×8; the refusal messages below quote these figures, such as min(M, N) =
// 14 and B = 8.
constexpr int kM = 16, kN = 14, kB = 8;

// The nine parameters of a call, in input order.
struct Parameters {
  // The defaults make a valid call; values() lists them in the order that inputs 1 to 9 take,
  // after the cube at input 0.
  double patchSize = 3, searchRadius = 3, gridStep = 2, iterations = 2, subspaceRank = 2,
         groupSize = 20, noiseSigma = 0.05, weightConst = 1, noiseScale = 1;
  std::vector<double> values() const {
    return {patchSize, searchRadius, gridStep, iterations, subspaceRank, groupSize,
            noiseSigma, weightConst, noiseScale};
  }
};

// The inputs and requested output count of one call.
struct Call {
  std::vector<ArrayPtr> inputs;
  int outputCount = 1;

  template <class T>
  static Call with(const std::vector<T>& cube, const std::vector<size_t>& dims,
                   const Parameters& parameters = {}) {
    Call call;
    // Input 0 is the cube, held in the precision of T.
    call.inputs.push_back(makeArray<T>(dims, cube));
    for (double value : parameters.values()) call.inputs.push_back(makeScalar(value));
    return call;
  }
  // Replaces one input with a scalar; following values(), input 1 is patchSize and input 9 is
  // noiseScale.
  void set(int input, double value) { inputs[input] = makeScalar(value); }
};

template <class T>
std::vector<T> noisyCube() {
  return testing::withNoise(testing::lowRankCube<T>(kM, kN, kB, 3, 1), 0.05, 2);
}

class CubecleanModule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The module is loaded once for the whole suite; release() hands ownership to the raw pointer,
    // which TearDownTestSuite deletes.
    module_ = Module::load(std::string(VELMAR_MODULE_DIR) + "/cubeclean.so").release();
  }
  static void TearDownTestSuite() {
    delete module_;
    module_ = nullptr;
  }
  static std::vector<ArrayPtr> run(const Call& call) {
    // The call keeps ownership of its input arrays; the host receives only raw pointers to them,
    // together with the requested number of outputs.
    return module_->call(call.outputCount, velmar::host::pointers(call.inputs));
  }
  static Module* module_;
};
Module* CubecleanModule::module_ = nullptr;

template <class T>
class CubecleanPrecisionTest : public CubecleanModule {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(CubecleanPrecisionTest, Precisions);

TYPED_TEST(CubecleanPrecisionTest, DenoisesInTheCubesPrecisionAndKeepsTheInput) {
  using T = TypeParam;
  const std::vector<T> cube = noisyCube<T>();
  const Parameters parameters;
  const Call call = Call::with(cube, {kM, kN, kB}, parameters);
  const std::vector<ArrayPtr> results = this->run(call);

  ASSERT_EQ(results.size(), 1u);
  // The output has the class of the input, so a float cube gives a float result.
  EXPECT_EQ(qaGetClassID(results[0].get()), velmar::host::classOf<T>());
  EXPECT_EQ(velmar::host::dimensions(results[0].get()), (std::vector<size_t>{kM, kN, kB}));
  // The call must leave the input array unchanged.
  EXPECT_EQ(velmar::host::elements<T>(call.inputs[0].get()), cube);

  // The module hands its parameters to the driver in order.
  std::vector<T> expected = cube;
  const int dims[3] = {kM, kN, kB};
  // Uses the same nine defaults as Parameters, run straight through the driver from an estimate
  // equal to the cube. The module's result must match it within the tolerance of the precision.
  ngMeetDenoise<T>(cube.data(), NgMeetPlan({3, 3, 2, 2, 2, 20, 0.05, 1, 1}, dims),
                   expected.data());
  const std::vector<T> result = velmar::host::elements<T>(results[0].get());
  // The result must differ from the input, so a call that did nothing cannot pass the comparison.
  EXPECT_NE(result, cube);
  for (size_t i = 0; i < result.size(); ++i) {
    ASSERT_NEAR(result[i], expected[i], sizeof(T) == 4 ? 1e-4 : 1e-10) << "element " << i;
  }
}

TEST_F(CubecleanModule, IntegerParametersAreTruncatedTowardZero) {
  // Parallelism is held to one thread while this global_control object lives, which is the whole
  // test.
  tbb::global_control oneThread(tbb::global_control::max_allowed_parallelism, 1);
  const std::vector<double> cube = noisyCube<double>();
  Parameters whole;
  whole.patchSize = 2;
  // Each fractional value truncates to the whole one: 2.9→2, 3.7→3, 2.5→2, 2.9→2, 2.2→2 and
  // 20.99→20. These are the defaults plus patchSize 2 of whole.
  Parameters fractional = whole;
  fractional.patchSize = 2.9;
  fractional.searchRadius = 3.7;
  fractional.gridStep = 2.5;
  fractional.iterations = 2.9;
  fractional.subspaceRank = 2.2;
  fractional.groupSize = 20.99;
  const std::vector<ArrayPtr> a = run(Call::with(cube, {kM, kN, kB}, whole));
  const std::vector<ArrayPtr> b = run(Call::with(cube, {kM, kN, kB}, fractional));
  // The truncated parameters must give exactly the same bits.
  EXPECT_EQ(velmar::host::elements<double>(a[0].get()),
            velmar::host::elements<double>(b[0].get()));

  Parameters negativeFraction;
  negativeFraction.iterations = -0.9;  // truncates to 0 iterations
  const std::vector<ArrayPtr> c = run(Call::with(cube, {kM, kN, kB}, negativeFraction));
  // Zero iterations return the cube unchanged; −0.9 is accepted this way, whereas −2.9 is refused
  // in the refusal table.
  EXPECT_EQ(velmar::host::elements<double>(c[0].get()), cube);
}

// A cube holding a flat area (one spectrum over a rectangle, or over
// everything outside it): block matching finds many equal patches there, and
// patches at the right and bottom of the area join no group.  Their pixels
// must keep the area's value, not come back zeroed.
struct FlatAreaCase {
  const char* name;
  size_t m, n, bands;
  int top, bottom, left, right;  // the rectangle, rows and columns, ends excluded
  bool flatInside;               // the area is the rectangle, else its outside
  double value;
  std::vector<double> parameters;  // patch, radius, step, iterations, rank, group, sigma,
                                   // weight, scale
};

// The saturated corner runs to the last row (48 = m) and the last column (46 = n). The constant
// border has flatInside false, so its flat area is everything outside rows 14–33 and columns
// 14–31.
const FlatAreaCase kFlatAreas[] = {
    {"constant cube", 16, 16, 4, 0, 16, 0, 16, true, 0.5, {4, 8, 3, 1, 1, 45, 0.04, 1, 1}},
    {"constant cube, two iterations", 16, 16, 4, 0, 16, 0, 16, true, 0.5,
     {4, 8, 3, 2, 1, 45, 0.04, 1, 1}},
    {"saturated block", 48, 46, 8, 20, 40, 20, 40, true, 1.0, {4, 8, 3, 2, 3, 25, 0.04, 1, 1}},
    {"saturated corner", 48, 46, 8, 16, 48, 14, 46, true, 1.0, {4, 8, 3, 2, 3, 45, 0.04, 1, 1}},
    {"constant border", 48, 46, 8, 14, 34, 14, 32, false, 0.3, {4, 8, 3, 2, 3, 45, 0.04, 1, 1}},
};

template <class T>
std::vector<T> flatAreaCube(const FlatAreaCase& tc) {
  std::vector<T> cube = testing::withNoise(
      testing::lowRankCube<T>(static_cast<int>(tc.m), static_cast<int>(tc.n),
                              static_cast<int>(tc.bands), 3, 5),
      0.04, 6);
  // The flat value overwrites every band of each flat pixel, replacing the noisy background there.
  for (size_t b = 0; b < tc.bands; ++b) {
    for (size_t c = 0; c < tc.n; ++c) {
      for (size_t r = 0; r < tc.m; ++r) {
        const bool inside = static_cast<int>(r) >= tc.top && static_cast<int>(r) < tc.bottom &&
                            static_cast<int>(c) >= tc.left && static_cast<int>(c) < tc.right;
        if (inside == tc.flatInside) {
          cube[r + c * tc.m + b * tc.m * tc.n] = static_cast<T>(tc.value);
        }
      }
    }
  }
  return cube;
}

TYPED_TEST(CubecleanPrecisionTest, FlatAreasKeepTheirValue) {
  using T = TypeParam;
  for (const FlatAreaCase& tc : kFlatAreas) {
    const std::vector<T> cube = flatAreaCube<T>(tc);
    // The call is built by hand because each case carries its own nine parameters as a list.
    Call call;
    call.inputs.push_back(makeArray<T>({tc.m, tc.n, tc.bands}, cube));
    for (double value : tc.parameters) call.inputs.push_back(makeScalar(value));
    const std::vector<T> result = velmar::host::elements<T>(this->run(call)[0].get());
    ASSERT_EQ(result.size(), cube.size()) << tc.name;
    size_t zeros = 0;
    double largestError = 0;
    for (size_t i = 0; i < cube.size(); ++i) {
      // Any exact zero fails the case, since flat pixels must not come back zeroed.
      if (result[i] == 0) ++zeros;
      // Elements equal to the flat value are compared with it, and the largest deviation must stay
      // under 5% of the value.
      if (cube[i] == static_cast<T>(tc.value)) {
        largestError = std::max(largestError, std::fabs(result[i] - tc.value));
      }
    }
    EXPECT_EQ(zeros, 0u) << tc.name;
    EXPECT_LT(largestError, 0.05 * tc.value) << tc.name;
  }
}

TEST_F(CubecleanModule, TwoDimensionalCubeIsOneBand) {
  // A 12×10 image is given with two dimensions, and the result must keep those two dimensions.
  const std::vector<double> flat(12 * 10, 0.5);
  const std::vector<double> image = testing::withNoise(flat, 0.1, 3);
  Parameters parameters;
  parameters.iterations = 1;
  // With one band, rank 1 and one iteration keep the rank within min(B, M·N) = 1.
  parameters.subspaceRank = 1;
  parameters.noiseSigma = 0.1;
  const std::vector<ArrayPtr> results = run(Call::with(image, {12, 10}, parameters));
  EXPECT_EQ(velmar::host::dimensions(results[0].get()), (std::vector<size_t>{12, 10}));
  // Measured against the flat image, the denoised image must gain more than 3 dB of PSNR over the
  // noisy one.
  EXPECT_GT(testing::psnr(flat, velmar::host::elements<double>(results[0].get())),
            testing::psnr(flat, image) + 3);
}

TEST_F(CubecleanModule, NoOutputRequestedStillGivesTheResult) {
  Call call = Call::with(noisyCube<float>(), {kM, kN, kB});
  // Asking for zero outputs must still return the one result.
  call.outputCount = 0;
  EXPECT_EQ(run(call).size(), 1u);
}

// A call that must be refused, made from a valid double call.
struct RefusalCase {
  const char* name;
  // change turns a valid default double call into the refused one; identifier and messagePart must
  // then appear in the thrown HostError.
  std::function<void(Call&)> change;
  const char* identifier;
  const char* messagePart;
};

class CubecleanRefusals : public CubecleanModule,
                          public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(CubecleanRefusals, RaiseIdentifiedError) {
  const RefusalCase& tc = GetParam();
  Call call = Call::with(noisyCube<double>(), {kM, kN, kB});
  tc.change(call);
  try {
    run(call);
    // Reached only when run returns without throwing.
    FAIL() << "accepted: " << tc.name;
  } catch (const HostError& e) {
    EXPECT_EQ(e.identifier(), tc.identifier) << e.what();
    EXPECT_NE(std::string(e.what()).find(tc.messagePart), std::string::npos)
        << "message: " << e.what();
  }
}

// NaN and infinity feed the finiteness checks. In the NaN-in-the-cube case the NaN sits at
// zero-based row 5, column 2, band 3, which the message reports as row 6, column 3, band 4.
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Removing the last parameter leaves the cube and eight scalars, nine inputs in all. Patch size 15
// exceeds min(16, 14) = 14. Four iterations grow rank 2 by 2 + 4 + 6 = 12 to 14, which is above 8.
// groupSize 30 gives first groups of 30 − 10 = 20, more than the 16 patch positions of a corner
// window.
const RefusalCase kRefusals[] = {
    {"nine inputs", [](Call& c) { c.inputs.pop_back(); }, "cubeclean:tooFewInputs", "given 9"},
    {"two outputs", [](Call& c) { c.outputCount = 2; }, "cubeclean:tooManyOutputs",
     "2 were requested"},
    {"int16 cube", [](Call& c) { c.inputs[0] = makeArray<int16_t>({4, 4, 2}); },
     "cubeclean:badCubeClass", "class int16"},
    {"char cube", [](Call& c) { c.inputs[0] = makeChars("cube"); }, "cubeclean:badCubeClass",
     "class char"},
    {"four dimensions", [](Call& c) { c.inputs[0] = makeArray<double>({4, 4, 2, 2}); },
     "cubeclean:badCubeDimensions", "it has 4"},
    {"empty cube", [](Call& c) { c.inputs[0] = makeArray<double>({0, 4, 3}); },
     "cubeclean:emptyCube", "0 x 4 x 3"},
    {"patch size 0", [](Call& c) { c.set(1, 0); }, "cubeclean:badPatchSize",
     "at least 1; it is 0"},
    {"patch size 0.9", [](Call& c) { c.set(1, 0.9); }, "cubeclean:badPatchSize", "it is 0.9"},
    {"patch size above the cube", [](Call& c) { c.set(1, 15); }, "cubeclean:badPatchSize",
     "min(M, N) = 14; it is 15"},
    {"patch size NaN", [](Call& c) { c.set(1, kNan); }, "cubeclean:badPatchSize",
     "must be finite; it is nan"},
    {"patch size empty", [](Call& c) { c.inputs[1] = makeArray<double>({0, 0}); },
     "cubeclean:badPatchSize", "is empty"},
    {"patch size text", [](Call& c) { c.inputs[1] = makeChars("3"); }, "cubeclean:badPatchSize",
     "char array"},
    {"negative search radius", [](Call& c) { c.set(2, -1); }, "cubeclean:badSearchRadius",
     "at least 0; it is -1"},
    {"grid step 0", [](Call& c) { c.set(3, 0); }, "cubeclean:badGridStep", "at least 1; it is 0"},
    {"negative iterations", [](Call& c) { c.set(4, -2.9); }, "cubeclean:badIterations",
     "it is -2.9"},
    {"iterations beyond int", [](Call& c) { c.set(4, 1e10); }, "cubeclean:badIterations",
     "at most 2147483647"},
    {"infinite iterations", [](Call& c) { c.set(4, kInf); }, "cubeclean:badIterations",
     "it is inf"},
    {"rank 0", [](Call& c) { c.set(5, 0); }, "cubeclean:badSubspaceRank", "at least 1; it is 0"},
    {"rank grows past the bands", [](Call& c) { c.set(4, 4); }, "cubeclean:badSubspaceRank",
     "grows to 14 (subspaceRank 2 + 12), above min(B, M*N) = 8"},
    {"group above the corner window", [](Call& c) { c.set(6, 30); }, "cubeclean:badGroupSize",
     "groups of 20 patches, above the smallest search window of 16"},
    {"group shrinks to nothing",
     [](Call& c) {
       // Three iterations with groupSize 15 give groups of 5, 5 and then 5 − 10 = −5.
       c.set(4, 3);
       c.set(6, 15);
     },
     "cubeclean:badGroupSize", "shrinks to -5"},
    {"infinite noise sigma", [](Call& c) { c.set(7, kInf); }, "cubeclean:badNoiseSigma",
     "noiseSigma (input 8) must be finite"},
    {"NaN weight", [](Call& c) { c.set(8, kNan); }, "cubeclean:badWeightConst",
     "weightConst (input 9) must be finite"},
    {"noise scale beyond single precision",
     [](Call& c) {
       // 1e39 exceeds the largest finite float, about 3.4·10³⁸; the float cube makes that limit
       // apply.
       c.inputs[0] = makeArray<float>({kM, kN, kB}, noisyCube<float>());
       c.set(9, 1e39);
     },
     "cubeclean:badNoiseScale", "finite in single precision"},
    {"NaN in the cube",
     [](Call& c) { static_cast<double*>(qaGetData(c.inputs[0].get()))[5 + 2 * kM + 3 * kM * kN] = kNan; },
     "cubeclean:nonFiniteCube", "nan at row 6, column 3, band 4"},
    {"window table beyond 32 bits",
     [](Call& c) {
       // A single 2000×2000 band with patch 1 and radius 20 gives 4·10⁶ keys times 41² = 1681
       // window slots, about 6.7·10⁹, which is beyond 2³².
       c.inputs[0] = makeArray<double>({2000, 2000});
       c.set(1, 1);
       c.set(2, 20);
       c.set(3, 1);
       c.set(4, 1);
       c.set(5, 1);
       c.set(6, 11);
     },
     "cubeclean:tooLarge", "search-window and group tables would hold"},
};

INSTANTIATE_TEST_SUITE_P(Arguments, CubecleanRefusals, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                           // Parameter names allow only letters, digits and underscores, so
                           // commas, spaces and the like become underscores.
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace cubeclean
