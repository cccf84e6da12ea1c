#include "graphport/json_printer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/strutil.h>
#include <google/protobuf/wire_format_lite.h>

namespace graphport {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::internal::WireFormatLite;

constexpr int kMaxDepth = 100;
constexpr char kTypeUrlPrefix[] = "type.googleapis.com/";
constexpr char kAnyType[] = "google.protobuf.Any";

// Code points beyond ASCII that protobuf's JSON escaping writes as \u
// escapes (format and other invisible characters); all others are copied.
bool isEscapedCodePoint(uint32_t c) {
  return (c >= 0x80 && c <= 0x9f) || c == 0xad || (c >= 0x600 && c <= 0x603) || c == 0x6dd ||
         c == 0x70f || c == 0x17b4 || c == 0x17b5 || (c >= 0x200b && c <= 0x200f) ||
         (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x206a && c <= 0x206f) || c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb) ||
         (c >= 0x1d173 && c <= 0x1d17a) || c == 0xe0001 || (c >= 0xe0020 && c <= 0xe007f);
}

// The escape of an ASCII byte, or null when it is copied as it is.
const char* asciiEscape(unsigned char byte) {
  switch (byte) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

// Length of the UTF-8 sequence at `text` (at most `size` bytes) and its code
// point; 0 when the bytes are not UTF-8.
int decodeUtf8(const unsigned char* text, size_t size, uint32_t* codePoint) {
  const unsigned char lead = text[0];
  const int length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
  if (length == 0 || static_cast<size_t>(length) > size) return 0;
  uint32_t value = lead & (0x7f >> length);
  for (int i = 1; i < length; ++i) {
    if ((text[i] & 0xc0) != 0x80) return 0;
    value = (value << 6) | (text[i] & 0x3f);
  }
  *codePoint = value;
  return length;
}

// Whether the encoding `bytes` holds a field of `type`: a tag whose number
// `type` declares and whose wire type it accepts for that field (its own, or
// length-delimited for a packable one).  Such tags are what the parser reads
// into the field; all others it keeps as unknown fields.  `bytes` is an
// encoding that parsed.
bool holdsKnownField(const Descriptor* type, const std::string& bytes) {
  google::protobuf::io::CodedInputStream input(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                static_cast<int>(bytes.size()));
  for (uint32_t tag; (tag = input.ReadTag()) != 0;) {
    const FieldDescriptor* field = type->FindFieldByNumber(WireFormatLite::GetTagFieldNumber(tag));
    if (field != nullptr) {
      const auto wireType = WireFormatLite::GetTagWireType(tag);
      if (wireType == WireFormatLite::WireTypeForFieldType(
                          static_cast<WireFormatLite::FieldType>(field->type())) ||
          (field->is_packable() && wireType == WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) {
        return true;
      }
    }
    if (!WireFormatLite::SkipField(&input, tag)) return false;
  }
  return false;
}

// One value of a field of `owner`: element `index` of a repeated field, or
// the singular field for an index of -1.
struct FieldValue {
  const Message& owner;
  const FieldDescriptor* field;
  int index;

  int32_t int32() const {
    return one() ? r()->GetInt32(owner, field) : r()->GetRepeatedInt32(owner, field, index);
  }
  uint32_t uint32() const {
    return one() ? r()->GetUInt32(owner, field) : r()->GetRepeatedUInt32(owner, field, index);
  }
  int64_t int64() const {
    return one() ? r()->GetInt64(owner, field) : r()->GetRepeatedInt64(owner, field, index);
  }
  uint64_t uint64() const {
    return one() ? r()->GetUInt64(owner, field) : r()->GetRepeatedUInt64(owner, field, index);
  }
  float float32() const {
    return one() ? r()->GetFloat(owner, field) : r()->GetRepeatedFloat(owner, field, index);
  }
  double float64() const {
    return one() ? r()->GetDouble(owner, field) : r()->GetRepeatedDouble(owner, field, index);
  }
  bool boolean() const {
    return one() ? r()->GetBool(owner, field) : r()->GetRepeatedBool(owner, field, index);
  }
  int enumNumber() const {
    return one() ? r()->GetEnumValue(owner, field) : r()->GetRepeatedEnumValue(owner, field, index);
  }
  const std::string& string(std::string* scratch) const {
    return one() ? r()->GetStringReference(owner, field, scratch)
                 : r()->GetRepeatedStringReference(owner, field, index, scratch);
  }
  const Message& message() const {
    return one() ? r()->GetMessage(owner, field) : r()->GetRepeatedMessage(owner, field, index);
  }

 private:
  bool one() const { return index < 0; }
  const Reflection* r() const { return owner.GetReflection(); }
};

class Printer {
 public:
  explicit Printer(const Message& root)
      : pool_(root.GetDescriptor()->file()->pool()),
        factory_(root.GetReflection()->GetMessageFactory()) {}

  void reserve(size_t bytes) { out_.reserve(bytes); }
  std::string take() { return std::move(out_); }

  void printMessage(const Message& message, int depth) {
    checkDepth(message, depth);
    if (message.GetDescriptor()->full_name() == kAnyType) {
      printAny(message, depth);
      return;
    }
    out_ += '{';
    printFields(message, depth, true);
    out_ += '}';
  }

 private:
  static void checkDepth(const Message& message, int depth) {
    if (depth > kMaxDepth) {
      throw JsonPrintError("Message nesting exceeds " + std::to_string(kMaxDepth) +
                           " levels at type '" + message.GetDescriptor()->full_name() + "'");
    }
  }

  // The members of `message`'s object, without braces: fields in
  // declaration order, a set primitive member of a oneof last (where the
  // library's printer puts it).
  void printFields(const Message& message, int depth, bool first) {
    const Descriptor* type = message.GetDescriptor();
    const Reflection* reflection = message.GetReflection();
    const FieldDescriptor* oneofPrimitive = nullptr;
    for (int i = 0; i < type->field_count(); ++i) {
      const FieldDescriptor* field = type->field(i);
      const bool isMessage = field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
      if (!field->is_repeated()) {
        if (field->real_containing_oneof() != nullptr && !isMessage) {
          if (reflection->HasField(message, field)) oneofPrimitive = field;
          continue;
        }
        if (isMessage && !reflection->HasField(message, field)) continue;
      }
      printField(message, field, depth, &first);
    }
    if (oneofPrimitive != nullptr) printField(message, oneofPrimitive, depth, &first);
  }

  void printField(const Message& message, const FieldDescriptor* field, int depth, bool* first) {
    if (!*first) out_ += ',';
    *first = false;
    printKey(field->name());
    if (field->is_map()) {
      printMap(message, field, depth);
    } else if (field->is_repeated()) {
      out_ += '[';
      const int count = message.GetReflection()->FieldSize(message, field);
      for (int i = 0; i < count; ++i) {
        if (i != 0) out_ += ',';
        printValue(FieldValue{message, field, i}, depth);
      }
      out_ += ']';
    } else {
      printValue(FieldValue{message, field, -1}, depth);
    }
  }

  // A map as an object whose members are sorted by key.
  void printMap(const Message& message, const FieldDescriptor* field, int depth) {
    const Reflection* reflection = message.GetReflection();
    const FieldDescriptor* keyField = field->message_type()->map_key();
    const FieldDescriptor* valueField = field->message_type()->map_value();
    std::vector<const Message*> entries;
    const int count = reflection->FieldSize(message, field);
    entries.reserve(count);
    for (int i = 0; i < count; ++i)
      entries.push_back(&reflection->GetRepeatedMessage(message, field, i));
    std::sort(entries.begin(), entries.end(), [keyField](const Message* a, const Message* b) {
      return mapKeyLess(*a, *b, keyField);
    });
    out_ += '{';
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i != 0) out_ += ',';
      printMapKey(*entries[i], keyField);
      out_ += ':';
      printValue(FieldValue{*entries[i], valueField, -1}, depth);
    }
    out_ += '}';
  }

  static bool mapKeyLess(const Message& a, const Message& b, const FieldDescriptor* key) {
    const FieldValue x{a, key, -1};
    const FieldValue y{b, key, -1};
    switch (key->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string xScratch, yScratch;
        return x.string(&xScratch) < y.string(&yScratch);
      }
      case FieldDescriptor::CPPTYPE_INT32:
        return x.int32() < y.int32();
      case FieldDescriptor::CPPTYPE_INT64:
        return x.int64() < y.int64();
      case FieldDescriptor::CPPTYPE_UINT32:
        return x.uint32() < y.uint32();
      case FieldDescriptor::CPPTYPE_UINT64:
        return x.uint64() < y.uint64();
      case FieldDescriptor::CPPTYPE_BOOL:
        return x.boolean() < y.boolean();
      default:
        return false;  // no other key types exist
    }
  }

  // Keys are JSON strings whatever their type.
  void printMapKey(const Message& entry, const FieldDescriptor* key) {
    const bool quoted = key->cpp_type() == FieldDescriptor::CPPTYPE_STRING ||
                        key->cpp_type() == FieldDescriptor::CPPTYPE_INT64 ||
                        key->cpp_type() == FieldDescriptor::CPPTYPE_UINT64;
    if (!quoted) out_ += '"';
    printValue(FieldValue{entry, key, -1}, 0);
    if (!quoted) out_ += '"';
  }

  void printValue(const FieldValue& value, int depth) {
    switch (value.field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        appendInteger(value.int32());
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        appendInteger(value.uint32());
        break;
      case FieldDescriptor::CPPTYPE_INT64:  // 64-bit integers are strings
        out_ += '"';
        appendInteger(value.int64());
        out_ += '"';
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        out_ += '"';
        appendInteger(value.uint64());
        out_ += '"';
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        appendFloat(value.float32());
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        appendDouble(value.float64());
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        out_ += value.boolean() ? "true" : "false";
        break;
      case FieldDescriptor::CPPTYPE_ENUM: {
        const int number = value.enumNumber();
        const auto* known = value.field->enum_type()->FindValueByNumber(number);
        if (known == nullptr) {  // an open enum keeps numbers it does not know
          appendInteger(number);
        } else {
          out_ += '"';
          out_ += known->name();
          out_ += '"';
        }
        break;
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string scratch;
        const std::string& text = value.string(&scratch);
        out_ += '"';
        if (value.field->type() == FieldDescriptor::TYPE_BYTES) {
          appendBase64(text);
        } else {
          appendEscaped(text);
        }
        out_ += '"';
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        printMessage(value.message(), depth + 1);
        break;
    }
  }

  // google.protobuf.Any: "@type" and the payload's members (an Any payload
  // as a "value" member).  As in the library's printer, a payload whose
  // encoding holds no field of its type, only unknown fields, adds no
  // members, not even its defaults.  A payload is parsed whenever present,
  // so that one that does not parse is refused.
  void printAny(const Message& any, int depth) {
    const Descriptor* type = any.GetDescriptor();
    const Reflection* reflection = any.GetReflection();
    const std::string typeUrl = reflection->GetString(any, type->FindFieldByNumber(1));
    const std::string value = reflection->GetString(any, type->FindFieldByNumber(2));
    if (typeUrl.empty()) {
      if (!value.empty()) throw JsonPrintError("Invalid Any, the type_url is missing.");
      out_ += "{}";
      return;
    }
    out_ += "{\"@type\":\"";
    appendEscaped(typeUrl);
    out_ += '"';
    if (!value.empty()) printPayload(*parsePayload(typeUrl, value), value, depth);
    out_ += '}';
  }

  // The members that follow "@type" for the payload parsed from `encoding`.
  void printPayload(const Message& payload, const std::string& encoding, int depth) {
    if (payload.GetDescriptor()->full_name() == kAnyType) {
      out_ += ",\"value\":";
      printMessage(payload, depth + 1);
    } else if (holdsKnownField(payload.GetDescriptor(), encoding)) {
      checkDepth(payload, depth + 1);
      printFields(payload, depth + 1, false);
    }
  }

  std::unique_ptr<Message> parsePayload(const std::string& typeUrl, const std::string& value) {
    if (typeUrl.compare(0, sizeof kTypeUrlPrefix - 1, kTypeUrlPrefix) != 0) {
      throw JsonPrintError(
          "Invalid type URL, type URLs must be of the form 'type.googleapis.com/<typename>', "
          "got: " +
          typeUrl);
    }
    const std::string typeName = typeUrl.substr(sizeof kTypeUrlPrefix - 1);
    const Descriptor* type = pool_->FindMessageTypeByName(typeName);
    const Message* prototype = type != nullptr ? factory_->GetPrototype(type) : nullptr;
    if (prototype == nullptr) throw JsonPrintError("Invalid type URL, unknown type: " + typeName);
    std::unique_ptr<Message> payload(prototype->New());
    if (!payload->ParseFromString(value)) {
      throw JsonPrintError("Invalid Any, the value is not a valid " + typeName);
    }
    return payload;
  }

  void printKey(const std::string& name) {  // schema names need no escaping
    out_ += '"';
    out_ += name;
    out_ += "\":";
  }

  template <class Integer>
  void appendInteger(Integer value) {
    char digits[24];
    out_.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  }

  // Finite values as the shortest of 6 or 9 significant digits that reads
  // back exactly, the others as the strings JSON uses for them.
  void appendFloat(float value) {
    if (!std::isfinite(value)) {
      appendNonFinite(value);
      return;
    }
    char buffer[google::protobuf::kFloatToBufferSize];
    out_ += google::protobuf::FloatToBuffer(value, buffer);
  }

  void appendDouble(double value) {  // 15 or 17 significant digits
    if (!std::isfinite(value)) {
      appendNonFinite(value);
      return;
    }
    char buffer[google::protobuf::kDoubleToBufferSize];
    out_ += google::protobuf::DoubleToBuffer(value, buffer);
  }

  void appendNonFinite(double value) {
    out_ += std::isnan(value) ? "\"NaN\"" : value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  }

  void appendBase64(const std::string& bytes) {
    const size_t at = out_.size();
    const int length = google::protobuf::CalculateBase64EscapedLen(static_cast<int>(bytes.size()));
    out_.resize(at + length);
    google::protobuf::Base64Escape(reinterpret_cast<const unsigned char*>(bytes.data()),
                                   static_cast<int>(bytes.size()), &out_[at], length);
  }

  // UTF-8 text as JSON string content.  Bytes that are not UTF-8 (only
  // possible in messages built in memory) are copied as they are.
  void appendEscaped(const std::string& text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    size_t copied = 0;  // bytes before this index are written
    for (size_t i = 0; i < size;) {
      const unsigned char byte = bytes[i];
      if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\' && byte != '<' &&
          byte != '>') {
        ++i;
        continue;
      }
      uint32_t codePoint = byte;
      int length = 1;
      if (byte >= 0x80) {
        length = decodeUtf8(bytes + i, size - i, &codePoint);
        if (length == 0 || !isEscapedCodePoint(codePoint)) {
          i += std::max(length, 1);
          continue;
        }
      }
      out_.append(text, copied, i - copied);
      if (const char* escape = byte < 0x80 ? asciiEscape(byte) : nullptr) {
        out_ += escape;
      } else if (codePoint >= 0x10000) {  // as a UTF-16 surrogate pair
        appendUnicodeEscape(0xd800 + ((codePoint - 0x10000) >> 10));
        appendUnicodeEscape(0xdc00 + ((codePoint - 0x10000) & 0x3ff));
      } else {
        appendUnicodeEscape(codePoint);
      }
      i += length;
      copied = i;
    }
    out_.append(text, copied, size - copied);
  }

  void appendUnicodeEscape(uint32_t unit) {
    static const char kHex[] = "0123456789abcdef";
    const char escape[] = {'\\',
                           'u',
                           kHex[(unit >> 12) & 15],
                           kHex[(unit >> 8) & 15],
                           kHex[(unit >> 4) & 15],
                           kHex[unit & 15]};
    out_.append(escape, sizeof escape);
  }

  const google::protobuf::DescriptorPool* pool_;
  google::protobuf::MessageFactory* factory_;
  std::string out_;
};

}  // namespace

std::string printJson(const Message& message) {
  Printer printer(message);
  // Room for the usual text, so the output is seldom copied while it grows;
  // pages never written cost no memory.
  printer.reserve(2 * message.ByteSizeLong() + 64);
  printer.printMessage(message, 0);
  return printer.take();
}

}  // namespace graphport
