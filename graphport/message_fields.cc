/*
 * Every accessor finds the field through fieldOf on the message's own descriptor and then reads it
 * with the message's reflection, so a bad name fails with std::logic_error before reflection is
 * touched. The repeated accessors take the index straight to reflection without a range check of
 * their own. messageFields builds on messageField, repeatedSize and repeatedMessage, so a name is
 * looked up once for the kind check and again on every later call.
 */
#include "graphport/message_fields.h"

#include <stdexcept>

namespace graphport {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

const FieldDescriptor& fieldOf(const Message& message, const char* field) {
  const FieldDescriptor* descriptor = message.GetDescriptor()->FindFieldByName(field);
  if (descriptor == nullptr) {
    // The text carries the full type name, for example "tensorflow.SavedModel has no field foo".
    throw std::logic_error(message.GetTypeName() + " has no field " + field);
  }
  return *descriptor;
}

int64_t intField(const Message& message, const char* field) {
  const FieldDescriptor& descriptor = fieldOf(message, field);
  const auto* reflection = message.GetReflection();
  switch (descriptor.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return reflection->GetInt32(message, &descriptor);
    case FieldDescriptor::CPPTYPE_INT64:
      return reflection->GetInt64(message, &descriptor);
    case FieldDescriptor::CPPTYPE_UINT32:
      // A uint32 always fits in int64; uint64 has no case here, so it reaches the default and
      // throws, since its upper half would not fit.
      return reflection->GetUInt32(message, &descriptor);
    case FieldDescriptor::CPPTYPE_BOOL:
      return reflection->GetBool(message, &descriptor);
    case FieldDescriptor::CPPTYPE_ENUM:
      // The enum's number, not its name.
      return reflection->GetEnumValue(message, &descriptor);
    default:
      // Floats, doubles, strings, messages and uint64 fields all end here.
      throw std::logic_error(std::string(field) + " is not an integer field");
  }
}

bool hasField(const Message& message, const char* field) {
  return message.GetReflection()->HasField(message, &fieldOf(message, field));
}

std::string stringField(const Message& message, const char* field) {
  return message.GetReflection()->GetString(message, &fieldOf(message, field));
}

const Message& messageField(const Message& message, const char* field) {
  return message.GetReflection()->GetMessage(message, &fieldOf(message, field));
}

int repeatedSize(const Message& message, const char* field) {
  return message.GetReflection()->FieldSize(message, &fieldOf(message, field));
}

const Message& repeatedMessage(const Message& message, const char* field, int index) {
  return message.GetReflection()->GetRepeatedMessage(message, &fieldOf(message, field), index);
}

std::string repeatedString(const Message& message, const char* field, int index) {
  return message.GetReflection()->GetRepeatedString(message, &fieldOf(message, field), index);
}

std::vector<const Message*> messageFields(const Message& message, const char* field) {
  const FieldDescriptor& descriptor = fieldOf(message, field);
  // A singular field always gives one element, even when unset, which is then the field's default
  // instance.
  if (!descriptor.is_repeated()) return {&messageField(message, field)};
  std::vector<const Message*> messages;
  for (int i = 0; i < repeatedSize(message, field); ++i) {
    messages.push_back(&repeatedMessage(message, field, i));
  }
  return messages;
}

}  // namespace graphport
