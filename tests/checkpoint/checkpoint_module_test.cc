// The "checkpoint" command through the loaded graphport module: values,
// dimensions and rank of each kind of variable, the identifiers of refused
// variables and broken checkpoints, and the argument rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "checkpoint_test_support.h"
#include "module_support.h"

namespace graphport::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using velmar::host::ArrayPtr;
using velmar::host::dimensions;
using velmar::host::elements;

// Builds stored bytes from raw bit patterns, one pattern per element. The static_assert makes sure
// each pattern fills exactly one element of T. For example, a uint32_t pattern fills one float.
template <class T, class Bits>
std::string bitPatterns(std::initializer_list<Bits> patterns) {
  static_assert(sizeof(T) == sizeof(Bits));
  std::vector<Bits> bits(patterns);
  return bytesOf(bits);
}

// Gives 1, 2, …, count as floats; counting(6) is 1, 2, 3, 4, 5, 6. Each value then shows its own
// position in storage order.
std::vector<float> counting(size_t count) {
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = static_cast<float>(i + 1);
  return values;
}

// Copies element count × element size bytes from the host array. With zero elements it returns an
// empty string and never reads qaGetData, so zero-size cases compare equal to "".
std::string rawData(const qaArray* array) {
  const size_t bytes = qaGetNumberOfElements(array) * qaGetElementSize(array);
  return bytes == 0 ? std::string() : std::string(static_cast<const char*>(qaGetData(array)), bytes);
}

// One stored variable: dtype, shape and bytes as written to the checkpoint, and hostDims, the
// dimensions the values result must have.
struct ValueCase {
  const char* name;
  int32_t dtype;
  std::vector<int64_t> shape;
  std::string bytes;
  std::vector<size_t> hostDims;
};

class CheckpointValuesTest : public ScratchFolderTest,
                             public ::testing::WithParamInterface<ValueCase> {};

// The stored bytes arrive unchanged, in storage order, under the reversed
// dimensions; the rank is the number of stored dimensions.
TEST_P(CheckpointValuesTest, ReturnsStoredElementsUnderReversedDimensions) {
  // Each case writes a second variable before the tested one. Its node number is then not the
  // first, so the number has to select the right variable.
  const ValueCase& value = GetParam();
  CheckpointWriter writer;
  // Its value is never expected in any result; it only sits beside the tested variable.
  writer.addVariable("other", kDouble, {1}, bytesOf<double>({-1}));
  const int node = writer.addVariable("layer/.ATTRIBUTES/VARIABLE_VALUE", value.dtype,
                                      value.shape, value.bytes);
  writer.write(path("variables.index"));

  // The command gives exactly two results: the values and then the rank.
  const auto results = callCheckpoint(path("variables.index"), node);
  ASSERT_EQ(results.size(), 2u);
  // The cases use only kFloat and kDouble, so any other dtype here means double.
  EXPECT_STREQ(qaGetClassName(results[0].get()), value.dtype == kFloat ? "single" : "double");
  EXPECT_EQ(dimensions(results[0].get()), value.hostDims);
  EXPECT_EQ(rawData(results[0].get()), value.bytes);
  EXPECT_STREQ(qaGetClassName(results[1].get()), "uint64");
  EXPECT_THAT(dimensions(results[1].get()), ElementsAre(1, 1));
  // The rank counts stored dimensions, not host ones. TrailingOnesDropped stores {3, 1, 1}, so its
  // rank is 3 although the host dims are {1, 1, 3}. A scalar has rank 0 under host dims {1, 1}.
  EXPECT_THAT(elements<uint64_t>(results[1].get()), ElementsAre(value.shape.size()));
}

// Traced from the table: {} gives 1×1 and {5} gives 5×1. {2, 3} gives 3×2, and {1, 4} gives 4×1.
// {1, 1, 1, 1} collapses to 1×1, and {3, 0} gives 0×3. The special-bit cases are compared byte for
// byte, so every pattern must pass through without change.
INSTANTIATE_TEST_SUITE_P(
    Variables, CheckpointValuesTest,
    ::testing::Values(
        ValueCase{"ScalarFloat", kFloat, {}, bytesOf<float>({2.5f}), {1, 1}},
        ValueCase{"VectorDouble", kDouble, {5}, bytesOf<double>({1, -2, 3.25, 1e300, 5}), {5, 1}},
        ValueCase{"MatrixFloat", kFloat, {2, 3}, bytesOf(counting(6)), {3, 2}},
        ValueCase{"CubeFloat", kFloat, {2, 3, 4}, bytesOf(counting(24)), {4, 3, 2}},
        ValueCase{"RowFloat", kFloat, {1, 4}, bytesOf(counting(4)), {4, 1}},
        ValueCase{"TrailingOnesDropped", kDouble, {3, 1, 1}, bytesOf<double>({1, 2, 3}), {1, 1, 3}},
        ValueCase{"AllOnesRankFour", kFloat, {1, 1, 1, 1}, bytesOf<float>({7}), {1, 1}},
        ValueCase{"ZeroSizeDimension", kFloat, {3, 0}, "", {0, 3}},
        ValueCase{"ZeroSizeVector", kDouble, {0}, "", {0, 1}},
        ValueCase{"FloatSpecialBits", kFloat, {7},
                  bitPatterns<float, uint32_t>({0x80000000, 0x7f800000, 0xff800000, 0x7fc12345,
                                                0x7f800001, 0x00000001, 0xffffffff}),
                  {7, 1}},
        ValueCase{"DoubleSpecialBits", kDouble, {6},
                  bitPatterns<double, uint64_t>({0x8000000000000000, 0x7ff0000000000000,
                                                 0xfff0000000000000, 0x7ff8000000abcdef,
                                                 0x7ff0000000000001, 0x0000000000000001}),
                  {6, 1}}),
    caseName<ValueCase>);

