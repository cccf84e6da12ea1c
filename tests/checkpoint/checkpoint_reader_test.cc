// Direct tests of CheckpointReader: which error each broken checkpoint
// raises and where, shard naming, object-graph decoding and variable
// detection.  Values and host arrays are checked through the module.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <stdexcept>

#include "checkpoint_test_support.h"
#include "graphport/checkpoint/checkpoint_reader.h"
#include "graphport/checkpoint/values_array.h"
#include "velmar/module/array.h"

namespace graphport::testing {
namespace {

using ::testing::HasSubstr;

// The bytes readTensor stored, from the host array (float, double) or the
// plain buffer (other types).
std::string storedBytes(const TensorData& tensor) {
  // Float and double bytes live only in the host array, and other types only in the byte buffer.
  // tensor.size bytes are copied from whichever one holds the data.
  const char* data = tensor.bytes.get();
  if (tensor.dtype == kFloat) {
    data = reinterpret_cast<const char*>(velmar::data::TypedArray<float>(*tensor.values).begin());
  } else if (tensor.dtype == kDouble) {
    data = reinterpret_cast<const char*>(velmar::data::TypedArray<double>(*tensor.values).begin());
  }
  return std::string(data, tensor.size);
}

// Shows that a failed or refused read left neither a host array nor a byte buffer behind.
void expectNothingRead(const TensorData& tensor) {
  EXPECT_FALSE(tensor.values.has_value());
  EXPECT_EQ(tensor.bytes, nullptr);
}

void expectText(const std::string& what, const std::string& text) {
  if (isFixedText(text)) {
    EXPECT_EQ(what, text);
  } else {
    EXPECT_THAT(what, HasSubstr(text));
  }
}

class BrokenCheckpointReaderTest : public ScratchFolderTest,
                                   public ::testing::WithParamInterface<BrokenCheckpoint> {};

TEST_P(BrokenCheckpointReaderTest, RaisesItsErrorAtItsStage) {
  const BrokenCheckpoint& broken = GetParam();
  CheckpointWriter writer(broken.numShards);
  const int node = broken.build(writer);
  const std::string index = path("v.index");
  writer.write(index);
  if (broken.damage) broken.damage(index);

  // Construction failures may be any std::exception from the constructor. The return afterwards
  // keeps the test from opening a checkpoint that cannot be opened.
  if (broken.stage == BrokenCheckpoint::kConstruction) {
    try {
      CheckpointReader reader(index);
      FAIL() << "the reader was constructed";
    } catch (const std::exception& e) {
      expectText(e.what(), broken.text);
    }
    return;
  }
  // Every other broken checkpoint opens. readVariable must then throw runtime_error and leave the
  // tensor empty.
  CheckpointReader reader(index);
  TensorData tensor;
  try {
    reader.readVariable(node, tensor);
    FAIL() << "the variable was read";
  } catch (const std::runtime_error& e) {
    expectText(e.what(), broken.text);
  }
  expectNothingRead(tensor);
}

INSTANTIATE_TEST_SUITE_P(Checkpoints, BrokenCheckpointReaderTest,
                         ::testing::ValuesIn(brokenCheckpoints()),
                         caseName<BrokenCheckpoint>);

class CheckpointReaderTest : public ScratchFolderTest {};

TEST_F(CheckpointReaderTest, ReadsHeaderShardsAndEveryVariableInAnyOrder) {
  // Variables sit in shards 2, 0 and 1 and are read as third, first, second. Neither insertion
  // order nor shard order matters.
  CheckpointWriter writer(3);
  const int first = writer.addVariable("b/x", kFloat, {2}, bytesOf<float>({1, 2}), 2);
  const int second = writer.addVariable("a/y", kDouble, {}, bytesOf<double>({3}), 0);
  const int third = writer.addVariable("c/z", kInt32, {1}, bytesOf<int32_t>({4}), 1);
  writer.putObjectGraphTensor(writer.objectGraphTensor(), 1);
  writer.write(path("v.index"));

  CheckpointReader reader(path("v.index"));
  EXPECT_EQ(reader.numShards(), 3);
  EXPECT_EQ(reader.header().num_shards(), 3);
  EXPECT_EQ(reader.header().version().producer(), 1);
  ASSERT_EQ(reader.objectGraph().nodes_size(), 3);

  TensorData tensor;
  ASSERT_TRUE(reader.readVariable(third, tensor));
  EXPECT_EQ(tensor.dtype, kInt32);
  EXPECT_EQ(tensor.shape, std::vector<int32_t>{1});
  // An int32 value takes 4 bytes in the plain buffer, and no host array is made.
  ASSERT_EQ(tensor.size, 4u);
  EXPECT_FALSE(tensor.values.has_value());
  EXPECT_EQ(storedBytes(tensor), bytesOf<int32_t>({4}));

  ASSERT_TRUE(reader.readVariable(first, tensor));
  EXPECT_EQ(tensor.dtype, kFloat);
  EXPECT_EQ(tensor.shape, std::vector<int32_t>{2});
  // The same TensorData is reused. After the float read the buffer from the int32 read is gone,
  // and the data lives only in the host array.
  EXPECT_EQ(tensor.bytes, nullptr);
  EXPECT_EQ(storedBytes(tensor), bytesOf<float>({1, 2}));

  ASSERT_TRUE(reader.readVariable(second, tensor));
  EXPECT_EQ(tensor.dtype, kDouble);
  EXPECT_TRUE(tensor.shape.empty());
  EXPECT_EQ(storedBytes(tensor), bytesOf<double>({3}));
}

// Float and double bytes are read into the host array that becomes the
// command's result; makeValuesArray hands that very array over.
TEST_F(CheckpointReaderTest, ReadsFloatsIntoTheHostArrayThatIsHandedOver) {
  CheckpointWriter writer;
  const int node = writer.addVariable("v", kFloat, {2, 3, 4}, bytesOf(std::vector<float>(24, 2.5f)));
  writer.write(path("v.index"));
  CheckpointReader reader(path("v.index"));
  TensorData tensor;
  ASSERT_TRUE(reader.readVariable(node, tensor));
  ASSERT_TRUE(tensor.values.has_value());
  EXPECT_EQ(tensor.values->getClassID(), qaSINGLE_CLASS);
  // Stored [2, 3, 4] is read straight into a host array of dims {4, 3, 2}.
  EXPECT_EQ(tensor.values->getDimensions(), (velmar::data::ArrayDimensions{4, 3, 2}));
  const float* read = velmar::data::TypedArray<float>(*tensor.values).begin();

  // makeValuesArray returns an array over the same data pointer, so nothing is copied. It also
  // empties tensor.values, and a second call throws invalid_argument.
  velmar::data::TypedArray<float> values = makeValuesArray(tensor);
  EXPECT_EQ(values.begin(), read);
  EXPECT_FALSE(tensor.values.has_value());
  EXPECT_THROW(makeValuesArray(tensor), std::invalid_argument);
}

// Sound tensors of each kind of checksum read back as stored, with
// checksums verified.
struct SoundTensor {
  const char* name;
  int32_t dtype;
  std::vector<int64_t> shape;
  std::string bytes;
  // For example, "crc32c: 1" sets the entry's stored checksum field.
  std::string entryText = "";  // merged into the entry
};

// gtest prints each parameter by its name. Without it, the bytes of the large float case would be
// printed.
void PrintTo(const SoundTensor& tensor, std::ostream* out) { *out << tensor.name; }

// Variant tensors keep checksums of their own inside their bytes.
constexpr int32_t kVariant = 21;

std::vector<float> countingFloats(size_t count) {
  std::vector<float> values(count);
  // Steps of 0.5, such as 0, 0.5, 1.0, are all exact in float.
  for (size_t i = 0; i < count; ++i) values[i] = static_cast<float>(i) * 0.5f;
  return values;
}

class VerifiedTensorTest : public ScratchFolderTest,
                           public ::testing::WithParamInterface<SoundTensor> {};

TEST_P(VerifiedTensorTest, ReadsBackAsStored) {
  const SoundTensor& sound = GetParam();
  CheckpointWriter writer;
  const int node =
      writer.addVariable("v", sound.dtype, sound.shape, sound.bytes, 0, sound.entryText);
  writer.write(path("v.index"));
  CheckpointReader reader(path("v.index"));
  TensorData tensor;
  ASSERT_TRUE(reader.readVariable(node, tensor));
  EXPECT_EQ(tensor.dtype, sound.dtype);
  // EXPECT_TRUE over == reports a failure without printing both byte strings. The largest case is
  // close to a megabyte.
  EXPECT_TRUE(storedBytes(tensor) == sound.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Tensors, VerifiedTensorTest,
    ::testing::Values(
        // Three and a half chunks of 256 KiB, checksummed one by one.
        SoundTensor{"FloatsOverSeveralChunks", kFloat, {229376}, bytesOf(countingFloats(229376))},
        SoundTensor{"FloatsEmpty", kFloat, {0, 3}, ""},
        SoundTensor{"Doubles", kDouble, {3}, bytesOf<double>({1, -0.0, 1e300})},
        SoundTensor{"Int32s", kInt32, {2}, bytesOf<int32_t>({7, -8})},
        SoundTensor{"Strings", kString, {2, 1},
                    std::string("\x01\x02", 2) + "\x0a\x0b\x0c\x0d" + "abc"},
        SoundTensor{"VariantNotVerified", kVariant, {}, "\x01\x02", "crc32c: 1"}),
    caseName<SoundTensor>);

// Told not to, the reader takes damaged bytes as they are.
TEST_F(CheckpointReaderTest, WithoutChecksumsReadsDamagedBytesAsStored) {
  CheckpointWriter writer;
  // The entry's checksum is set to 1, and the shard's first 4 bytes are then overwritten.
  const int node = writer.addVariable("v", kFloat, {2}, bytesOf<float>({1, 2}), 0, "crc32c: 1");
  writer.write(path("v.index"));
  overwriteFile(shardPath(path("v.index"), 0, 1), "\x12\x34\x56\x78");

  CheckpointReader reader(path("v.index"), CheckpointReaderOptions{false});
  TensorData tensor;
  ASSERT_TRUE(reader.readVariable(node, tensor));
  // With checks turned off, the damaged first float comes back as written, followed by the
  // untouched second float.
  EXPECT_EQ(storedBytes(tensor), "\x12\x34\x56\x78" + bytesOf<float>({2}));
}

TEST_F(CheckpointReaderTest, LookupFindsOnlyTheExactKey) {
  CheckpointWriter writer;
  writer.putTensor("layer/kernel", kFloat, {}, bytesOf<float>({1}));
  writer.write(path("v.index"));
  CheckpointReader reader(path("v.index"));

  tensorflow::BundleEntryProto entry;
  reader.lookupEntry("layer/kernel", entry);
  // Size 4 is the single stored float.
  EXPECT_EQ(entry.size(), 4);
  // Prefixes of the key, the key with a trailing slash, and keys sorting before and after all fail
  // with "Entry not found".
  for (const char* absent : {"layer", "layer/kerne", "layer/kernel/", "a", "zzz"}) {
    try {
      reader.lookupEntry(absent, entry);
      ADD_FAILURE() << absent << " was found";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Entry not found") << absent;
    }
  }
}

struct NodeCase {
  const char* name;
  const char* nodeText;
};

class NonVariableNodeTest : public ScratchFolderTest,
                            public ::testing::WithParamInterface<NodeCase> {};

TEST_P(NonVariableNodeTest, IsNotReadAndLeavesTheTensorAlone) {
  CheckpointWriter writer;
  writer.putTensor("k", kFloat, {}, bytesOf<float>({1}));
  const int node = writer.addNode(GetParam().nodeText);
  writer.write(path("v.index"));

  CheckpointReader reader(path("v.index"));
  TensorData tensor;
  // A preset dtype shows that a false return writes nothing into the tensor.
  tensor.dtype = 42;
  EXPECT_FALSE(reader.readVariable(node, tensor));
  EXPECT_EQ(tensor.dtype, 42);
  expectNothingRead(tensor);
}

// Names match exactly: other case or a trailing NUL byte does not count. A node with two
// attributes is skipped even when one of them is VARIABLE_VALUE.
INSTANTIATE_TEST_SUITE_P(
    Nodes, NonVariableNodeTest,
    ::testing::Values(
        NodeCase{"NoAttribute", R"(children { node_id: 1 local_name: "x" })"},
        NodeCase{"OtherName", R"(attributes { name: "OTHER" checkpoint_key: "k" })"},
        NodeCase{"NameInOtherCase", R"(attributes { name: "variable_value" checkpoint_key: "k" })"},
        NodeCase{"NameWithSuffix",
                 R"(attributes { name: "VARIABLE_VALUE\000" checkpoint_key: "k" })"},
        NodeCase{"TwoAttributes", R"(attributes { name: "VARIABLE_VALUE" checkpoint_key: "k" }
                                     attributes { name: "OTHER" checkpoint_key: "k" })"}),
    caseName<NodeCase>);

struct GraphSizeCase {
  const char* name;
  int extraNodes;       // nodes added before the variable
  size_t varintBytes;   // bytes of the graph's length varint
  uint32_t skipped;     // the 4 bytes after it
};

class ObjectGraphDecodingTest : public ScratchFolderTest,
                                public ::testing::WithParamInterface<GraphSizeCase> {};

TEST_P(ObjectGraphDecodingTest, DecodesLengthSkipsFourBytesAndParsesTheGraph) {
  const GraphSizeCase& size = GetParam();
  CheckpointWriter writer;
  // Each child-bearing node lengthens the serialized graph. Zero, 5 and 600 such nodes push its
  // length varint to 1, 2 and 3 bytes.
  for (int i = 0; i < size.extraNodes; ++i) {
    writer.addNode(R"(children { node_id: 12345 local_name: "a_child_with_a_long_name" })");
  }
  const int node = writer.addVariable("v", kFloat, {}, bytesOf<float>({5}));
  // The 4 bytes after the varint hold the case's skipped value. Any value there must be passed
  // over.
  const std::string tensor = writer.objectGraphTensor(size.skipped);
  writer.putObjectGraphTensor(tensor);
  writer.write(path("v.index"));
  // The varint has the length the case means to exercise.
  ASSERT_EQ(static_cast<uint8_t>(tensor[size.varintBytes - 1]) & 0x80, 0);
  if (size.varintBytes > 1) {
    ASSERT_NE(static_cast<uint8_t>(tensor[size.varintBytes - 2]) & 0x80, 0);
  }

  CheckpointReader reader(path("v.index"));
  EXPECT_EQ(reader.objectGraph().nodes_size(), size.extraNodes + 1);
  TensorData values;
  ASSERT_TRUE(reader.readVariable(node, values));
  EXPECT_EQ(storedBytes(values), bytesOf<float>({5}));
}

INSTANTIATE_TEST_SUITE_P(Graphs, ObjectGraphDecodingTest,
                         ::testing::Values(GraphSizeCase{"OneByteLength", 0, 1, 0},
                                           GraphSizeCase{"TwoByteLength", 5, 2, 0xDEADBEEF},
                                           GraphSizeCase{"ThreeByteLength", 600, 3, 0xFFFFFFFF}),
                         caseName<GraphSizeCase>);

TEST_F(CheckpointReaderTest, GraphWithoutNodesOpens) {
  CheckpointWriter writer;
  // With nothing added, the written graph has no nodes, and the reader still opens it.
  writer.write(path("v.index"));
  CheckpointReader reader(path("v.index"));
  EXPECT_EQ(reader.objectGraph().nodes_size(), 0);
}

struct ShardNameCase {
  const char* name;
  int32_t numShards;
  int32_t shard;
  const char* suffix;  // expected after "<folder>/v"; null: std::length_error
};

class ShardFileNameTest : public ScratchFolderTest,
                          public ::testing::WithParamInterface<ShardNameCase> {};

TEST_P(ShardFileNameTest, PadsBothNumbersToFiveDigits) {
  const ShardNameCase& name = GetParam();
  CheckpointWriter writer;
  writer.setHeader("num_shards: " + std::to_string(name.numShards));
  writer.write(path("v.index"));
  // The object graph sits in shard 0, which the reader names by the header's count.
  std::filesystem::rename(shardPath(path("v.index"), 0, 1),
                          shardPath(path("v.index"), 0, name.numShards));

  CheckpointReader reader(path("v.index"));
  if (name.suffix == nullptr) {
    // Both numbers are padded to five digits. Shard 100000 needs six and throws length_error,
    // while 99998 of 99999 fits.
    EXPECT_THROW(reader.shardFileName(name.shard), std::length_error);
  } else {
    EXPECT_EQ(reader.shardFileName(name.shard), path("v") + name.suffix);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, ShardFileNameTest,
    ::testing::Values(ShardNameCase{"FirstOfOne", 1, 0, ".data-00000-of-00001"},
                      ShardNameCase{"TwelveOfHundred", 100, 12, ".data-00012-of-00100"},
                      ShardNameCase{"FiveDigits", 99999, 99998, ".data-99998-of-99999"},
                      ShardNameCase{"SixDigitShard", 99999, 100000, nullptr}),
    caseName<ShardNameCase>);

// The data shards are named from the index path up to its last dot, folders
// included; relative paths resolve in the working folder.
struct PrefixCase {
  const char* name;
  const char* folder;     // created in the scratch folder, which is the working folder
  const char* indexPath;  // relative
  const char* shardPath;  // relative
};

class ShardPrefixTest : public ScratchFolderTest,
                        public ::testing::WithParamInterface<PrefixCase> {
 protected:
  // Relative paths in the cases resolve inside the scratch folder. TearDown restores the old
  // working folder before the base TearDown runs.
  void SetUp() override {
    ScratchFolderTest::SetUp();
    saved_ = std::filesystem::current_path();
    std::filesystem::current_path(folder_);
  }
  void TearDown() override {
    std::filesystem::current_path(saved_);
    ScratchFolderTest::TearDown();
  }
  std::filesystem::path saved_;
};

TEST_P(ShardPrefixTest, FindsTheShardsBesideTheCutPath) {
  const PrefixCase& prefix = GetParam();
  if (*prefix.folder != '\0') std::filesystem::create_directories(prefix.folder);
  CheckpointWriter writer;
  const int node = writer.addVariable("v", kFloat, {}, bytesOf<float>({1}));
  writer.write(prefix.indexPath);
  // Confirms the writer placed the data shard where the case expects before the reader looks
  // there.
  ASSERT_TRUE(std::filesystem::is_regular_file(prefix.shardPath));

  CheckpointReader reader(prefix.indexPath);
  EXPECT_EQ(reader.shardFileName(0), prefix.shardPath);
  TensorData tensor;
  EXPECT_TRUE(reader.readVariable(node, tensor));
}

// The cut is at the last dot anywhere in the path. "a.b/c" is cut inside the folder name, giving
// "a.data-…" in the working folder. "variables" has no dot, so the prefix is empty.
INSTANTIATE_TEST_SUITE_P(
    Paths, ShardPrefixTest,
    ::testing::Values(
        PrefixCase{"IndexExtension", "", "v.index", "v.data-00000-of-00001"},
        PrefixCase{"DottedFolder", "a.b", "a.b/c.index", "a.b/c.data-00000-of-00001"},
        PrefixCase{"DottedFolderNoExtension", "a.b", "a.b/c", "a.data-00000-of-00001"},
        PrefixCase{"NoDotAnywhere", "", "variables", ".data-00000-of-00001"}),
    caseName<PrefixCase>);

}  // namespace
}  // namespace graphport::testing
