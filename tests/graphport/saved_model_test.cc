// The "saved_model" command and graphport's dispatch, through the real
// loader: exact JSON text, every failure with its identifier and text, and
// the edge cases of the argument contract.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "schema_pool.h"
#include "velmar/host/host_arrays.h"
#include "velmar/host/module_loader.h"

namespace graphport::testing {
namespace {

namespace fs = std::filesystem;
using velmar::host::ArrayPtr;
using velmar::host::HostError;

// Drives the graphport module through its host loader and checks what it returns for the
// "saved_model" command. SavedModelTest loads the module once per suite, builds a SchemaPool from
// the descriptor set and makes a temporary folder. Its helpers write SavedModel files there from
// protobuf text and call the module for one result. The success tests compare exact JSON text.
// SavedModelFailureTest writes its malformed files once and runs a table of rows, each expecting a
// HostError with a given identifier and message. The last test sends fixture models through JSON
// and back, and compares the messages.
constexpr char kSavedModelInvalid[] = "vorn_cnn_kerasimporter:keras_importer:SavedModelInvalid";
// In the failure table, rows with these argument errors expect an empty identifier.
// kPrinterFailure is only a prefix, followed by the JSON printer's own status text.
constexpr char kRangeError[] = "ArgumentList index out of range.";
constexpr char kTypeMismatch[] = "Can't convert the Array to this TypedArray";
constexpr char kNonAscii[] = "Input data can only contain ASCII characters";
constexpr char kPrinterFailure[] = "The SavedModel cannot be written as JSON: ";

// The text is read from the catalogue at run time, so rows with an empty message follow whatever
// the catalogue holds. A missing entry yields an empty string instead of a null pointer.
std::string savedModelInvalidText() {
  const char* text = qaCatalogueMessage("vorn_cnn_kerasimporter:keras_importer",
                                        "SavedModelInvalid");
  return text != nullptr ? text : "";
}

// One module input: characters (one per byte), UTF-16 characters, or a
// 1-by-1 array of another class.
using Arg = std::variant<std::string, std::u16string, double, uint16_t>;

// Picks the host array by the alternative held. std::string gives one character per byte.
// std::u16string goes through the UTF-16 constructor, so non-ASCII text can be passed. double
// gives a scalar. The only remaining alternative, uint16_t, gives a 1-by-1 array of a non-char
// class.
ArrayPtr makeInput(const Arg& arg) {
  if (const auto* text = std::get_if<std::string>(&arg)) return velmar::host::makeChars(*text);
  if (const auto* units = std::get_if<std::u16string>(&arg)) {
    return ArrayPtr(qaCreateCharArrayFromUtf16(units->data(), units->size()));
  }
  if (const auto* number = std::get_if<double>(&arg)) return velmar::host::makeScalar(*number);
  return velmar::host::makeArray<uint16_t>({1, 1}, {std::get<uint16_t>(arg)});
}

class SavedModelTest : public ::testing::Test {
 protected:
  // Runs once before the suite's tests, and again for SavedModelFailureTest, which calls it first.
  // mkdtemp fills in the XXXXXX in place, so pattern then holds the name of the folder it created.
  static void SetUpTestSuite() {
    module_ = velmar::host::Module::load(std::string(VELMAR_MODULE_DIR) + "/graphport.so");
    schema_ = std::make_unique<SchemaPool>(GRAPHPORT_SCHEMA_DESCRIPTORS);
    std::string pattern = (fs::temp_directory_path() / "graphport_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // Releases the module before the schema, then deletes the folder with every file the tests
  // wrote, the FIFO included.
  static void TearDownTestSuite() {
    module_.reset();
    schema_.reset();
    fs::remove_all(dir_);
  }

  // Calls the module for one result.
  static std::vector<ArrayPtr> call(const std::vector<Arg>& args) {
    // The owning ArrayPtr objects stay in inputs until the call returns. The first argument asks
    // the module for one output.
    std::vector<ArrayPtr> inputs;
    for (const Arg& arg : args) inputs.push_back(makeInput(arg));
    return module_->call(1, velmar::host::pointers(inputs));
  }

  // The JSON text the module returns for the model file at `path`.
  static std::string exportJson(const fs::path& path) {
    // The class is checked before the text is read, so a non-char result shows up as a failed
    // expectation. at() throws rather than reading past an empty result.
    const auto results = call({"saved_model", path.string()});
    EXPECT_EQ(qaGetClassID(results.at(0).get()), qaCHAR_CLASS);
    return velmar::host::text(results.at(0).get());
  }

  static fs::path writeFile(const std::string& name, const std::string& bytes) {
    const fs::path path = fs::path(dir_) / name;
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before its path is returned. Binary mode keeps every byte as given.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Writes a SavedModel given in protobuf text format.
  static fs::path writeModel(const std::string& name, const std::string& text) {
    // Builds through the dynamic schema, so no generated TensorFlow classes are linked beside the
    // module. fromText throws when the text does not parse, which fails the test.
    return writeFile(name, schema_->fromText("tensorflow.SavedModel", text)->SerializeAsString());
  }

  static std::unique_ptr<velmar::host::Module> module_;
  static std::unique_ptr<SchemaPool> schema_;
  static std::string dir_;
};

std::unique_ptr<velmar::host::Module> SavedModelTest::module_;
std::unique_ptr<SchemaPool> SavedModelTest::schema_;
std::string SavedModelTest::dir_;

TEST_F(SavedModelTest, SmallModelGivesExactCompactJson) {
  const fs::path path = writeModel("small.pb", R"pb(
    saved_model_schema_version: 1
    meta_graphs {
      meta_info_def {
        tags: "serve"
        tensorflow_version: "2.14.0"
        any_info { [type.googleapis.com/tensorflow.VersionDef] { producer: 7 } }
        function_aliases { key: "f" value: "g" }
      }
      graph_def {
        node {
          name: "x"
          op: "Const"
          attr { key: "dtype" value { type: DT_FLOAT } }
          attr { key: "T" value { list { i: -5 f: 0.1 } } }
          attr {
            key: "value"
            value {
              tensor {
                dtype: DT_FLOAT
                tensor_shape { dim { size: 2 } }
                tensor_content: "\000\000\200?\000\000\000@"
              }
            }
          }
        }
        versions { producer: 1 bad_consumers: 3 }
      }
      signature_def {
        key: "serving_default"
        value {
          inputs {
            key: "x"
            value { name: "x:0" dtype: DT_HALF tensor_shape { unknown_rank: true } }
          }
          method_name: "predict"
        }
      }
      object_graph_def {
        nodes {
          children { node_id: 1 local_name: "v" }
          user_object { identifier: "obj" }
        }
        nodes {
          variable {
            dtype: DT_DOUBLE_REF
            trainable: true
            aggregation: VARIABLE_AGGREGATION_MEAN
            name: "v"
          }
        }
      }
    })pb");

  // Keys are the schema's names; int64 values are strings, bytes base64,
  // enums names; unset messages and oneof members are left out; map entries
  // come sorted by key.
  const std::string expected =
      R"({"saved_model_schema_version":"1","meta_graphs":[{"meta_info_def":{)"
      R"("meta_graph_version":"","any_info":{"@type":"type.googleapis.com/tensorflow.VersionDef",)"
      R"("producer":7,"min_consumer":0,"bad_consumers":[]},"tags":["serve"],)"
      R"("tensorflow_version":"2.14.0","tensorflow_git_version":"","stripped_default_attrs":false,)"
      R"("function_aliases":{"f":"g"}},"graph_def":{"node":[{"name":"x","op":"Const","input":[],)"
      R"("device":"","attr":{"T":{"list":{"s":[],"i":["-5"],"f":[0.1],"b":[],"type":[],"shape":[],)"
      R"("tensor":[],"func":[]}},"dtype":{"type":"DT_FLOAT"},)"
      R"("value":{"tensor":{"dtype":"DT_FLOAT",)"
      R"("tensor_shape":{"dim":[{"size":"2","name":""}],"unknown_rank":false},"version_number":0,)"
      R"("tensor_content":"AACAPwAAAEA=","half_val":[],"float_val":[],"double_val":[],)"
      R"("int_val":[],)"
      R"("string_val":[],"scomplex_val":[],"int64_val":[],"bool_val":[],"dcomplex_val":[],)"
      R"("resource_handle_val":[],"variant_val":[],"uint32_val":[],"uint64_val":[]}}}}],)"
      R"("versions":{"producer":1,"min_consumer":0,"bad_consumers":[3]},"version":0},)"
      R"("collection_def":{},"signature_def":{"serving_default":{"inputs":{"x":{"dtype":"DT_HALF",)"
      R"("tensor_shape":{"dim":[],"unknown_rank":true},"name":"x:0"}},"outputs":{},)"
      R"("method_name":"predict"}},"asset_file_def":[],"object_graph_def":{"nodes":[{"children":[)"
      R"({"node_id":1,"local_name":"v"}],"slot_variables":[],"user_object":{"identifier":"obj",)"
      R"("metadata":""}},{"children":[],"slot_variables":[],"variable":{"dtype":"DT_DOUBLE_REF",)"
      R"("trainable":true,"synchronization":"VARIABLE_SYNCHRONIZATION_AUTO",)"
      R"("aggregation":"VARIABLE_AGGREGATION_MEAN","name":"v"}}],"concrete_functions":{}}}]})";

  const auto results = call({"saved_model", path.string()});
  ASSERT_EQ(results.size(), 1u);
  // The result must be a 1-by-N char row, where N is the length of the expected JSON, so trailing
  // bytes or padding would fail here as well.
  EXPECT_EQ(velmar::host::dimensions(results[0].get()),
            (std::vector<size_t>{1, expected.size()}));
  EXPECT_EQ(velmar::host::text(results[0].get()), expected);
}

TEST_F(SavedModelTest, EmptyFileIsAnEmptySavedModel) {
  // An empty file parses as a message with every field unset. The output still prints scalar
  // fields at their defaults and repeated fields as empty lists.
  EXPECT_EQ(exportJson(writeFile("empty.pb", "")),
            R"({"saved_model_schema_version":"0","meta_graphs":[]})");
}

TEST_F(SavedModelTest, InputsAfterThePathAreIgnored) {
  const fs::path path = writeModel("extra.pb", "saved_model_schema_version: 3");
  const std::string alone = exportJson(path);
  // Once the path has been read, the extra inputs are not checked, whatever their class or
  // characters.
  const auto results = call({"saved_model", path.string(), 5.0, u"\u00e9", "x"});
  EXPECT_EQ(velmar::host::text(results.at(0).get()), alone);
}

// The host may unload the module and load it again; the schema it
// registered must survive that.
TEST_F(SavedModelTest, ExportsAgainAfterTheModuleWasUnloaded) {
  const fs::path path = writeModel("reload.pb", "saved_model_schema_version: 4");
  const std::string before = exportJson(path);
  // Resetting the pointer unloads the module. The new load has to register its schema again and
  // still give the same JSON.
  module_.reset();
  module_ = velmar::host::Module::load(std::string(VELMAR_MODULE_DIR) + "/graphport.so");
  EXPECT_EQ(exportJson(path), before);
}

// Nesting the parser accepts (here 75 levels) prints in full.
TEST_F(SavedModelTest, DeeplyNestedModelExports) {
  std::string nested = "string_value: \"innermost\"";
  // Each pass adds two levels, list_value and values, so 35 passes give 70. The five enclosing
  // fields bring the total to 75.
  for (int level = 0; level < 35; ++level) nested = "list_value { values { " + nested + " } }";
  const fs::path path =
      writeModel("deep.pb", "meta_graphs { object_graph_def { concrete_functions { key: \"f\" "
                            "value { output_signature { " + nested + " } } } } }");
  const std::string json = exportJson(path);
  // Only the innermost step is matched. Finding it shows that printing reached the bottom of the
  // nesting.
  EXPECT_NE(json.find(R"({"list_value":{"values":[{"string_value":"innermost"}]}})"),
            std::string::npos)
      << json;
}

// Commands are compared exactly: anything else returns the default result
// (an empty double array) without error.
TEST_F(SavedModelTest, OtherCommandsReturnNothingAndNoError) {
  const fs::path path = writeModel("other.pb", "saved_model_schema_version: 3");
  // Case changes, a trailing space, an empty string and another word. None of them throws, even
  // though the path names a valid model.
  for (const std::string command :
       {"Saved_Model", "SAVED_MODEL", "saved_model ", "", "Checkpoint"}) {
    SCOPED_TRACE("command \"" + command + "\"");
    const auto results = call({command, path.string()});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(qaGetClassID(results[0].get()), qaDOUBLE_CLASS);
    EXPECT_EQ(qaGetNumberOfElements(results[0].get()), 0u);
  }
}

// One row of the failure table. name also becomes the test's name, through PrintTo and the name
// generator of the instantiation.
struct FailureCase {
  const char* name;
  std::vector<Arg> args;  // "{dir}" in a text argument stands for the test folder
  std::string identifier;
  std::string message;  // exact text; empty: the catalogue's SavedModelInvalid text
};

// Makes gtest print a row by its name instead of by its bytes.
void PrintTo(const FailureCase& failure, std::ostream* out) { *out << failure.name; }

class SavedModelFailureTest : public SavedModelTest,
                              public ::testing::WithParamInterface<FailureCase> {
 protected:
  // The files the cases name.
  static void SetUpTestSuite() {
    // The base setup runs first, so dir_ and schema_ exist before any file is written. The
    // inherited TearDownTestSuite removes them again.
    SavedModelTest::SetUpTestSuite();
    writeFile("empty.pb", "");
    writeFile("garbage.pb", "\xff\xff\xff\xff");
    writeModel("cafe.pb", "meta_graphs { graph_def { node { name: \"caf\xc3\xa9\" } } }");
    // Serialising a small model and dropping its last byte leaves a length-delimited field that
    // runs past the end of the file.
    const std::string whole = schema_->fromText("tensorflow.SavedModel",
                                                "meta_graphs { meta_info_def { tags: \"x\" } }")
                                  ->SerializeAsString();
    writeFile("truncated.pb", whole.substr(0, whole.size() - 1));
    // meta_graphs { meta_info_def { tags: "\xc3\x28" } }, byte by byte: a
    // proto3 string must be UTF-8, so the text format would refuse it.
    writeFile("bad_utf8.pb", std::string("\x12\x06\x0a\x04\x22\x02\xc3\x28", 8));
    // A folder whose name looks like a model's, holding an empty saved_model.pb, must fail rather
    // than be read as that file.
    fs::create_directories(fs::path(dir_) / "model_folder");
    writeFile("model_folder/saved_model.pb", "");
    // Nothing ever writes to it: a read would wait for ever.
    ASSERT_EQ(mkfifo((fs::path(dir_) / "fifo.pb").c_str(), 0600), 0);
    // These three files parse as SavedModel but make the JSON printer fail on the Any: an
    // unregistered type, a URL without the prefix, and a payload that is not a valid encoding.
    writeModel("unknown_any.pb", R"pb(meta_graphs { meta_info_def { any_info {
        type_url: "type.googleapis.com/tensorflow.NoSuchType" value: "\010\001" } } })pb");
    writeModel("bare_any.pb", R"pb(meta_graphs { meta_info_def { any_info {
        type_url: "tensorflow.VersionDef" value: "\010\001" } } })pb");
    writeModel("bad_payload.pb", R"pb(meta_graphs { meta_info_def { any_info {
        type_url: "type.googleapis.com/tensorflow.VersionDef" value: "\377" } } })pb");
  }
};