class CheckpointCommandTest : public ScratchFolderTest {};

// Tensor element (a, b, c) of a [2, 3, 4] tensor is host element (c, b, a).
TEST_F(CheckpointCommandTest, ReversesTheOrderOfAllDimensions) {
  CheckpointWriter writer;
  std::vector<float> tensor(24);
  for (int a = 0; a < 2; ++a) {
    for (int b = 0; b < 3; ++b) {
      // Storage is row-major with the last dimension fastest. Element (1, 2, 3) sits at (1·3 +
      // 2)·4 + 3 = 23 and holds 123, so each value spells its own indices.
      for (int c = 0; c < 4; ++c) tensor[(a * 3 + b) * 4 + c] = 100 * a + 10 * b + c;
    }
  }
  const int node = writer.addVariable("v", kFloat, {2, 3, 4}, bytesOf(tensor));
  writer.write(path("v.index"));

  const auto results = callCheckpoint(path("v.index"), node);
  const std::vector<float> host = elements<float>(results[0].get());
  for (int a = 0; a < 2; ++a) {
    for (int b = 0; b < 3; ++b) {
      // Host dims are {4, 3, 2}, column-major, so host (c, b, a) lands at c + 4·(b + 3·a). For (3,
      // 2, 1) that is 3 + 4·5 = 23, the same offset as the stored element. The reversal therefore
      // moves no data.
      for (int c = 0; c < 4; ++c) EXPECT_EQ(host[c + 4 * (b + 3 * a)], 100 * a + 10 * b + c);
    }
  }
}

// Stored [2, 3] holding 1…6 becomes a 3×2 host matrix. Its first column 1, 2, 3 is the first
// stored row, in the same linear order.
TEST_F(CheckpointCommandTest, MatrixColumnsHoldConsecutiveStoredValues) {
  CheckpointWriter writer;
  const int node = writer.addVariable("v", kFloat, {2, 3}, bytesOf(counting(6)));
  writer.write(path("v.index"));
  const auto results = callCheckpoint(path("v.index"), node);
  EXPECT_THAT(dimensions(results[0].get()), ElementsAre(3, 2));
  EXPECT_THAT(elements<float>(results[0].get()), ElementsAre(1, 2, 3, 4, 5, 6));
}

TEST_F(CheckpointCommandTest, ReadsVariablesFromEveryShard) {
  // Each variable goes into its own shard through addVariable's last argument, and the object
  // graph into the last shard. Every read must then open a data file other than shard 0.
  for (int shards : {2, 3}) {
    SCOPED_TRACE(shards);
    CheckpointWriter writer(shards);
    std::vector<int> nodes;
    for (int shard = 0; shard < shards; ++shard) {
      nodes.push_back(writer.addVariable("v" + std::to_string(shard), kDouble, {2},
                                         bytesOf<double>({shard + 0.5, -shard - 0.5}), shard));
    }
    // The graph tensor is built after all the variables were added, so it lists every node.
    writer.putObjectGraphTensor(writer.objectGraphTensor(), shards - 1);
    const std::string index = path("s" + std::to_string(shards) + ".index");
    writer.write(index);
    for (int shard = 0; shard < shards; ++shard) {
      EXPECT_THAT(elements<double>(callCheckpoint(index, nodes[shard])[0].get()),
                  ElementsAre(shard + 0.5, -shard - 0.5));
    }
  }
}

