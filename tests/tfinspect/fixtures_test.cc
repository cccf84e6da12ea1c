// tfinspect on checkpoints and SavedModels written by TensorFlow itself
// (shared fixtures; skipped when absent), compared with what the fixtures'
// notes and reference arrays say, and the JSON export compared with
// graphport.so's, loaded through the host loader into this same process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "graphport/checkpoint/testing/checkpoint_writer.h"
#include "tfinspect/checkpoint.h"
#include "tfinspect/dtypes.h"
#include "tfinspect/json_text.h"
#include "tfinspect/npy.h"
#include "tfinspect/saved_model.h"
#include "tfinspect_test_support.h"
#include "velmar/host/host_arrays.h"
#include "velmar/host/module_loader.h"

namespace tfinspect::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsSupersetOf;
namespace fs = std::filesystem;

// VELMAR_FIXTURES_DIR comes from the build; the TensorFlow fixtures live in its tensorflow
// subfolder.
const std::string kFixtures = std::string(VELMAR_FIXTURES_DIR) + "/tensorflow";

// GTEST_SKIP returns from the enclosing function, so this macro only skips when it is used
// directly in a test body.
#define SKIP_WITHOUT_FIXTURES()                                                 \
  if (!fs::is_directory(kFixtures)) GTEST_SKIP() << "no fixtures at " << kFixtures

// One variable as the notes describe it.
struct Expected {
  // Passed to Checkpoint::find. The cases use both object-graph paths and full keys such as
  // c/.ATTRIBUTES/VARIABLE_VALUE.
  std::string name;
  // Compared with dtypeName's output, and it also picks the decoding branch in scalarOf.
  const char* dtype;
  std::vector<int64_t> shape;
  // Compared with the shard of the variable's first part only.
  int32_t shard = 0;
  // Compared within a relative tolerance of 1e-5. A value of 0 gives zero tolerance, so the stored
  // value must be exactly 0.
  std::optional<double> value{};  // a one-element variable's value
};

struct CheckpointCase {
  const char* name;
  // The forms include a SavedModel folder, a variables/variables prefix, an explicit .index file
  // and a model.ckpt-10000 prefix.
  std::string path;  // relative to the fixtures; every accepted form appears
  bool tf2;
  // For a TF2 checkpoint one entry is the object graph, which variables() leaves out. For example,
  // ConvEncoder's 3 entries give 2 variables.
  size_t entries;  // index entries per the notes (the object graph included)
  std::vector<Expected> expected;
};

void PrintTo(const CheckpointCase& c, std::ostream* os) { *os << c.name; }

class FixtureCheckpointTest : public ScratchTest,
                              public ::testing::WithParamInterface<CheckpointCase> {};

// Decodes the first element of an exported one-element array. Anything that is not DT_FLOAT is
// read as an integer: 8 bytes for DT_INT64, otherwise 4. On a little-endian host, 4 copied bytes
// fill the low half of the zeroed v. The int32 cast then restores the sign: -1 copies in as
// 4294967295 and comes back as -1.
double scalarOf(const NpyFile& npy, const std::string& dtype) {
  if (dtype == "DT_FLOAT") {
    float v;
    std::memcpy(&v, npy.data.data(), 4);
    return v;
  }
  int64_t v = 0;
  std::memcpy(&v, npy.data.data(), dtype == "DT_INT64" ? 8 : 4);
  return static_cast<double>(dtype == "DT_INT32" ? static_cast<int32_t>(v) : v);
}

