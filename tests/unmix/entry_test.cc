// Argument checks of the posfit and sumfit entries, through the loader:
// each bad call raises the expected identifier with a message naming the
// bad value, and the module keeps working afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "unmix_test_support.h"

namespace {

using velmar::host::ArrayPtr;
using velmar::host::HostError;
using velmar::host::makeArray;
using velmar::host::makeScalar;

// An input of a class and shape, zero-filled or, for doubles, filled with
// `fill`.
struct Input {
  qaClassID classID;
  std::vector<size_t> dims;
  double fill = 0.0;
};

struct BadCall {
  const char* module;
  const char* name;
  int nargout;
  std::vector<Input> inputs;
  const char* identifier;
  const char* messagePart;  // text the message must contain
};

std::vector<ArrayPtr> makeInputs(const std::vector<Input>& inputs) {
  std::vector<ArrayPtr> arrays;
  for (const Input& input : inputs) {
    arrays.emplace_back(
        qaCreateNumericArray(input.dims.size(), input.dims.data(), input.classID, qaREAL));
    if (input.classID == qaDOUBLE_CLASS) {
      double* values = static_cast<double*>(qaGetData(arrays.back().get()));
      std::fill(values, values + qaGetNumberOfElements(arrays.back().get()), input.fill);
    }
  }
  return arrays;
}

constexpr qaClassID kDouble = qaDOUBLE_CLASS;
const Input kTol = {kDouble, {1, 1}};
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// clang-format off
const BadCall kBadCalls[] = {
    {"posfit", "TwoInputs", 1, {{kDouble, {2, 2}}, {kDouble, {2, 1}}},
     "posfit:wrongInputCount", "given 2"},
    {"posfit", "TwoOutputs", 2, {{kDouble, {2, 2}}, {kDouble, {2, 1}}, kTol},
     "posfit:wrongOutputCount", "2 were requested"},
    {"posfit", "IntegerA", 1, {{qaINT32_CLASS, {2, 2}}, {kDouble, {2, 1}}, kTol},
     "posfit:notRealDouble", "A must be a real double array; it is int32"},
    {"posfit", "SingleB", 1, {{kDouble, {2, 2}}, {qaSINGLE_CLASS, {2, 1}}, kTol},
     "posfit:notRealDouble", "b must be a real double array; it is single"},
    {"posfit", "IntegerB", 1, {{kDouble, {2, 2}}, {qaINT32_CLASS, {2, 1}}, kTol},
     "posfit:notRealDouble", "it is int32"},
    {"posfit", "NonSquareA", 1, {{kDouble, {2, 3}}, {kDouble, {3, 1}}, kTol},
     "posfit:notSquare", "it is 2x3"},
    {"posfit", "ThreeDimensionalA", 1, {{kDouble, {2, 2, 2}}, {kDouble, {2, 1}}, kTol},
     "posfit:notSquare", "it is 2x2x2"},
    {"posfit", "ShortB", 1, {{kDouble, {3, 3}}, {kDouble, {2, 1}}, kTol},
     "posfit:bTooShort", "at least n = 3 elements; it has 2"},
    // tol must be one real, non-negative number (a NaN tol once gave zeros,
    // a character its code).
    {"posfit", "CharTol", 1, {{kDouble, {2, 2}}, {kDouble, {2, 1}}, {qaCHAR_CLASS, {1, 1}}},
     "posfit:badTol", "tol must be one real number; it is char 1x1"},
    {"posfit", "EmptyTol", 1, {{kDouble, {2, 2}}, {kDouble, {2, 1}}, {kDouble, {0, 0}}},
     "posfit:badTol", "it is double 0x0"},
    {"posfit", "TwoTols", 1, {{kDouble, {2, 2}}, {kDouble, {2, 1}}, {kDouble, {1, 2}}},
     "posfit:badTol", "it is double 1x2"},
    {"posfit", "LogicalTol", 1, {{kDouble, {2, 2}}, {kDouble, {2, 1}}, {qaLOGICAL_CLASS, {1, 1}}},
     "posfit:badTol", "it is logical"},
    {"posfit", "NanTol", 1, {{kDouble, {2, 2}}, {kDouble, {2, 1}}, {kDouble, {1, 1}, kNaN}},
     "posfit:badTol", "zero or positive; it is nan"},
    {"posfit", "NegativeTol", 1, {{kDouble, {2, 2}}, {kDouble, {2, 1}}, {kDouble, {1, 1}, -1e-9}},
     "posfit:badTol", "it is -1.0000000000000001e-09"},
    // A NaN or an infinity in A or b once gave an x that looked like an
    // answer (the members whose duals it made NaN never entered).
    {"posfit", "NanA", 1, {{kDouble, {2, 2}, kNaN}, {kDouble, {2, 1}, 1.0}, kTol},
     "posfit:nonFinite", "A must hold finite values; A(1, 1) is NaN"},
    {"posfit", "InfiniteB", 1, {{kDouble, {2, 2}, 1.0}, {kDouble, {1, 2}, -kInf}, kTol},
     "posfit:nonFinite", "b must hold finite values; b(1, 1) is infinite"},
    // A = -ones(2, 2) is symmetric and negative on the first member freed.
    {"posfit", "IndefiniteA", 1, {{kDouble, {2, 2}, -1.0}, {kDouble, {2, 1}, 1.0}, kTol},
     "posfit:indefinite", "no minimum"},
    {"sumfit", "OneInput", 1, {{kDouble, {3, 2}}},
     "sumfit:wrongInputCount", "given 1"},
    {"sumfit", "TwoOutputs", 2, {{kDouble, {3, 2}}, {kDouble, {3, 4}}},
     "sumfit:wrongOutputCount", "2 were requested"},
    {"sumfit", "IntegerE", 1, {{qaUINT8_CLASS, {3, 2}}, {kDouble, {3, 4}}},
     "sumfit:notRealDouble", "E must be a real double array; it is uint8"},
    {"sumfit", "SingleB", 1, {{kDouble, {3, 2}}, {qaSINGLE_CLASS, {3, 4}}},
     "sumfit:notRealDouble", "B must be a real double array; it is single"},
    {"sumfit", "MoreEndmembersThanBands", 1, {{kDouble, {2, 3}}, {kDouble, {2, 4}}},
     "sumfit:tooFewBands", "it is 2x3"},
    {"sumfit", "BShorterThanE", 1, {{kDouble, {4, 2}}, {kDouble, {3, 5}}},
     "sumfit:bandMismatch", "at least L = 4 rows; it is 3x5"},
    {"sumfit", "NanEndmembers", 1, {{kDouble, {3, 2}, kNaN}, {kDouble, {3, 4}}},
     "sumfit:nonFiniteEndmembers", "E(1, 1) is NaN"},
    {"sumfit", "InfiniteEndmembers", 1, {{kDouble, {3, 2}, -kInf}, {kDouble, {3, 4}}},
     "sumfit:nonFiniteEndmembers", "E(1, 1) is infinite"},
};
// clang-format on

TEST(UnmixEntries, RefuseBadArguments) {
  for (const BadCall& bad : kBadCalls) {
    SCOPED_TRACE(std::string(bad.module) + " " + bad.name);
    auto module = unmix_test::loadModule(bad.module);
    const std::vector<ArrayPtr> inputs = makeInputs(bad.inputs);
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
  const std::vector<ArrayPtr> bad = makeInputs({{kDouble, {2, 3}}, {kDouble, {3, 1}}, kTol});
  EXPECT_THROW(posfit->call(1, velmar::host::pointers(bad)), HostError);
  std::vector<ArrayPtr> good;
  good.push_back(makeArray<double>({1, 1}, {4.0}));
  good.push_back(makeArray<double>({1, 1}, {2.0}));
  good.push_back(makeScalar(0));
  auto results = posfit->call(0, velmar::host::pointers(good));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(velmar::host::elements<double>(results[0].get()), std::vector<double>{0.5});
}

}  // namespace