// The node number is input 2's first element truncated toward zero.
TEST_F(CheckpointCommandTest, TruncatesTheNodeNumberTowardZero) {
  CheckpointWriter writer;
  for (int node = 0; node < 3; ++node) {
    writer.addVariable("v" + std::to_string(node), kDouble, {}, bytesOf<double>({node * 1.0}));
  }
  writer.write(path("v.index"));
  const struct {
    double input;
    double value;
  } cases[] = {{2.9, 2}, {-0.7, 0}, {-0.0, 0}, {1.0, 1}, {0.999, 0}};
  for (const auto& c : cases) {
    EXPECT_THAT(elements<double>(callCheckpoint(path("v.index"), c.input)[0].get()),
                ElementsAre(c.value))
        << c.input;
  }
  // Only the first element counts.
  auto node = velmar::host::makeArray<double>({1, 3}, {1, 2, 0});
  EXPECT_THAT(elements<double>(callCheckpoint(path("v.index"), std::move(node))[0].get()),
              ElementsAre(1.0));
}

TEST_F(CheckpointCommandTest, RefusesNodeNumbersOutsideTheGraph) {
  CheckpointWriter writer;
  writer.addVariable("v0", kFloat, {}, bytesOf<float>({0}));
  writer.addVariable("v1", kFloat, {}, bytesOf<float>({1}));
  writer.write(path("v.index"));
  const double inf = std::numeric_limits<double>::infinity();
  // Only nodes 0 and 1 exist. 2.5 truncates to 2 and is refused like 2.0, and -1 is refused as
  // well. NaN, the infinities and values beyond the 32-bit range also give kSavedModelInvalid.
  for (double node : {2.0, 2.5, -1.0, std::nan(""), inf, -inf, 2147483648.0, -2147483649.0,
                      4294967296.0, 1e300}) {
    const auto error = hostErrorOf([&] { callCheckpoint(path("v.index"), node); });
    EXPECT_EQ(error.identifier(), kSavedModelInvalid) << node;
  }
  // An empty 0×0 input has no first element and is refused the same way.
  const auto empty = hostErrorOf(
      [&] { callCheckpoint(path("v.index"), velmar::host::makeArray<double>({0, 0})); });
  EXPECT_EQ(empty.identifier(), kSavedModelInvalid);
}

struct RefusedCase {
  const char* name;
  int32_t dtype;
  std::vector<int64_t> shape;
  std::string bytes;
};

class UnsupportedTypeTest : public ScratchFolderTest,
                            public ::testing::WithParamInterface<RefusedCase> {};

// These types are stored correctly, yet the command refuses them with
// kUnsupportedVariableDataType. That identifier differs from the kSavedModelInvalid used for bad
// node numbers.
TEST_P(UnsupportedTypeTest, IsReadThenRefused) {
  const RefusedCase& refused = GetParam();
  CheckpointWriter writer;
  const int node = writer.addVariable("v", refused.dtype, refused.shape, refused.bytes);
  writer.write(path("v.index"));
  const auto error = hostErrorOf([&] { callCheckpoint(path("v.index"), node); });
  EXPECT_EQ(error.identifier(), kUnsupportedVariableDataType);
}

INSTANTIATE_TEST_SUITE_P(
    Types, UnsupportedTypeTest,
    ::testing::Values(RefusedCase{"Int32", kInt32, {2}, bytesOf<int32_t>({1, 2})},
                      RefusedCase{"Int64", kInt64, {}, bytesOf<int64_t>({9})},
                      RefusedCase{"Half", kHalf, {3}, std::string(6, '\x3c')},
                      RefusedCase{"String", kString, {}, std::string("\x03\0\0\0\0abc", 8)},
                      RefusedCase{"FloatRef", kFloatRef, {2}, bytesOf<float>({1, 2})},
                      // No size rule for the types that are not converted.
                      RefusedCase{"Int32SizeOffShape", kInt32, {5}, bytesOf<int32_t>({1})}),
    caseName<RefusedCase>);

struct NodeCase {
  const char* name;
  const char* nodeText;
};

class NonVariableCommandTest : public ScratchFolderTest,
                               public ::testing::WithParamInterface<NodeCase> {};

TEST_P(NonVariableCommandTest, IsSavedModelInvalid) {
  CheckpointWriter writer;
  // Key "k" holds a real tensor, so the only thing wrong is the node itself.
  writer.putTensor("k", kFloat, {}, bytesOf<float>({1}));
  const int node = writer.addNode(GetParam().nodeText);
  writer.write(path("v.index"));
  const auto error = hostErrorOf([&] { callCheckpoint(path("v.index"), node); });
  EXPECT_EQ(error.identifier(), kSavedModelInvalid);
}

