// graphport's JSON printer against protobuf's own printer: the same text for
// crafted messages covering each rule of the mapping, for every escaped
// character, for random messages and for the real SavedModels; and the
// places where it differs on purpose.  Drives the printer directly (this
// process links the generated classes, so it never loads the module).
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/util/type_resolver_util.h>
#include <gtest/gtest.h>

#include "graphport/json_printer.h"
#include "tensorflow/core/protobuf/saved_model.pb.h"
#include "tensorflow/core/protobuf/tensor_bundle.pb.h"

namespace graphport {
namespace {

namespace fs = std::filesystem;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// protobuf's printer under the module's options, over an encoding with map
// entries sorted by key.
std::string libraryJson(const Message& message) {
  // Encodes the message with deterministic serialization, which writes map entries sorted by key,
  // and then has protobuf turn those bytes into JSON through a type resolver over the generated
  // pool. The printer under test should match this text.
  std::string bytes;
  {
    // The inner scope destroys the streams, which flushes the coded output into `bytes` before it
    // is read below.
    google::protobuf::io::StringOutputStream output(&bytes);
    google::protobuf::io::CodedOutputStream coded(&output);
    coded.SetSerializationDeterministic(true);
    // SerializeWithCachedSizes relies on the sizes this call caches; without it, the nested
    // lengths could be stale.
    message.ByteSizeLong();
    message.SerializeWithCachedSizes(&coded);
  }
  std::unique_ptr<google::protobuf::util::TypeResolver> resolver(
      google::protobuf::util::NewTypeResolverForDescriptorPool(
          "type.googleapis.com", google::protobuf::DescriptorPool::generated_pool()));
  google::protobuf::util::JsonPrintOptions options;
  // Primitive fields at their default values are printed, and fields keep their proto names rather
  // than lowerCamelCase.
  options.always_print_primitive_fields = true;
  options.preserve_proto_field_names = true;
  std::string json;
  const auto status = google::protobuf::util::BinaryToJsonString(
      resolver.get(), "type.googleapis.com/" + message.GetDescriptor()->full_name(), bytes, &json,
      options);
  // EXPECT rather than ASSERT, because this function returns a value; on failure the test is
  // marked failed and the text is still returned.
  EXPECT_TRUE(status.ok()) << status.ToString();
  return json;
}

// Makes an empty instance of the named generated type and fills it from protobuf text format. An
// unknown name throws; text that fails to parse marks the test failed, but the message is still
// returned. An empty text gives a fresh instance, as fillAny uses.
std::unique_ptr<Message> fromText(const std::string& typeName, const std::string& text) {
  // Naming the two root files keeps every schema file linked in.
  tensorflow::SavedModel::descriptor();
  tensorflow::BundleEntryProto::descriptor();
  const Descriptor* type =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(typeName);
  if (type == nullptr) throw std::runtime_error("no message type " + typeName);
  std::unique_ptr<Message> message(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, message.get())) << text;
  return message;
}

// UTF-8 encoding of one code point. For example, 0xe9 gives 0xc3 0xa9, and code points from
// 0x10000 take four bytes. Callers keep surrogates out of the input.
std::string utf8(uint32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xc0 | c >> 6);
    s += static_cast<char>(0x80 | (c & 63));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xe0 | c >> 12);
    s += static_cast<char>(0x80 | ((c >> 6) & 63));
    s += static_cast<char>(0x80 | (c & 63));
  } else {
    s += static_cast<char>(0xf0 | c >> 18);
    s += static_cast<char>(0x80 | ((c >> 12) & 63));
    s += static_cast<char>(0x80 | ((c >> 6) & 63));
    s += static_cast<char>(0x80 | (c & 63));
  }
  return s;
}

// One printer check: `name` becomes the test name, `type` is a message name inside the tensorflow
// package, and `text` is that message in text format.
struct TextCase {
  const char* name;
  const char* type;
  const char* text;
};

// Makes gtest show the case name instead of a byte dump of the struct.
void PrintTo(const TextCase& textCase, std::ostream* out) { *out << textCase.name; }

class SameAsLibraryTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(SameAsLibraryTest, PrintsTheLibrarysText) {
  const auto message = fromText(std::string("tensorflow.") + GetParam().type, GetParam().text);
  EXPECT_EQ(printJson(*message), libraryJson(*message));
}

// Each case covers one rule of the mapping: field order, oneofs, sorted and integer-keyed maps,
// number and special floating-point spellings, base64 bytes, enum names and numbers, escapes, and
// Any payloads that are known, unknown, empty or hand-encoded.
const TextCase kTextCases[] = {
    {"EmptyMessageHasAllDefaults", "SavedModel", ""},
    {"EmptyNestedMessagesPrinted", "SavedModel", "meta_graphs { meta_info_def {} graph_def {} }"},
    {"DeclarationOrderNotNumberOrder", "GraphDef",
     "library {} version: 3 versions { producer: 1 } node { name: \"n\" }"},
    {"OpDefLateNumbers", "OpDef",
     "is_stateful: true control_output: \"c\" deprecation { version: 1 } summary: \"s\""},
    {"OneofPrimitiveComesLast", "TensorInfo", "name: \"x:0\" dtype: DT_HALF tensor_shape {}"},
    {"OneofMessageInPlace", "TensorInfo", "coo_sparse {} dtype: DT_FLOAT"},
    {"OneofSetToDefault", "AttrValue", "i: 0"},
    {"OneofLengthZero", "TensorSliceProto", "extent { start: 1 length: 0 } extent { start: 2 }"},
    {"OneofStructured", "StructuredValue",
     "list_value { values { float64_value: 0 } values { none_value {} } values { int64_value: -3 }"
     " values { tensor_dtype_value: DT_BOOL } values { string_value: \"s\" } }"},
    {"MapsSortedByKey", "NodeDef",
     "attr { key: \"b\" value { b: true } } attr { key: \"a\" value { s: \"x\" } }"
     " attr { key: \"B\" value {} }"},
    {"IntegerKeyedMaps", "FunctionDef",
     "arg_attr { key: 10 value {} } arg_attr { key: 9 value { attr { key: \"k\" value {} } } }"
     " resource_arg_unique_id { key: 4294967295 value: 1 }"
     " resource_arg_unique_id { key: 0 value: 2 }"},
    {"MapOfMessagesWithDefaults", "SignatureDef",
     "inputs { key: \"x\" value {} } outputs { key: \"y\" value { name: \"y\" } }"},
    {"NumbersOfEveryKind", "TensorProto",
     "half_val: -3 int_val: [-2147483648, 2147483647] uint32_val: 4294967295"
     " int64_val: [-9223372036854775808, 9223372036854775807] uint64_val: 18446744073709551615"
     " float_val: [0.1, -0, 1e10, 3.4028235e38, 1e-45, 1.17549435e-38, 16777217, 0.3333333]"
     " float_val: [nan, inf, -inf]"
     " double_val: [0.1, -0, 1e300, 5e-324, 123456789012345678, 1.7976931348623157e308, nan,"
     " -inf] bool_val: [true, false]"},
    {"BytesAsBase64", "TensorProto",
     "tensor_content: \"\\377\\376\\375\" string_val: [\"\", \"a\", \"ab\", \"abc\", \"\\000\"]"},
    {"EnumsByNameAndUnknownByNumber", "SaverDef", "version: 5"},
    {"UnknownEnumInList", "AttrValue", "list { type: [DT_FLOAT, 77, DT_UINT64_REF] }"},
    {"AsciiEscapes", "NodeDef",
     "name: \"\\\"\\\\/\\b\\f\\n\\r\\t\\001\\037 <>&='\\177\" device: \"plain\""},
    {"AnyWithPayload", "MetaGraphDef.MetaInfoDef",
     "any_info { [type.googleapis.com/tensorflow.VersionDef] { producer: 7 } }"},
    {"AnyPayloadWithOneofPrimitive", "CollectionDef",
     "any_list { value { [type.googleapis.com/tensorflow.TensorInfo] { name: \"x\" } } value {} }"},
    {"AnyPayloadWithAnyInside", "MetaGraphDef.MetaInfoDef",
     "any_info { [type.googleapis.com/tensorflow.SavedModel] { meta_graphs { meta_info_def {"
     " any_info { [type.googleapis.com/tensorflow.VersionDef] { producer: 1 } } } } } }"},
    {"AnyEmpty", "MetaGraphDef.MetaInfoDef", "any_info {}"},
    {"AnyWithTypeAndNoValue", "MetaGraphDef.MetaInfoDef",
     "any_info { type_url: \"type.googleapis.com/tensorflow.VersionDef\" }"},
    // Payloads of VersionDef (producer = 1, min_consumer = 2, packed
    // bad_consumers = 3) given byte by byte: field 99 is unknown to it.
    {"AnyPayloadOnlyUnknownFields", "MetaGraphDef.MetaInfoDef",
     "any_info { type_url: \"type.googleapis.com/tensorflow.VersionDef\""
     " value: \"\\230\\006\\001\\232\\006\\000\" }"},
    {"AnyPayloadKnownNumberWrongWireType", "MetaGraphDef.MetaInfoDef",
     "any_info { type_url: \"type.googleapis.com/tensorflow.VersionDef\" value: \"\\012\\000\" }"},
    {"AnyPayloadKnownAndUnknownFields", "MetaGraphDef.MetaInfoDef",
     "any_info { type_url: \"type.googleapis.com/tensorflow.VersionDef\""
     " value: \"\\230\\006\\001\\020\\002\" }"},
    {"AnyPayloadKnownFieldAtDefault", "MetaGraphDef.MetaInfoDef",
     "any_info { type_url: \"type.googleapis.com/tensorflow.VersionDef\" value: \"\\010\\000\" }"},
    {"AnyPayloadEmptyPackedList", "MetaGraphDef.MetaInfoDef",
     "any_info { type_url: \"type.googleapis.com/tensorflow.VersionDef\" value: \"\\032\\000\" }"},
    {"AnyPayloadUnpackedListElement", "MetaGraphDef.MetaInfoDef",
     "any_info { type_url: \"type.googleapis.com/tensorflow.VersionDef\" value: \"\\030\\005\" }"},
    {"AnyPayloadOnlyUnknownInsideAny", "MetaGraphDef.MetaInfoDef",
     "any_info { type_url: \"type.googleapis.com/google.protobuf.Any\" value: \"\\030\\001\" }"},
    {"AnyPayloadOnlyUnknownInsideCollection", "CollectionDef",
     "any_list { value { type_url: \"type.googleapis.com/tensorflow.TensorInfo\""
     " value: \"\\370\\001\\007\" } value { type_url: \"type.googleapis.com/tensorflow.TensorInfo\""
     " value: \"\\012\\001x\" } }"},
    {"AnyUnknownTypeAndNoValue", "MetaGraphDef.MetaInfoDef",
     "any_info { type_url: \"example.com/Nothing\" }"},
    {"BundleMessages", "BundleEntryProto",
     "dtype: DT_FLOAT shape { dim { size: 2 name: \"d\" } } shard_id: 1 offset: 8 size: 4"
     " crc32c: 4294967295 slices { extent {} }"},
};

