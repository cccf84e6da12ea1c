// Argument checks of the posfit and sumfit entries, through the loader:
// each bad call raises the expected identifier with a message naming the
// bad value, and the module keeps working afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "unmix_test_support.h"

namespace {

using velmar::host::ArrayPtr;
using velmar::host::HostError;
using velmar::host::makeArray;
using velmar::host::makeScalar;

struct BadCall {
  const char* module;
  const char* name;
  int nargout;
  std::function<std::vector<ArrayPtr>()> inputs;
  const char* identifier;
  const char* messagePart;  // text the message must contain
};

std::vector<ArrayPtr> list(ArrayPtr a) {
  std::vector<ArrayPtr> v;
  v.push_back(std::move(a));
  return v;
}
std::vector<ArrayPtr> list(ArrayPtr a, ArrayPtr b) {
  std::vector<ArrayPtr> v = list(std::move(a));
  v.push_back(std::move(b));
  return v;
}
std::vector<ArrayPtr> list(ArrayPtr a, ArrayPtr b, ArrayPtr c) {
  std::vector<ArrayPtr> v = list(std::move(a), std::move(b));
  v.push_back(std::move(c));
  return v;
}

ArrayPtr doubles(std::vector<size_t> dims) { return makeArray<double>(dims); }

const BadCall kBadCalls[] = {
    {"posfit", "TwoInputs", 1, [] { return list(doubles({2, 2}), doubles({2, 1})); },
     "posfit:wrongInputCount", "given 2"},
    {"posfit", "TwoOutputs", 2,
     [] { return list(doubles({2, 2}), doubles({2, 1}), makeScalar(0)); },
     "posfit:wrongOutputCount", "2 were requested"},
    {"posfit", "IntegerA", 1,
     [] { return list(makeArray<int32_t>({2, 2}), doubles({2, 1}), makeScalar(0)); },
     "posfit:notRealDouble", "A must be a real double array; it is int32"},
    {"posfit", "SingleB", 1,
     [] { return list(doubles({2, 2}), makeArray<float>({2, 1}), makeScalar(0)); },
     "posfit:notRealDouble", "b must be a real double array; it is single"},
    {"posfit", "IntegerB", 1,
     [] { return list(doubles({2, 2}), makeArray<int32_t>({2, 1}), makeScalar(0)); },
     "posfit:notRealDouble", "it is int32"},
    {"posfit", "NonSquareA", 1,
     [] { return list(doubles({2, 3}), doubles({3, 1}), makeScalar(0)); }, "posfit:notSquare",
     "it is 2x3"},
    {"posfit", "ThreeDimensionalA", 1,
     [] { return list(doubles({2, 2, 2}), doubles({2, 1}), makeScalar(0)); },
     "posfit:notSquare", "it is 2x2x2"},
    {"posfit", "ShortB", 1,
     [] { return list(doubles({3, 3}), doubles({2, 1}), makeScalar(0)); }, "posfit:bTooShort",
     "at least n = 3 elements; it has 2"},
    {"sumfit", "OneInput", 1, [] { return list(doubles({3, 2})); }, "sumfit:wrongInputCount",
     "given 1"},
    {"sumfit", "TwoOutputs", 2, [] { return list(doubles({3, 2}), doubles({3, 4})); },
     "sumfit:wrongOutputCount", "2 were requested"},
    {"sumfit", "IntegerE", 1, [] { return list(makeArray<uint8_t>({3, 2}), doubles({3, 4})); },
     "sumfit:notRealDouble", "E must be a real double array; it is uint8"},
    {"sumfit", "SingleB", 1, [] { return list(doubles({3, 2}), makeArray<float>({3, 4})); },
     "sumfit:notRealDouble", "B must be a real double array; it is single"},
    {"sumfit", "MoreEndmembersThanBands", 1, [] { return list(doubles({2, 3}), doubles({2, 4})); },
     "sumfit:tooFewBands", "it is 2x3"},
    {"sumfit", "BShorterThanE", 1, [] { return list(doubles({4, 2}), doubles({3, 5})); },
     "sumfit:bandMismatch", "at least L = 4 rows; it is 3x5"},
};

TEST(UnmixEntries, RefuseBadArguments) {
  for (const BadCall& bad : kBadCalls) {
    SCOPED_TRACE(std::string(bad.module) + " " + bad.name);
    auto module = unmix_test::loadModule(bad.module);
    const std::vector<ArrayPtr> inputs = bad.inputs();
    try {
      module->call(bad.nargout, velmar::host::pointers(inputs));
      ADD_FAILURE() << "no error raised";
    } catch (const HostError& e) {
      EXPECT_EQ(e.identifier(), bad.identifier);
      EXPECT_NE(std::string(e.what()).find(bad.messagePart), std::string::npos) << e.what();
    }
  }
}

// Valid calls with no result requested still return the one result (ans),
// and a bad call leaves the module usable.
TEST(UnmixEntries, ValidCallsAfterAnErrorStillWork) {
  auto posfit = unmix_test::loadModule("posfit");
  const std::vector<ArrayPtr> bad = list(doubles({2, 3}), doubles({3, 1}), makeScalar(0));
  EXPECT_THROW(posfit->call(1, velmar::host::pointers(bad)), HostError);
  const std::vector<ArrayPtr> good =
      list(makeArray<double>({1, 1}, {4.0}), makeArray<double>({1, 1}, {2.0}), makeScalar(0));
  auto results = posfit->call(0, velmar::host::pointers(good));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(velmar::host::elements<double>(results[0].get()), std::vector<double>{0.5});
}

}  // namespace
