// strictpipe and quickpipe through the real loader, running the pipelines
// compiled with Halide.  The generated code checks every descriptor it gets
// (type, dimension count, extents, strides), so exact results here also
// prove the descriptors right.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <tuple>

#include "pipewrap_test_support.h"

namespace velmar::pipewrap::testing {
namespace {

using host::ArrayPtr;
using host::HostError;
using host::Module;

// Loads each module once per test process and keeps it in a static map keyed by name, so every
// test that uses the module shares the same loaded instance.
Module& loadedModule(const ModuleSettings& settings) {
  static std::map<std::string, std::unique_ptr<Module>> modules;
  auto& module = modules[settings.name];
  if (!module) module = Module::load(settings.modulePath());
  return *module;
}

template <class T>
ArrayPtr typedArray(const std::vector<size_t>& dims, const std::vector<double>& values) {
  // Converts each double to T; the sample values are small integers, so the conversion is exact.
  return host::makeArray<T>(dims, std::vector<T>(values.begin(), values.end()));
}

// An array of one of the classes the test pipelines are compiled for.
ArrayPtr arrayOf(qaClassID classID, const std::vector<size_t>& dims,
                 const std::vector<double>& values) {
  switch (classID) {
    case qaDOUBLE_CLASS: return typedArray<double>(dims, values);
    case qaSINGLE_CLASS: return typedArray<float>(dims, values);
    case qaUINT8_CLASS: return typedArray<uint8_t>(dims, values);
    case qaINT16_CLASS: return typedArray<int16_t>(dims, values);
    // Only these four classes have compiled test pipelines.
    default: throw std::invalid_argument("no test pipeline for this class");
  }
}

template <class T>
std::vector<double> valuesAs(const qaArray* array) {
  const std::vector<T> values = host::elements<T>(array);
  return std::vector<double>(values.begin(), values.end());
}

std::vector<double> valuesOf(const qaArray* array) {
  switch (qaGetClassID(array)) {
    case qaDOUBLE_CLASS: return valuesAs<double>(array);
    case qaSINGLE_CLASS: return valuesAs<float>(array);
    case qaUINT8_CLASS: return valuesAs<uint8_t>(array);
    case qaINT16_CLASS: return valuesAs<int16_t>(array);
    default: throw std::invalid_argument("no test pipeline for this class");
  }
}

size_t elementCount(const std::vector<size_t>& dims) {
  size_t count = 1;
  // An empty dimension list gives 1 and any zero extent gives 0.
  for (size_t size : dims) count *= size;
  return count;
}

// Small integers, different for every array and element, in a range that
// makes some uint8 sums saturate and some int16 sums negative.
std::vector<double> sampleValues(qaClassID classID, int array, size_t count) {
  std::vector<double> values(count);
  for (size_t i = 0; i < count; ++i) {
    // spread runs from 0 to 10; for array 1 and element 2 it is (7 + 6) % 11 = 2, giving 2 for
    // uint8 and 2 - 5 = -3 for the other classes.
    const int spread = static_cast<int>((array * 7 + i * 3) % 11);
    values[i] = classID == qaUINT8_CLASS ? spread % 3 : spread - 5;
  }
  return values;
}

// What the test pipelines compute (see weighted_sum_generator.cc), summing
// in `Sum` and converting like Halide: floats by rounding, integers by
// saturating and truncating.
template <class Sum>
std::vector<double> expectedResult(qaClassID classID, const std::vector<size_t>& dims,
                                   const std::vector<std::vector<double>>& arrays,
                                   const std::array<double, 4>& scalars) {
  // For each element: scalars[0], plus scalars[d + 1] times its coordinate along dimension d, plus
  // (k + 1) times array k's element.
  std::vector<double> result(elementCount(dims));
  for (size_t i = 0; i < result.size(); ++i) {
    Sum sum = static_cast<Sum>(scalars[0]);
    // Coordinates come from the linear index with the first dimension varying fastest: for dims
    // {4, 5, 3} and i = 9, 9 % 4 = 1, then 2 % 5 = 2, then 0, giving (1, 2, 0).
    size_t rest = i;
    for (size_t d = 0; d < dims.size(); ++d) {
      // scalars holds four values, so at most three dimensions are weighted; the longest shape
      // tested has three.
      sum += static_cast<Sum>(scalars[d + 1]) * static_cast<Sum>(rest % dims[d]);
      rest /= dims[d];
    }
    for (size_t k = 0; k < arrays.size(); ++k) {
      sum += static_cast<Sum>(k + 1) * static_cast<Sum>(arrays[k][i]);
    }
    const double value = static_cast<double>(sum);
    switch (classID) {
      case qaDOUBLE_CLASS: result[i] = value; break;
      // Rounds to float precision and stores it back as a double.
      case qaSINGLE_CLASS: result[i] = static_cast<float>(value); break;
      // uint8 results clamp to 0..255 and then drop any fraction.
      case qaUINT8_CLASS: result[i] = std::trunc(std::clamp(value, 0.0, 255.0)); break;
      // The only remaining compiled class is int16, clamped to its range.
      default: result[i] = std::trunc(std::clamp(value, -32768.0, 32767.0)); break;
    }
  }
  return result;
}

// Combined below: 2 modules x 4 classes x 3 shapes give 24 test cases.
const ModuleSettings kModules[] = {kStrictpipe, kQuickpipe};
const qaClassID kCompiledClasses[] = {qaDOUBLE_CLASS, qaSINGLE_CLASS, qaUINT8_CLASS,
                                      qaINT16_CLASS};
const std::vector<size_t> kShapes[] = {{4, 5, 3}, {6, 7}, {1, 1}};

class HalidePipelineTest
    : public ::testing::TestWithParam<std::tuple<ModuleSettings, qaClassID, std::vector<size_t>>> {
};

TEST_P(HalidePipelineTest, ComputesTheWeightedSumOfItsArrays) {
  const ModuleSettings& settings = std::get<0>(GetParam());
  const qaClassID classID = std::get<1>(GetParam());
  const std::vector<size_t>& dims = std::get<2>(GetParam());
  // With these weights each element gets 2 + x + 3y - 2z plus the weighted sum of the arrays.
  const std::array<double, 4> scalars = {2, 1, 3, -2};
  std::vector<std::vector<double>> values;
  for (int k = 0; k < settings.arrayCount(); ++k) {
    values.push_back(sampleValues(classID, k, elementCount(dims)));
  }
  const auto inputs = makeInputs(
      settings, [&](int k) { return arrayOf(classID, dims, values[k]); }, scalars);

  const auto results = loadedModule(settings).call(1, host::pointers(inputs));

  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(qaGetClassID(results[0].get()), classID);
  EXPECT_EQ(host::dimensions(results[0].get()), dims);
  // quickpipe sums in single precision, so its expected values are built with a float sum.
  const bool approximate = settings.name == kQuickpipe.name;
  EXPECT_EQ(valuesOf(results[0].get()),
            approximate ? expectedResult<float>(classID, dims, values, scalars)
                        : expectedResult<double>(classID, dims, values, scalars));
}

INSTANTIATE_TEST_SUITE_P(ClassesAndShapes, HalidePipelineTest,
                         ::testing::Combine(::testing::ValuesIn(kModules),
                                            ::testing::ValuesIn(kCompiledClasses),
                                            ::testing::ValuesIn(kShapes)));

TEST(HalidePipelines, ApproximateVariantSumsInSinglePrecision) {
  // 1 + 2^-30 survives in double precision and rounds to 1 in single.
  const double value = 1 + std::ldexp(1.0, -30);
  std::vector<double> firstElements;
  for (const ModuleSettings& settings : kModules) {
    const auto inputs = makeInputs(
        settings, [&](int) { return arrayOf(qaDOUBLE_CLASS, {2, 3}, std::vector<double>(6, value)); },
        {0, 0, 0, 0});
    firstElements.push_back(valuesOf(loadedModule(settings).call(1, host::pointers(inputs))[0].get())[0]);
  }
  // With every scalar zero, only the array weights 1 to 21 contribute.
  EXPECT_EQ(firstElements[0], 231 * value);  // 1 + 2 + ... + 21 arrays
  // In single precision each element rounds to 1, so only the sum of the weights remains.
  EXPECT_EQ(firstElements[1], 190.0);        // 1 + 2 + ... + 19 arrays
}

// A zero extent still gives a result of the same shape and class, with no elements.
TEST(HalidePipelines, EmptyArraysGiveAnEmptyResult) {
  for (const ModuleSettings& settings : kModules) {
    const auto inputs = makeInputs(
        settings, [](int) { return arrayOf(qaDOUBLE_CLASS, {0, 5}, {}); }, {1, 1, 1, 1});
    const auto results = loadedModule(settings).call(1, host::pointers(inputs));
    EXPECT_EQ(host::dimensions(results[0].get()), (std::vector<size_t>{0, 5}));
    EXPECT_EQ(qaGetClassID(results[0].get()), qaDOUBLE_CLASS);
  }
}

TEST(HalidePipelines, PipelineLibrariesKeepTheirRuntimePrivate) {
  for (const ModuleSettings& settings : kModules) {
    const std::string path =
        std::string(VELMAR_MODULE_DIR) + "/lib" + settings.name + ".so";
    // RTLD_LOCAL keeps the library's symbols out of the global scope; dlsym on the handle still
    // finds what the library exports.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    // The entry for doubles, PREFIX followed by "double", must be exported, while the Halide
    // runtime functions must not be.
    EXPECT_NE(dlsym(library, (std::string(settings.prefix) + "double").c_str()), nullptr);
    EXPECT_EQ(dlsym(library, "halide_error"), nullptr);
    EXPECT_EQ(dlsym(library, "halide_malloc"), nullptr);
    dlclose(library);
  }
}

// A call that must fail: one array the pipeline reads replaced by a special
// one among 4 x 5 double arrays, and the error expected.  In the expected
// message parts PREFIX stands for the entry prefix and LAST for the number
// of the last input.
enum class Position { kFirst, kSecond, kLast };

// One failing case: which array is replaced, what replaces it, and the reason and message parts
// the error must contain.
struct FailingCall {
  const char* what;
  Position position;
  std::function<ArrayPtr()> special;
  const char* reason;  // identifier after "<module>:"
  std::vector<std::string> messageParts;
};

ArrayPtr doubles(const std::vector<size_t>& dims) {
  // Fills every element with 1.
  return arrayOf(qaDOUBLE_CLASS, dims, std::vector<double>(elementCount(dims), 1));
}

// The int32 case is refused as noPipeline before any pipeline runs; the oversized cases have zero
// elements, so they are refused for an extent or stride beyond 32 bits and not for their data
// size.
const FailingCall kFailingCalls[] = {
    {"class without an entry", Position::kFirst,
     [] { return makeArrayOfClass(qaINT32_CLASS, {4, 5}); }, "noPipeline",
     {"class int32", "no entry PREFIXint32"}},
    {"second array of another class", Position::kSecond,
     [] { return makeArrayOfClass(qaSINGLE_CLASS, {4, 5}); }, "pipelineFailed",
     {"PREFIXdouble", "error code -3"}},
    {"second array smaller than the result", Position::kSecond, [] { return doubles({3, 5}); },
     "pipelineFailed", {"error code -4"}},
    {"empty second array", Position::kSecond, [] { return doubles({0, 5}); }, "pipelineFailed",
     {"error code -4"}},
    {"second array with a third dimension", Position::kSecond, [] { return doubles({4, 5, 2}); },
     "pipelineFailed", {"error code -43"}},
    {"four-dimensional first array", Position::kFirst, [] { return doubles({2, 2, 2, 2}); },
     "tooManyDimensions", {"Input 1 ", "4 dimensions"}},
    {"last array with a size beyond 32 bits", Position::kLast,
     [] { return doubles({0, size_t{1} << 31}); }, "arrayTooLarge", {"Input LAST "}},
    {"second array with a stride beyond 32 bits", Position::kSecond,
     [] { return doubles({65536, 65536, 0}); }, "arrayTooLarge", {"Input 2 "}},
};

class FailingCallTest : public ::testing::TestWithParam<std::tuple<ModuleSettings, int>> {};

// Replaces every occurrence of each placeholder with the module's prefix or its input count.
std::string substitute(std::string text, const ModuleSettings& settings) {
  const std::pair<std::string, std::string> names[] = {
      {"PREFIX", settings.prefix}, {"LAST", std::to_string(settings.inputCount)}};
  for (const auto& [name, value] : names) {
    for (size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
  }
  return text;
}

TEST_P(FailingCallTest, RaisesAClearError) {
  const auto& [settings, index] = GetParam();
  const FailingCall& failing = kFailingCalls[index];
  SCOPED_TRACE(failing.what);
  // kFirst and kSecond pick arrays 0 and 1; kLast picks the last array, whose input number the
  // messages give as LAST.
  const int special = failing.position == Position::kFirst    ? 0
                      : failing.position == Position::kSecond ? 1
                                                              : settings.arrayCount() - 1;
  // Every other array is 4 x 5 doubles of ones and all the scalars are zero.
  const auto inputs = makeInputs(
      settings, [&](int k) { return k == special ? failing.special() : doubles({4, 5}); },
      {0, 0, 0, 0});
  try {
    loadedModule(settings).call(1, host::pointers(inputs));
    FAIL() << "no error raised";
  } catch (const HostError& e) {
    // The identifier is the module name, a colon and the reason.
    EXPECT_EQ(e.identifier(), std::string(settings.name) + ":" + failing.reason);
    for (const std::string& part : failing.messageParts) {
      EXPECT_NE(std::string(e.what()).find(substitute(part, settings)), std::string::npos)
          << e.what();
    }
  }
}

// Ranges over the indexes of kFailingCalls, so every case runs with both modules.
INSTANTIATE_TEST_SUITE_P(Cases, FailingCallTest,
                         ::testing::Combine(::testing::ValuesIn(kModules),
                                            ::testing::Range(0, int(std::size(kFailingCalls)))));

TEST(HalidePipelines, TooFewInputsAreRefused) {
  for (const ModuleSettings& settings : kModules) {
    auto inputs = makeInputs(settings, [](int) { return doubles({4, 5}); }, {0, 0, 0, 0});
    // Drops the last input built by makeInputs, one fewer than the module needs.
    inputs.pop_back();
    try {
      loadedModule(settings).call(1, host::pointers(inputs));
      FAIL() << settings.name << ": no error raised";
    } catch (const HostError& e) {
      EXPECT_EQ(e.identifier(), std::string(settings.name) + ":notEnoughInputs");
      // The message must state the required input count.
      EXPECT_NE(std::string(e.what()).find(std::to_string(settings.inputCount)), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace velmar::pipewrap::testing
