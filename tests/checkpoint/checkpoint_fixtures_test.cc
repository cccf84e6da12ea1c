// The "checkpoint" command on checkpoints written by TensorFlow itself
// (shared fixtures; skipped when they are absent).  Expectations come from
// decoding the index and object graph independently of the reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "checkpoint_test_support.h"
#include "module_support.h"
#include "npy.h"

namespace graphport::testing {
namespace {

using ::testing::ElementsAre;
using velmar::host::dimensions;

// The TensorFlow fixtures sit in the tensorflow subfolder of the folder named by
// VELMAR_FIXTURES_DIR.
const std::string kTensorflowFixtures = std::string(VELMAR_FIXTURES_DIR) + "/tensorflow";

std::string fixture(const std::string& relative) { return kTensorflowFixtures + "/" + relative; }

void skipWithoutFixtures() {
  // When this is called from SetUp, the skip keeps the test body from running. When called from a
  // test body, GTEST_SKIP returns only from this helper.
  if (!std::filesystem::is_directory(kTensorflowFixtures)) {
    GTEST_SKIP() << "no TensorFlow fixtures at " << kTensorflowFixtures;
  }
}

// The host's dimension list for a tensor shape: reversed, at least two
// entries, trailing ones beyond the second dropped.
std::vector<size_t> hostDimensions(const std::vector<int64_t>& shape) {
  // Example: shape [3, 4] gives {4, 3}; [5] gives {5, 1}; [] gives {1, 1}. [1, 1, 3] reverses to
  // {3, 1, 1} and drops to {3, 1}. [2, 1, 1] reverses to {1, 1, 2} and stays, because its last
  // entry is not 1.
  std::vector<size_t> dims(shape.rbegin(), shape.rend());
  while (dims.size() < 2) dims.push_back(1);
  while (dims.size() > 2 && dims.back() == 1) dims.pop_back();
  return dims;
}

std::string shardBytes(const std::string& indexPath, int shard, int count, int64_t offset,
                       int64_t size) {
  // substr throws if the offset is past the file's end. It shortens the result silently if offset
  // plus size runs past, so a short read shows up later as a size mismatch.
  return fileBytes(shardPath(indexPath, shard, count)).substr(offset, size);
}

struct Tf2Checkpoint {
  const char* name;
  int variables;  // variable nodes in its object graph
};

class Tf2CheckpointTest : public ::testing::TestWithParam<Tf2Checkpoint> {
 protected:
  void SetUp() override { skipWithoutFixtures(); }
};

// Every node: variables come back with the entry's shape, type and bytes (or
// are refused for their type); other nodes are SavedModelInvalid.
TEST_P(Tf2CheckpointTest, ReadsEveryVariableOfTheObjectGraph) {
  // Every expectation is derived from the raw index table and shard bytes, not from the reader
  // under test.
  const std::string index = fixture(std::string(GetParam().name) + "/variables/variables.index");
  const auto table = readIndexTable(index);
  // num_shards comes from the header stored under the empty key. It is needed to form each shard's
  // file name.
  const int numShards = static_cast<int>(
      intField(*parseBinary("tensorflow.BundleHeaderProto", table.at("")), "num_shards"));
  auto entryOf = [&](const std::string& key) {
    return parseBinary("tensorflow.BundleEntryProto", table.at(key));
  };
  auto bytesOfEntry = [&](const google::protobuf::Message& entry) {
    // An entry's bytes are sliced out of its shard using the entry's own shard_id, offset and
    // size, so variables and the graph are located the same way.
    return shardBytes(index, static_cast<int>(intField(entry, "shard_id")), numShards,
                      intField(entry, "offset"), intField(entry, "size"));
  };
  const auto graph = decodeObjectGraphTensor(bytesOfEntry(*entryOf("_CHECKPOINTABLE_OBJECT_GRAPH")));
  const auto nodes = messageFields(*graph, "nodes");

  int variables = 0;
  for (size_t node = 0; node < nodes.size(); ++node) {
    SCOPED_TRACE("node " + std::to_string(node));
    const auto attributes = messageFields(*nodes[node], "attributes");
    // A node counts as a variable only if it has exactly one attribute and that attribute is named
    // VARIABLE_VALUE. Any other node must be refused as SavedModelInvalid.
    if (attributes.size() != 1 || stringField(*attributes[0], "name") != "VARIABLE_VALUE") {
      EXPECT_EQ(hostErrorOf([&] { callCheckpoint(index, node); }).identifier(),
                kSavedModelInvalid);
      continue;
    }
    ++variables;
    const auto entry = entryOf(stringField(*attributes[0], "checkpoint_key"));
    const int64_t dtype = intField(*entry, "dtype");
    // Only float and double variables are read; every other dtype must fail with its own
    // identifier.
    if (dtype != kFloat && dtype != kDouble) {
      EXPECT_EQ(hostErrorOf([&] { callCheckpoint(index, node); }).identifier(),
                kUnsupportedVariableDataType);
      continue;
    }
    std::vector<int64_t> shape;
    for (const auto* dim : messageFields(*messageFields(*entry, "shape")[0], "dim")) {
      shape.push_back(intField(*dim, "size"));
    }
    // results[0] is the array, and results[1] holds the stored shape's number of dimensions, as
    // the last expectation checks.
    const auto results = callCheckpoint(index, node);
    EXPECT_STREQ(qaGetClassName(results[0].get()), dtype == kFloat ? "single" : "double");
    EXPECT_EQ(dimensions(results[0].get()), hostDimensions(shape));
    const std::string stored = bytesOfEntry(*entry);
    // This is an ASSERT so that the memcmp below never reads past either buffer when the sizes
    // differ.
    ASSERT_EQ(qaGetNumberOfElements(results[0].get()) * qaGetElementSize(results[0].get()),
              stored.size());
    // Bytes are compared exactly as stored, with no conversion. The host array therefore keeps the
    // file's element order under the reversed dimensions.
    EXPECT_EQ(std::memcmp(qaGetData(results[0].get()), stored.data(), stored.size()), 0);
    EXPECT_THAT(velmar::host::elements<uint64_t>(results[1].get()), ElementsAre(shape.size()));
  }
  // This catches a fixture whose graph gained or lost variable nodes compared with the count in
  // the table below.
  EXPECT_EQ(variables, GetParam().variables);
  // One past the last node.
  EXPECT_EQ(hostErrorOf([&] { callCheckpoint(index, nodes.size()); }).identifier(),
            kSavedModelInvalid);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Tf2CheckpointTest,
                         ::testing::Values(Tf2Checkpoint{"conv_encoder_tf2", 2},
                                           Tf2Checkpoint{"half_plus_two_tf2", 3},
                                           Tf2Checkpoint{"int64_multiply_tf2", 2},
                                           Tf2Checkpoint{"keras_adam_slots_tf2", 27},
                                           Tf2Checkpoint{"keras_dense_mnist_tf2", 8},
                                           Tf2Checkpoint{"keras_lstm_tf2", 21},
                                           Tf2Checkpoint{"multi_output_tf2", 2}),
                         caseName<Tf2Checkpoint>);

class DamagedFixtureTest : public ScratchFolderTest {};

// A copy of half_plus_two_tf2 whose data shard starts with 12 34 56 78: node
// 1, the variable 0.5 stored first, would read as 1.7378244e+34.
TEST_F(DamagedFixtureTest, OverwrittenVariableBytesAreRefused) {
  // The fixture is copied into the scratch folder, so overwriting its shard never touches the
  // shared fixture.
  skipWithoutFixtures();
  const std::filesystem::path variables = fixture("half_plus_two_tf2/variables");
  for (const char* name : {"variables.index", "variables.data-00000-of-00001"}) {
    replaceWithFile(path(name), fileBytes((variables / name).string()));
  }
  const std::string index = path("variables.index");
  // Reading the intact copy first shows that the later failure comes from the overwritten bytes
  // and not from the copying.
  const auto sound = callCheckpoint(index, 1);
  ASSERT_EQ(velmar::host::elements<float>(sound[0].get()), std::vector<float>{0.5f});

  // Only the first 4 bytes change, while the entry's offset and size stay valid, so only the
  // checksum can catch it.
  overwriteFile(shardPath(index, 0, 1), "\x12\x34\x56\x78");
  EXPECT_EQ(hostErrorOf([&] { callCheckpoint(index, 1); }).identifier(), kSavedModelInvalid);
}

// TensorFlow 1 checkpoints have no object graph: the reader cannot open them.
class Tf1CheckpointTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { skipWithoutFixtures(); }
};

TEST_P(Tf1CheckpointTest, FailsToOpenWithoutObjectGraph) {
  // The identifier is empty and the message is the plain lookup error, the same text the crafted
  // ObjectGraphMissing case expects.
  const auto error = hostErrorOf([&] { callCheckpoint(fixture(GetParam()), 0); });
  EXPECT_EQ(error.identifier(), "");
  EXPECT_STREQ(error.what(), "Entry not found");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Tf1CheckpointTest,
                         ::testing::Values("counter_tf1/variables/variables.index",
                                           "half_plus_two_tf1/variables/variables.index",
                                           "half_plus_two_mkl_tf1/variables/variables.index",
                                           "regression_tf1/variables/variables.index",
                                           "regression_ckpt_tf1/model.index",
                                           "estimator_ckpt_tf1/model.ckpt-1000.index",
                                           "estimator_sharded_ckpt_tf1/model.ckpt-10000.index",
                                           "estimator_sharded_savedmodel_tf1/variables/variables.index"));

// The reference arrays that ship with the model equal the variables bit for
// bit; the variable holds the transposed (dimension-reversed) matrix.
TEST(KerasDenseMnistTest, MatchesItsReferenceArrays) {
  skipWithoutFixtures();
  const std::string model = fixture("keras_dense_mnist_tf2/");
  for (const char* file : {"bias0.npy", "kernel1.npy"}) {
    // A skip here returns from the test body itself, because the check is made directly in it.
    if (!std::filesystem::exists(model + file)) GTEST_SKIP() << "no " << file;
  }
  const std::string index = model + "variables/variables.index";
  const auto table = readIndexTable(index);
  const auto graph = decodeObjectGraphTensor([&] {
    const auto entry = parseBinary("tensorflow.BundleEntryProto",
                                   table.at("_CHECKPOINTABLE_OBJECT_GRAPH"));
    return shardBytes(index, 0, 1, intField(*entry, "offset"), intField(*entry, "size"));
  }());
  // Searches every node's attributes for the checkpoint key. It returns -1 after recording a
  // failure, so a missing key also fails the read that follows.
  auto nodeOf = [&](const std::string& key) {
    const auto nodes = messageFields(*graph, "nodes");
    for (size_t node = 0; node < nodes.size(); ++node) {
      for (const auto* attribute : messageFields(*nodes[node], "attributes")) {
        if (stringField(*attribute, "checkpoint_key") == key) return static_cast<double>(node);
      }
    }
    ADD_FAILURE() << "no node for " << key;
    return -1.0;
  };

  const auto bias = callCheckpoint(index, nodeOf("layer_with_weights-0/bias/.ATTRIBUTES/VARIABLE_VALUE"));
  const auto biasReference = velmar::npy::readNpy(model + "bias0.npy");
  // A bias of 100 values comes back as 100 by 1, because a one-entry shape is padded with a
  // trailing 1.
  EXPECT_THAT(dimensions(bias[0].get()), ElementsAre(100, 1));
  ASSERT_EQ(qaGetNumberOfElements(biasReference.get()), 100u);
  // 100 * 4 is the byte count of 100 four-byte floats in both arrays.
  EXPECT_EQ(std::memcmp(qaGetData(bias[0].get()), qaGetData(biasReference.get()), 100 * 4), 0);

  const auto kernel =
      callCheckpoint(index, nodeOf("layer_with_weights-1/kernel/.ATTRIBUTES/VARIABLE_VALUE"));
  const auto kernelReference = velmar::npy::readNpy(model + "kernel1.npy");
  ASSERT_THAT(dimensions(kernelReference.get()), ElementsAre(100, 10));
  ASSERT_THAT(dimensions(kernel[0].get()), ElementsAre(10, 100));
  // Elements are compared as uint32_t, so the match is bit for bit and no float comparison rule
  // applies.
  const auto* values = static_cast<const uint32_t*>(qaGetData(kernel[0].get()));
  const auto* reference = static_cast<const uint32_t*>(qaGetData(kernelReference.get()));
  for (size_t i = 0; i < 100; ++i) {
    // Example: reference element (i, j), with i below 100 and j below 10, sits at i + 100 * j. The
    // transposed variable holds it at (j, i), which is j + 10 * i in its 10 by 100 layout.
    for (size_t j = 0; j < 10; ++j) ASSERT_EQ(values[j + 10 * i], reference[i + 100 * j]);
  }
}

}  // namespace
}  // namespace graphport::testing