TEST_P(FixtureCheckpointTest, ListsAndReadsEveryVariable) {
  SKIP_WITHOUT_FIXTURES();
  const CheckpointCase& c = GetParam();
  Checkpoint checkpoint(kFixtures + "/" + c.path);
  EXPECT_EQ(checkpoint.hasObjectGraph(), c.tf2);
  // Example: EstimatorFolderWithStateFile is TF1 with 60 entries, so 60 variables are expected.
  EXPECT_EQ(checkpoint.variables().size(), c.entries - (c.tf2 ? 1 : 0));
  for (const Variable& v : checkpoint.variables()) {
    // TensorFlow names a TF2 variable's key after its object-graph path.
    const std::string suffix = "/.ATTRIBUTES/VARIABLE_VALUE";
    // A TF1 variable's key is its path unchanged.
    EXPECT_EQ(c.tf2 ? v.path + suffix : v.path, v.key);
    writeNpy(checkpoint, v, {}, path("v.npy"));
    const NpyFile npy = readNpy(fileBytes(path("v.npy")));
    // Every variable is exported. The payload size must equal storedBytes, so no variable is
    // silently truncated or padded.
    EXPECT_EQ(static_cast<int64_t>(npy.data.size()), v.storedBytes()) << v.path;
  }
  for (const Expected& e : c.expected) {
    const Variable& v = checkpoint.find(e.name);
    EXPECT_EQ(dtypeName(v.dtype), e.dtype) << e.name;
    EXPECT_EQ(v.shape, e.shape) << e.name;
    // at() throws if a variable has no parts, which fails the test instead of reading out of
    // range.
    EXPECT_EQ(v.parts.at(0).shard, e.shard) << e.name;
    if (e.value) {
      writeNpy(checkpoint, v, {}, path("v.npy"));
      EXPECT_NEAR(scalarOf(readNpy(fileBytes(path("v.npy"))), e.dtype), *e.value,
                  std::abs(*e.value) * 1e-5)
          << e.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, FixtureCheckpointTest,
    ::testing::Values(
        CheckpointCase{"ConvEncoder", "conv_encoder_tf2", true, 3,
                       {{"encoder/conv/kernel", "DT_FLOAT", {3, 2, 16}},
                        {"encoder/conv/bias", "DT_FLOAT", {16}}}},
        CheckpointCase{"Counter", "counter_tf1", false, 1, {{"counter", "DT_FLOAT", {}, 0, 0.0}}},
        CheckpointCase{"EstimatorFolderWithStateFile", "estimator_ckpt_tf1", false, 60,
                       {{"global_step", "DT_INT64", {}, 0, 1000},
                        {"dnn/logits/bias", "DT_FLOAT", {1}, 0, -0.0688979},
                        {"linear/linear_model/company_xf/weights", "DT_FLOAT", {1010, 1}},
                        {"training/Ftrl/learning_rate_power", "DT_FLOAT", {}, 0, -0.5}}},
        CheckpointCase{"EstimatorShardedByPrefix", "estimator_sharded_ckpt_tf1/model.ckpt-10000",
                       false, 51,
                       {{"global_step", "DT_INT64", {}, 0, 10000},
                        {"dnn/logits/bias/Adagrad", "DT_FLOAT", {1}, 1, 54030.3},
                        {"linear/linear_model/bias_weights/Ftrl_1", "DT_FLOAT", {1}, 1, 5505.26}}},
        CheckpointCase{"EstimatorShardedSavedModel", "estimator_sharded_savedmodel_tf1", false, 21,
                       {{"global_step", "DT_INT64", {}, 0}}},
        CheckpointCase{"HalfPlusTwoMkl", "half_plus_two_mkl_tf1", false, 9,
                       {{"a", "DT_FLOAT", {}, 0, 0.5},
                        {"c", "DT_FLOAT", {}, 0, 3},
                        {"conv2d/kernel", "DT_FLOAT", {1, 1, 1, 1}}}},
        CheckpointCase{"HalfPlusTwoTf1SnappyIndex", "half_plus_two_tf1", false, 5,
                       {{"a2", "DT_FLOAT", {}, 0, 0.5}, {"c2", "DT_FLOAT", {}, 0, 3}}},
        CheckpointCase{"HalfPlusTwoTf2IndexFile", "half_plus_two_tf2/variables/variables.index",
                       true, 4,
                       {{"a", "DT_FLOAT", {}, 0, 0.5},
                        {"b", "DT_FLOAT", {}, 0, 2},
                        {"c/.ATTRIBUTES/VARIABLE_VALUE", "DT_FLOAT", {}, 0, 3}}},
        CheckpointCase{"Int64Multiply", "int64_multiply_tf2", true, 3,
                       {{"v1", "DT_INT64", {}, 0, 3}, {"v2", "DT_INT64", {}, 0, 2}}},
        CheckpointCase{"MultiOutput", "multi_output_tf2/variables/variables", true, 3,
                       {{"v", "DT_FLOAT", {}, 0, 3}, {"two", "DT_INT32", {}, 0, 2}}},
        CheckpointCase{"KerasAdamSlots", "keras_adam_slots_tf2", true, 28,
                       {{"optimizer/iter", "DT_INT64", {}, 0, 99},
                        {"layer_with_weights-0/kernel", "DT_FLOAT", {4, 8}},
                        {"layer_with_weights-0/kernel/.OPTIMIZER_SLOT/optimizer/m", "DT_FLOAT", {4, 8}},
                        {"layer_with_weights-2/bias/.OPTIMIZER_SLOT/optimizer/v", "DT_FLOAT", {3}}}},
        CheckpointCase{"KerasDenseMnist", "keras_dense_mnist_tf2", true, 9,
                       {{"layer_with_weights-0/kernel", "DT_FLOAT", {784, 100}}}},
        CheckpointCase{"KerasLstm", "keras_lstm_tf2", true, 22,
                       {{"optimizer/_iterations", "DT_INT64", {}, 0, 10}}},
        CheckpointCase{"RegressionCheckpoint", "regression_ckpt_tf1/model", false, 2,
                       {{"W", "DT_FLOAT", {}, 0, 0.213962}, {"b", "DT_FLOAT", {}, 0, 1.049525}}},
        CheckpointCase{"RegressionSavedModel", "regression_tf1", false, 2,
                       {{"W", "DT_FLOAT", {}, 0, 0.213962}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Two layers are compared byte for byte with the reference .npy files that sit in the fixture
// folder. The header check confirms those references are little-endian float32, so equal bytes
// mean equal values.
TEST_F(ScratchTest, KerasWeightsMatchTheReferenceArraysBitForBit) {
  SKIP_WITHOUT_FIXTURES();
  Checkpoint checkpoint(kFixtures + "/keras_dense_mnist_tf2");
  for (const auto& [name, reference] :
       {std::pair{"layer_with_weights-0/bias", "bias0.npy"},
        std::pair{"layer_with_weights-1/kernel", "kernel1.npy"}}) {
    writeNpy(checkpoint, checkpoint.find(name), {}, path("w.npy"));
    const NpyFile ours = readNpy(fileBytes(path("w.npy")));
    const NpyFile theirs = readNpy(fileBytes(kFixtures + "/keras_dense_mnist_tf2/" + reference));
    EXPECT_EQ(ours.data, theirs.data) << name;
    EXPECT_THAT(theirs.header, ::testing::HasSubstr("'descr': '<f4'"));
  }
}

// ---------------------------------------------------------- signatures

struct SignatureCase {
  const char* folder;
  // With `exactly`, the keys must match this list once it is sorted. Otherwise they need only
  // include it.
  std::vector<std::string> keys;  // signature keys the notes name
  bool exactly;                   // the notes list them all
};

void PrintTo(const SignatureCase& c, std::ostream* os) { *os << c.folder; }

// Plain TestWithParam, since these tests only read fixtures and need no scratch folder.
class FixtureSignatureTest : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(FixtureSignatureTest, ListsTheTaggedSignatures) {
  SKIP_WITHOUT_FIXTURES();
  const SavedModelSignatures model = readSignatures(kFixtures + "/" + GetParam().folder);
  ASSERT_EQ(model.metaGraphs.size(), 1u);
  EXPECT_EQ(model.metaGraphs[0].tags, std::vector<std::string>{"serve"});
  std::vector<std::string> keys;
  // Keys keep the order readSignatures returns. The exact comparison sorts only the expected list,
  // so signatures must come back sorted by key.
  for (const Signature& s : model.metaGraphs[0].signatures) keys.push_back(s.key);
  if (GetParam().exactly) {
    std::vector<std::string> expected = GetParam().keys;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected);
  } else {
    EXPECT_THAT(keys, IsSupersetOf(GetParam().keys));
  }
  // Only checks that the table renders something, not its layout.
  EXPECT_FALSE(signaturesTable(model).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, FixtureSignatureTest,
    ::testing::Values(
        SignatureCase{"half_plus_two_tf2",
                      {"serving_default", "regress_x_to_y", "regress_x_to_y2", "regress_x2_to_y3",
                       "classify_x_to_y", "classify_x2_to_y3", "__saved_model_init_op"},
                      true},
        SignatureCase{"half_plus_two_tf1",
                      {"serving_default", "classify_x_to_y", "regress_x_to_y", "regress_x_to_y2",
                       "regress_x2_to_y3"},
                      true},
        SignatureCase{"counter_tf1",
                      {"get_counter", "incr_counter", "incr_counter_by", "reset_counter"}, true},
        SignatureCase{"half_plus_two_mkl_tf1", {"serving_default"}, false},
        SignatureCase{"int64_multiply_tf2", {"serving_default", "__saved_model_init_op"}, true},
        SignatureCase{"multi_output_tf2", {"serving_default"}, false},
        SignatureCase{"keras_dense_mnist_tf2", {"serving_default"}, false},
        SignatureCase{"keras_lstm_tf2", {"serving_default"}, false},
        SignatureCase{"keras_adam_slots_tf2", {"serving_default"}, false},
        SignatureCase{"conv_encoder_tf2", {"inference"}, false},
        SignatureCase{"estimator_sharded_savedmodel_tf1",
                      {"serving_default", "classification", "regression", "predict"}, true},
        SignatureCase{"regression_tf1", {"serving_default"}, false}),
    [](const auto& info) { return std::string(info.param.folder); });

TEST_F(ScratchTest, SignaturesGiveNamesTypesAndShapes) {
  // A hand-built SavedModel covers a dense input of unknown rank, a sparse output, an empty scalar
  // shape and a second MetaGraph without signatures.
  const auto model = graphport::testing::parseText("tensorflow.SavedModel", R"(
    meta_graphs {
      meta_info_def { tags: "serve" tags: "gpu" }
      signature_def { key: "predict" value {
        method_name: "tensorflow/serving/predict"
        inputs { key: "x" value { name: "x:0" dtype: DT_HALF
                                  tensor_shape { dim { size: -1 } dim { size: 3 } } } }
        inputs { key: "any" value { name: "a:0" dtype: DT_STRING tensor_shape { unknown_rank: true } } }
        outputs { key: "y" value { coo_sparse { values_tensor_name: "v:0" } dtype: DT_INT64
                                   tensor_shape { } } } } }
    }
    meta_graphs { meta_info_def { tags: "train" } })");
  writeFile(path("saved_model.pb"), model->SerializeAsString());
  // readSignatures is given the folder here, and it finds saved_model.pb inside.
  const SavedModelSignatures read = readSignatures(folder_.string());
  ASSERT_EQ(read.metaGraphs.size(), 2u);
  EXPECT_EQ(read.metaGraphs[0].tags, (std::vector<std::string>{"serve", "gpu"}));
  ASSERT_EQ(read.metaGraphs[0].signatures.size(), 1u);
  const Signature& s = read.metaGraphs[0].signatures[0];
  EXPECT_EQ(s.methodName, "tensorflow/serving/predict");
  ASSERT_EQ(s.inputs.size(), 2u);
  // Inputs come back sorted by key: "any" is first even though "x" appears first in the text.
  EXPECT_EQ(s.inputs[0].key, "any");
  // unknown_rank yields nullopt, printed as null in the JSON. The empty tensor_shape on the output
  // yields an empty vector, printed as [].
  EXPECT_EQ(s.inputs[0].shape, std::nullopt);
  EXPECT_EQ(s.inputs[1].dtype, "DT_HALF");
  EXPECT_EQ(s.inputs[1].shape, (std::vector<int64_t>{-1, 3}));
  ASSERT_EQ(s.outputs.size(), 1u);
  // The encoding is named after the tensor info's set field. Since the output has no plain name,
  // the JSON prints "name":"".
  EXPECT_EQ(s.outputs[0].encoding, "coo_sparse");
  EXPECT_EQ(s.outputs[0].shape, std::vector<int64_t>{});
  EXPECT_TRUE(read.metaGraphs[1].signatures.empty());
  // The JSON is compact and keeps the sorted order: MetaGraphs in file order, signatures and
  // inputs by key.
  EXPECT_EQ(signaturesJson(read),
            "{\"saved_model\":" + jsonString(path("saved_model.pb")) +
                ",\"meta_graphs\":[{\"tags\":[\"serve\",\"gpu\"],\"signatures\":[{\"key\":"
                "\"predict\",\"method_name\":\"tensorflow/serving/predict\",\"inputs\":[{\"key\":"
                "\"any\",\"name\":\"a:0\",\"encoding\":\"dense\",\"dtype\":\"DT_STRING\",\"shape\":"
                "null},{\"key\":\"x\",\"name\":\"x:0\",\"encoding\":\"dense\",\"dtype\":\"DT_HALF\","
                "\"shape\":[-1,3]}],\"outputs\":[{\"key\":\"y\",\"name\":\"\",\"encoding\":"
                "\"coo_sparse\",\"dtype\":\"DT_INT64\",\"shape\":[]}]}]},{\"tags\":[\"train\"],"
                "\"signatures\":[]}]}");

  // Protobuf parses an empty file, or one cut after the schema version, as
  // a SavedModel without MetaGraphs: every real one has at least one.
  for (const std::string& bytes : {std::string("\xff\xff\xff"), std::string(), std::string("\x08\x01")}) {
    // Here a file path is passed instead of a folder. Each byte string must be refused as a bad
    // SavedModel rather than read as an empty one.
    writeFile(path("broken.pb"), bytes);
    EXPECT_THAT(errorOf([&] { readSignatures(path("broken.pb")); }),
                ::testing::HasSubstr("velmar_tf:BadSavedModel"))
        << bytes.size() << " bytes";
  }
  // A missing path gives a different error, NotFound, than damaged content does.
  EXPECT_THAT(errorOf([&] { readSignatures(path("absent")); }),
              ::testing::HasSubstr("velmar_tf:NotFound"));
}

// ---------------------------------------------------- JSON and the module

velmar::host::Module& graphportModule() {
  // A function-local static loads graphport.so once, on first use. C++ makes that initialization
  // thread-safe, and the module stays loaded until the process exits.
  static const std::unique_ptr<velmar::host::Module> module =
      velmar::host::Module::load(std::string(VELMAR_MODULE_DIR) + "/graphport.so");
  return *module;
}

// Passes two char arrays, "saved_model" and the file path, to the module's call 1 and returns its
// first result as text. at(0) throws if there is no result.
std::string moduleJson(const std::string& file) {
  std::vector<velmar::host::ArrayPtr> inputs;
  inputs.push_back(velmar::host::makeChars("saved_model"));
  inputs.push_back(velmar::host::makeChars(file));
  const auto results = graphportModule().call(1, velmar::host::pointers(inputs));
  return velmar::host::text(results.at(0).get());
}

TEST(SavedModelJson, IsTheModulesTextInTheSameProcess) {
  SKIP_WITHOUT_FIXTURES();
  int compared = 0;
  for (const auto& entry : fs::directory_iterator(kFixtures)) {
    const fs::path file = entry.path() / "saved_model.pb";
    if (!fs::is_regular_file(file)) continue;
    // Both directions, so either registration order is exercised.
    const std::string ours = savedModelJsonText(entry.path().string(), 0);
    EXPECT_EQ(ours, moduleJson(file.string())) << file;
    EXPECT_EQ(savedModelJsonText(file.string(), 0), ours);
    ++compared;
  }
  // There are twelve fixture folders in the signature cases. The floor keeps a partly missing
  // fixture set from passing with only a few comparisons.
  EXPECT_GE(compared, 12);
}

TEST_F(ScratchTest, SavedModelJsonPrintsNonAsciiTextAsUtf8) {
  const auto model = graphport::testing::parseText(
      "tensorflow.SavedModel", "meta_graphs { meta_info_def { tags: \"s\\303\\251rve\" } }");
  writeFile(path("saved_model.pb"), model->SerializeAsString());
  const std::string json = savedModelJsonText(folder_.string(), 0);
  EXPECT_NE(json.find("\"tags\":[\"s\xc3\xa9rve\"]"), std::string::npos) << json;
  // With an indent of 2, each nesting level adds two spaces, and a newline follows each opening
  // bracket.
  const std::string indented = savedModelJsonText(folder_.string(), 2);
  EXPECT_NE(indented.find("\n  \"meta_graphs\": [\n    {\n"), std::string::npos) << indented;
  EXPECT_NE(indented.find("\"s\xc3\xa9rve\""), std::string::npos);
}

}  // namespace
}  // namespace tfinspect::testing
