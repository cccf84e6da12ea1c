// The TensorFlow schema as dynamic messages in a descriptor pool of
// tfinspect's own, built once from a descriptor set compiled into the
// library.  The generated classes are not used: a process that loads
// graphport.so already has them registered in protobuf's generated pool,
// and a second registration aborts.
//
// The pool and factory live for the process; newMessage may be called from
// any thread.  Fields are read by name (graphport/message_fields.h).
#ifndef TFINSPECT_SCHEMA_H_
#define TFINSPECT_SCHEMA_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "graphport/message_fields.h"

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

// Field access by name.
using graphport::hasField;
using graphport::intField;
using graphport::messageField;
using graphport::repeatedMessage;
using graphport::repeatedSize;
using graphport::repeatedString;
using graphport::stringField;

}  // namespace tfinspect

#endif  // TFINSPECT_SCHEMA_H_