TEST_P(SavedModelFailureTest, RaisesTheExpectedError) {
  const FailureCase& failure = GetParam();
  std::vector<Arg> args = failure.args;
  // Only the first "{dir}" in each std::string argument is replaced. UTF-16 and numeric arguments
  // are left as they are.
  for (Arg& arg : args) {
    if (auto* text = std::get_if<std::string>(&arg)) {
      const auto at = text->find("{dir}");
      if (at != std::string::npos) text->replace(at, 5, dir_);
    }
  }
  // A call that returns fails the test. Any exception other than HostError escapes this block and
  // is reported by gtest.
  try {
    call(args);
    FAIL() << "no error";
  } catch (const HostError& error) {
    EXPECT_EQ(error.identifier(), failure.identifier);
    // An empty message in the row stands for the catalogue's SavedModelInvalid text.
    EXPECT_EQ(error.what(),
              failure.message.empty() ? savedModelInvalidText() : failure.message);
  }
}

// The rows fall into three groups. Argument errors raise an empty identifier. Files that cannot be
// read as a SavedModel raise kSavedModelInvalid with the catalogue's text. Models that parse but
// whose JSON is not ASCII or cannot be printed raise an empty identifier with exact text.
// CheckpointWithoutPath shows that the path is read for other commands too.
const FailureCase kFailures[] = {
    {"NoInputs", {}, "", kRangeError},
    {"CommandOnly", {"saved_model"}, "", kRangeError},
    {"CheckpointWithoutPath", {"checkpoint"}, "", kRangeError},
    {"CommandNotChars", {1.0, "{dir}/empty.pb"}, "", kTypeMismatch},
    {"PathNotChars", {"saved_model", uint16_t{65}}, "", kTypeMismatch},
    // Both class checks come before either text is read.
    {"ClassCheckBeforeAsciiCheck", {u"\u00e9", 2.0}, "", kTypeMismatch},
    {"CommandNotAscii", {u"saved_mod\u00e9l", "{dir}/empty.pb"}, "", kNonAscii},
    {"PathNotAscii", {"saved_model", u"caf\u00e9.pb"}, "", kNonAscii},
    {"MissingFile", {"saved_model", "{dir}/absent.pb"}, kSavedModelInvalid, ""},
    {"NotAnEncoding", {"saved_model", "{dir}/garbage.pb"}, kSavedModelInvalid, ""},
    {"TruncatedModel", {"saved_model", "{dir}/truncated.pb"}, kSavedModelInvalid, ""},
    {"StringNotUtf8", {"saved_model", "{dir}/bad_utf8.pb"}, kSavedModelInvalid, ""},
    {"FolderInsteadOfFile", {"saved_model", "{dir}/model_folder"}, kSavedModelInvalid, ""},
    {"Fifo", {"saved_model", "{dir}/fifo.pb"}, kSavedModelInvalid, ""},
    // An empty stream: read, it would pass for an empty model.
    {"CharacterDevice", {"saved_model", "/dev/null"}, kSavedModelInvalid, ""},
    {"JsonNotAscii", {"saved_model", "{dir}/cafe.pb"}, "", kNonAscii},
    {"AnyOfUnknownType", {"saved_model", "{dir}/unknown_any.pb"}, "",
     std::string(kPrinterFailure) + "Invalid type URL, unknown type: tensorflow.NoSuchType"},
    {"AnyWithoutTypeUrlPrefix", {"saved_model", "{dir}/bare_any.pb"}, "",
     std::string(kPrinterFailure) +
         "Invalid type URL, type URLs must be of the form 'type.googleapis.com/<typename>', "
         "got: tensorflow.VersionDef"},
    {"AnyPayloadNotAnEncoding", {"saved_model", "{dir}/bad_payload.pb"}, "",
     std::string(kPrinterFailure) + "Invalid Any, the value is not a valid tensorflow.VersionDef"},
};

