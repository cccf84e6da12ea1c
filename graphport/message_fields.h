// Reading and finding the fields of a protobuf message by name, through
// reflection, for code that works on dynamic messages of a descriptor pool
// of its own (tfinspect, the test checkpoint writer) rather than on the
// generated classes.  A name the message's type lacks, or a field of
// another kind than asked for, is a programming error: std::logic_error.
// Plain functions; any thread.
#ifndef GRAPHPORT_MESSAGE_FIELDS_H_
#define GRAPHPORT_MESSAGE_FIELDS_H_

#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

namespace graphport {

const google::protobuf::FieldDescriptor& fieldOf(const google::protobuf::Message& message,
                                                 const char* field);

// Integers (unsigned ones of up to 32 bits too), bools and enums as int64.
int64_t intField(const google::protobuf::Message& message, const char* field);
bool hasField(const google::protobuf::Message& message, const char* field);
std::string stringField(const google::protobuf::Message& message, const char* field);
const google::protobuf::Message& messageField(const google::protobuf::Message& message,
                                              const char* field);
int repeatedSize(const google::protobuf::Message& message, const char* field);
const google::protobuf::Message& repeatedMessage(const google::protobuf::Message& message,
                                                 const char* field, int index);
std::string repeatedString(const google::protobuf::Message& message, const char* field,
                           int index);
// The messages of a singular (one) or repeated message field.
std::vector<const google::protobuf::Message*> messageFields(
    const google::protobuf::Message& message, const char* field);

}  // namespace graphport

#endif  // GRAPHPORT_MESSAGE_FIELDS_H_