// Test names come from the case names, so each name must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(Rules, SameAsLibraryTest, ::testing::ValuesIn(kTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every code point (surrogates aside) in one string: those the library
// escapes must be escaped alike, all others copied.
TEST(JsonPrinterTest, EscapesExactlyWhatTheLibraryEscapes) {
  tensorflow::NodeDef node;
  std::string all;
  // The loop starts at 1, and the surrogate block is skipped because it has no valid UTF-8 form,
  // so the single name holds 1,112,063 code points.
  for (uint32_t c = 1; c <= 0x10ffff; ++c) {
    if (c < 0xd800 || c > 0xdfff) all += utf8(c);
  }
  node.set_name(all);
  // EXPECT_TRUE over == keeps a failure from printing the two very long texts.
  EXPECT_TRUE(printJson(node) == libraryJson(node));
}

// Fills a message at random through reflection: every field kind, random
// presence, special floating-point values, text of any code point, unknown
// enum numbers, Any fields holding other schema messages (with or without
// fields of their own, and with or without unknown fields).
class RandomFiller {
 public:
  // A fixed seed gives the same sequence, so any failing message can be rebuilt from its seed
  // alone.
  explicit RandomFiller(unsigned seed) : rng_(seed) {}

  // Fields are set with a chance of 0.6 below depth 4 and 0.2 from there on. Message fields stop
  // at depth 6, which bounds the recursion, and repeated fields get 0 to 3 values. Any messages go
  // to fillAny, which then sets only the two fields the Any itself has.
  void fill(Message* message, int depth) {
    const Descriptor* type = message->GetDescriptor();
    if (type->full_name() == "google.protobuf.Any") {
      fillAny(message, depth);
      return;
    }
    for (int i = 0; i < type->field_count(); ++i) {
      const FieldDescriptor* field = type->field(i);
      if (!chance(depth < 4 ? 0.6 : 0.2)) continue;
      if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && depth >= 6) continue;
      const int count = field->is_repeated() ? pick(0, 3) : 1;
      for (int k = 0; k < count; ++k) addValue(message, field, depth);
    }
  }

 private:
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
  uint64_t bits() { return rng_(); }

  // In three cases of ten, one of the special values. Otherwise, half the time, 64 random bits are
  // taken as a double, which reaches subnormals and NaNs of any payload, and the rest of the time
  // a uniform value in ±1e6.
  double anyDouble() {
    static const double kSpecial[] = {0.0, -0.0, 0.1, 1e300, 5e-324, INFINITY, -INFINITY, NAN};
    if (chance(0.3)) return kSpecial[pick(0, 7)];
    const uint64_t pattern = bits();
    double value;
    std::memcpy(&value, &pattern, sizeof value);
    return chance(0.5) ? value : std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
  }

  // Up to six code points, six in ten of them ASCII. A surrogate drawn from the upper range
  // becomes 'x', since it cannot be encoded.
  std::string text() {
    std::string s;
    for (int n = pick(0, 6); n > 0; --n) {
      uint32_t c = chance(0.6) ? pick(0, 0x7f) : pick(0x80, 0x10ffff);
      if (c >= 0xd800 && c <= 0xdfff) c = 'x';
      s += utf8(c);
    }
    return s;
  }

  // Zero to nine random bytes, the low bits of a fresh draw each.
  std::string bytes() {
    std::string s(pick(0, 9), '\0');
    for (char& byte : s) byte = static_cast<char>(bits());
    return s;
  }

  // Adds to a repeated field or sets a singular one through reflection. The integer kinds take the
  // low bits of a 64-bit draw, so every range appears, including the extremes and the negatives.
  void addValue(Message* message, const FieldDescriptor* field, int depth) {
    const auto* r = message->GetReflection();
    const bool repeated = field->is_repeated();
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: {
        const auto v = static_cast<int32_t>(bits());
        repeated ? r->AddInt32(message, field, v) : r->SetInt32(message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT32: {
        const auto v = static_cast<uint32_t>(bits());
        repeated ? r->AddUInt32(message, field, v) : r->SetUInt32(message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_INT64: {
        const auto v = static_cast<int64_t>(bits());
        repeated ? r->AddInt64(message, field, v) : r->SetInt64(message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT64: {
        const uint64_t v = bits();
        repeated ? r->AddUInt64(message, field, v) : r->SetUInt64(message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_FLOAT: {
        const auto v = static_cast<float>(anyDouble());
        repeated ? r->AddFloat(message, field, v) : r->SetFloat(message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_DOUBLE: {
        const double v = anyDouble();
        repeated ? r->AddDouble(message, field, v) : r->SetDouble(message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_BOOL: {
        const bool v = chance(0.5);
        repeated ? r->AddBool(message, field, v) : r->SetBool(message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_ENUM: {
        const auto* type = field->enum_type();
        // Nine times in ten one of the enum's declared values, picked by index; otherwise a number
        // from 200 to 300.
        const int v = chance(0.9) ? type->value(pick(0, type->value_count() - 1))->number()
                                  : pick(200, 300);
        repeated ? r->AddEnumValue(message, field, v) : r->SetEnumValue(message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        const std::string v = field->type() == FieldDescriptor::TYPE_BYTES ? bytes() : text();
        repeated ? r->AddString(message, field, v) : r->SetString(message, field, v);
        break;
      }
      // The submessage is filled one level deeper, which feeds the depth limits in fill.
      case FieldDescriptor::CPPTYPE_MESSAGE:
        fill(repeated ? r->AddMessage(message, field) : r->MutableMessage(message, field),
             depth + 1);
        break;
    }
  }

  // An Any holding a random schema message, or nothing.
  void fillAny(Message* any, int depth) {
    // Five names, matched by pick(0, 4) below.
    static const char* const kTypes[] = {"tensorflow.VersionDef", "tensorflow.TensorInfo",
                                         "tensorflow.AttrValue", "tensorflow.SaverDef",
                                         "tensorflow.StructuredValue"};
    // One Any in five stays empty, with no type URL and no value.
    if (chance(0.2)) return;
    const auto payload = fromText(kTypes[pick(0, 4)], "");
    fill(payload.get(), depth + 1);
    const auto* r = any->GetReflection();
    // In Any, field 1 is the type URL and field 2 is the serialized payload.
    r->SetString(any, any->GetDescriptor()->FindFieldByNumber(1),
                 "type.googleapis.com/" + payload->GetDescriptor()->full_name());
    // Sometimes with a field the payload's type does not know (number 2000).
    std::string value = payload->SerializeAsString();
    // These three bytes go after the serialized payload, so the payload's own fields still parse.
    if (chance(0.25)) value += std::string("\x80\x7d\x01", 3);
    r->SetString(any, any->GetDescriptor()->FindFieldByNumber(2), value);
  }

  std::mt19937_64 rng_;
};

// 300 seeded random SavedModels. Each must print exactly as the library prints it.
TEST(JsonPrinterTest, RandomModelsPrintAsTheLibraryPrintsThem) {
  for (unsigned seed = 1; seed <= 300; ++seed) {
    tensorflow::SavedModel filled;
    RandomFiller(seed).fill(&filled, 0);
    // Parsed back, as the module has it (map keys unique, for one).
    tensorflow::SavedModel model;
    ASSERT_TRUE(model.ParseFromString(filled.SerializeAsString()));
    const std::string mine = printJson(model);
    const std::string library = libraryJson(model);
    // ASSERT stops at the first mismatch and reports its seed and both texts, so the case can be
    // rebuilt.
    ASSERT_TRUE(mine == library) << "seed " << seed << "\nmine:    " << mine
                                 << "\nlibrary: " << library;
  }
}

// Walks the fixture tree for files named saved_model.pb and skips the test when the tree is
// absent. Finding none at all is a failure, so an empty tree cannot pass silently.
TEST(JsonPrinterTest, RealModelsPrintAsTheLibraryPrintsThem) {
  const fs::path fixtures = fs::path(VELMAR_FIXTURES_DIR) / "tensorflow";
  if (!fs::is_directory(fixtures)) GTEST_SKIP() << "no fixtures at " << fixtures;
  int models = 0;
  for (const auto& entry : fs::recursive_directory_iterator(fixtures)) {
    if (entry.path().filename() != "saved_model.pb") continue;
    SCOPED_TRACE(entry.path().string());
    ++models;
    tensorflow::SavedModel model;
    std::ifstream file(entry.path(), std::ios::binary);
    ASSERT_TRUE(model.ParseFromIstream(&file));
    EXPECT_TRUE(printJson(model) == libraryJson(model));
  }
  EXPECT_GT(models, 0);
}

// One Any that the printer must refuse: `text` is a MetaInfoDef in text format, and `error` is the
// exact message expected.
struct ErrorCase {
  const char* name;
  const char* text;  // a MetaInfoDef
  const char* error;
};

void PrintTo(const ErrorCase& errorCase, std::ostream* out) { *out << errorCase.name; }

class PrintErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// Returning normally is a failure. Only JsonPrintError is caught, so any other exception also
// fails the test through gtest.
TEST_P(PrintErrorTest, RaisesWithTheReason) {
  const auto message = fromText("tensorflow.MetaGraphDef.MetaInfoDef", GetParam().text);
  try {
    printJson(*message);
    FAIL() << "no error";
  } catch (const JsonPrintError& error) {
    // The reason must match word for word.
    EXPECT_STREQ(error.what(), GetParam().error);
  }
}

const ErrorCase kErrors[] = {
    {"UnknownType",
     "any_info { type_url: \"type.googleapis.com/tensorflow.Nothing\" value: \"\\010\\001\" }",
     "Invalid type URL, unknown type: tensorflow.Nothing"},
    {"OtherPrefix",
     "any_info { type_url: \"example.com/tensorflow.VersionDef\" value: \"\\010\\001\" }",
     "Invalid type URL, type URLs must be of the form 'type.googleapis.com/<typename>', got: "
     "example.com/tensorflow.VersionDef"},
    {"NoTypeUrl", "any_info { value: \"\\010\\001\" }", "Invalid Any, the type_url is missing."},
    // The library prints "@type" alone here and drops the content.
    {"PayloadNotAnEncoding",
     "any_info { type_url: \"type.googleapis.com/tensorflow.VersionDef\" value: \"\\377\" }",
     "Invalid Any, the value is not a valid tensorflow.VersionDef"},
};

INSTANTIATE_TEST_SUITE_P(Any, PrintErrorTest, ::testing::ValuesIn(kErrors),
                         [](const auto& info) { return std::string(info.param.name); });

// Nesting that parses (under 100 levels) prints, and reads back the same;
// the library stops at 64.
TEST(JsonPrinterTest, PrintsEveryNestingTheParserAccepts) {
  // Each step adds two message levels, a ListValue and a StructuredValue, so 45 steps give 91
  // nested messages: inside the parser's limit of 100 and beyond the library's 64.
  tensorflow::StructuredValue root;
  tensorflow::StructuredValue* level = &root;
  for (int i = 0; i < 45; ++i) level = level->mutable_list_value()->add_values();
  level->set_string_value("deep");
  tensorflow::StructuredValue parsed;
  // Round-trips through the binary form, so the printer sees the message as it would be read from
  // a file.
  ASSERT_TRUE(parsed.ParseFromString(root.SerializeAsString()));

  const std::string json = printJson(parsed);
  tensorflow::StructuredValue back;
  // The printed JSON is read back with the library's parser and must equal the parsed message
  // field for field.
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(json, &back).ok());
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(back, parsed));
}

// Any payloads nested in one another cannot recurse without end.
TEST(JsonPrinterTest, AnyChainsDeeperThanTheLimitRaise) {
  // A VersionDef with nothing set serializes to no bytes, so the first level uses a fixed nonempty
  // value instead.
  std::string payload = tensorflow::VersionDef().SerializeAsString();
  std::string typeUrl = "type.googleapis.com/tensorflow.VersionDef";
  for (int i = 0; i < 120; ++i) {
    tensorflow::MetaGraphDef::MetaInfoDef info;
    info.mutable_any_info()->set_type_url(typeUrl);
    info.mutable_any_info()->set_value(payload.empty() ? std::string("\010\001") : payload);
    // Each pass wraps the previous MetaInfoDef as the Any value of a new one, and from the second
    // pass the type URL names MetaInfoDef. The result is 120 nested Any levels.
    payload = info.SerializeAsString();
    typeUrl = "type.googleapis.com/tensorflow.MetaGraphDef.MetaInfoDef";
  }
  tensorflow::MetaGraphDef::MetaInfoDef top;
  // The binary parse succeeds despite the depth, because an Any value is held as plain bytes and
  // is not parsed here. Only the printer unpacks the payloads.
  ASSERT_TRUE(top.ParseFromString(payload));
  // The printer must stop with its own error instead of recursing through all 120 levels.
  EXPECT_THROW(printJson(top), JsonPrintError);
}

}  // namespace
}  // namespace graphport