// The generator names each instance after its row. gtest requires these names to be unique and
// made only of letters, digits and underscores, and every row meets that.
INSTANTIATE_TEST_SUITE_P(Rows, SavedModelFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// Removes the fields the schema does not know, at every level (the
// library's DiscardUnknownFields leaves those inside map values).
void discardUnknownFields(google::protobuf::Message* message) {
  const google::protobuf::Reflection* reflection = message->GetReflection();
  // Clears the unknown fields at this level before descending.
  reflection->MutableUnknownFields(message)->Clear();
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  // ListFields returns only the fields that are set. Map fields are repeated messages here, so
  // their entries and values are descended into as well.
  reflection->ListFields(*message, &fields);
  for (const auto* field : fields) {
    if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (!field->is_repeated()) {
      discardUnknownFields(reflection->MutableMessage(message, field));
      continue;
    }
    for (int i = 0; i < reflection->FieldSize(*message, field); ++i) {
      discardUnknownFields(reflection->MutableRepeatedMessage(message, field, i));
    }
  }
}

// Every real SavedModel exports, and its JSON reads back into the same
// message the file holds (fields unknown to the schema aside).
TEST_F(SavedModelTest, RealModelsRoundTripThroughJson) {
  const fs::path fixtures = fs::path(VELMAR_FIXTURES_DIR) / "tensorflow";
  // Skips when the fixtures folder is absent. A folder that holds no saved_model.pb still fails
  // the count check at the end.
  if (!fs::is_directory(fixtures)) GTEST_SKIP() << "no fixtures at " << fixtures;
  int models = 0;
  for (const auto& entry : fs::recursive_directory_iterator(fixtures)) {
    if (entry.path().filename() != "saved_model.pb") continue;
    SCOPED_TRACE(entry.path().string());
    ++models;
    const std::string json = exportJson(entry.path());

    auto fromFile = schema_->newMessage("tensorflow.SavedModel");
    std::ifstream file(entry.path(), std::ios::binary);
    ASSERT_TRUE(fromFile->ParseFromIstream(&file));
    // Unknown fields have no JSON form, so they are dropped from the file's message before the two
    // are compared.
    discardUnknownFields(fromFile.get());
    auto fromJson = schema_->newMessage("tensorflow.SavedModel");
    const auto status = google::protobuf::util::JsonStringToMessage(json, fromJson.get());
    ASSERT_TRUE(status.ok()) << status.ToString();
    google::protobuf::util::MessageDifferencer differencer;
    std::string differences;
    // Each difference is written into the string, which is printed only when the comparison fails.
    differencer.ReportDifferencesToString(&differences);
    EXPECT_TRUE(differencer.Compare(*fromFile, *fromJson)) << differences;
  }
  EXPECT_GT(models, 0);
}

}  // namespace
}  // namespace graphport::testing