// A node counts as a variable only with exactly one attribute named VARIABLE_VALUE. Two such
// attributes are refused too, even when both point to the same key.
INSTANTIATE_TEST_SUITE_P(
    Nodes, NonVariableCommandTest,
    ::testing::Values(
        NodeCase{"NoAttribute", ""},
        NodeCase{"OtherName", R"(attributes { name: "OTHER" checkpoint_key: "k" })"},
        NodeCase{"TwoAttributes", R"(attributes { name: "VARIABLE_VALUE" checkpoint_key: "k" }
                                     attributes { name: "VARIABLE_VALUE" checkpoint_key: "k" })"}),
    caseName<NodeCase>);

class BrokenCheckpointCommandTest : public ScratchFolderTest,
                                    public ::testing::WithParamInterface<BrokenCheckpoint> {};

// Construction failures reach the caller with their text and no identifier;
// failures of the variable read as SavedModelInvalid.
TEST_P(BrokenCheckpointCommandTest, ReachesTheCallerAsItsStageSays) {
  const BrokenCheckpoint& broken = GetParam();
  // build fills the writer and returns the node to read. damage, when set, alters the files after
  // they are written.
  CheckpointWriter writer(broken.numShards);
  const int node = broken.build(writer);
  writer.write(path("v.index"));
  if (broken.damage) broken.damage(path("v.index"));

  const auto error = hostErrorOf([&] { callCheckpoint(path("v.index"), node); });
  if (broken.stage == BrokenCheckpoint::kConstruction) {
    EXPECT_EQ(error.identifier(), "");
    // isFixedText decides whether the message must match exactly or only contain the text.
    if (isFixedText(broken.text)) {
      EXPECT_STREQ(error.what(), broken.text);
    } else {
      EXPECT_THAT(error.what(), HasSubstr(broken.text));
    }
  } else {
    EXPECT_EQ(error.identifier(), kSavedModelInvalid);
  }
}

INSTANTIATE_TEST_SUITE_P(Checkpoints, BrokenCheckpointCommandTest,
                         ::testing::ValuesIn(brokenCheckpoints()),
                         caseName<BrokenCheckpoint>);

class CheckpointArgumentsTest : public ScratchFolderTest {
 protected:
  // Before each test, v.index holds one float variable of two elements, and node_ keeps its node
  // number.
  void SetUp() override {
    ScratchFolderTest::SetUp();
    CheckpointWriter writer;
    node_ = writer.addVariable("v", kFloat, {2}, bytesOf<float>({1, 2}));
    writer.write(path("v.index"));
  }
  int node_ = 0;
};

TEST_F(CheckpointArgumentsTest, NeedsTwoResultSlots) {
  // The third argument allows a single result slot. The command needs two, and the failure carries
  // the argument-list text with no identifier.
  const auto error = hostErrorOf(
      [&] { callCheckpoint(path("v.index"), velmar::host::makeScalar(node_), 1); });
  EXPECT_EQ(error.identifier(), "");
  EXPECT_STREQ(error.what(), "ArgumentList index out of range.");
}

TEST_F(CheckpointArgumentsTest, WithoutNodeNumberFailsAfterOpeningTheCheckpoint) {
  // nullptr leaves out the node input. The message is the same out-of-range text, raised only
  // after the checkpoint opened.
  const auto error = hostErrorOf([&] { callCheckpoint(path("v.index"), nullptr); });
  EXPECT_EQ(error.identifier(), "");
  EXPECT_STREQ(error.what(), "ArgumentList index out of range.");
  // The checkpoint is opened first: a missing one fails with its own text.
  const auto missing = hostErrorOf([&] { callCheckpoint(path("none.index"), nullptr); });
  // The path is checked before the node input. A missing index fails with its own NotFound text
  // even though the node input is also absent.
  EXPECT_THAT(missing.what(), HasSubstr("NotFound: "));
}

TEST_F(CheckpointArgumentsTest, NodeNumberMustBeDouble) {
  // Unary + turns both lambdas into plain function pointers, so the initializer list has a single
  // element type.
  for (auto* node : {+[] { return velmar::host::makeArray<float>({1, 1}, {0}); },
                     +[] { return velmar::host::makeChars("0"); }}) {
    const auto error = hostErrorOf([&] { callCheckpoint(path("v.index"), node()); });
    EXPECT_EQ(error.identifier(), "");
    // Float and char inputs both fail the conversion to a double array. Neither carries an
    // identifier.
    EXPECT_STREQ(error.what(), "Can't convert the Array to this TypedArray");
  }
}

TEST_F(CheckpointArgumentsTest, IgnoresInputsAfterTheNodeNumber) {
  std::vector<ArrayPtr> inputs;
  inputs.push_back(velmar::host::makeChars("checkpoint"));
  inputs.push_back(velmar::host::makeChars(path("v.index")));
  inputs.push_back(velmar::host::makeScalar(node_));
  inputs.push_back(velmar::host::makeChars("extra"));
  // Inputs are the command name, the index path, the node number and one extra array; 2 is the
  // number of results. The extra input changes nothing.
  const auto results = graphportModule().call(2, velmar::host::pointers(inputs));
  EXPECT_THAT(elements<float>(results[0].get()), ElementsAre(1, 2));
}

}  // namespace
}  // namespace graphport::testing
