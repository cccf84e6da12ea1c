// The TensorFlow schema as dynamic messages in a descriptor pool of
// tfinspect's own, built once from a descriptor set compiled into the
// library.  The generated classes are not used: a process that loads
// graphport.so already has them registered in protobuf's generated pool,
// and a second registration aborts.
//
// The pool and factory live for the process; newMessage may be called from
// any thread.  The accessors read fields by name; a name the schema lacks is
// a programming error (std::logic_error).
#ifndef TFINSPECT_SCHEMA_H_
#define TFINSPECT_SCHEMA_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

namespace tfinspect {

using google::protobuf::Message;

// Which pool a message comes from.  Checkpoint messages (index entries, the
// object graph) take any bytes in their string fields, as names in files
// may hold any: that pool declares them as bytes fields, which protobuf
// does not check for UTF-8.  SavedModel messages keep the schema as it is,
// so that they print as JSON strings.
enum class Strings { kUtf8, kAnyBytes };

// A new empty message of a type such as "tensorflow.BundleEntryProto".
std::unique_ptr<Message> newMessage(const std::string& typeName, Strings strings);

// `bytes` parsed into a new message of `typeName`; null when they do not parse.
std::unique_ptr<Message> parseMessage(const std::string& typeName, std::string_view bytes,
                                      Strings strings);

// Field access by name.  Integers and enums come as int64.
int64_t intField(const Message& message, const char* field);
bool hasField(const Message& message, const char* field);
std::string stringField(const Message& message, const char* field);
const Message& messageField(const Message& message, const char* field);
int repeatedSize(const Message& message, const char* field);
const Message& repeatedMessage(const Message& message, const char* field, int index);
std::string repeatedString(const Message& message, const char* field, int index);

}  // namespace tfinspect

#endif  // TFINSPECT_SCHEMA_H_
