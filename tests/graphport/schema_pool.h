// Test support: TensorFlow messages built from the schema at run time.
//
// A process that loads graphport.so must not also link the generated
// classes (both would register the same files in protobuf's generated pool,
// which aborts).  SchemaPool reads the schema's descriptor set into a
// descriptor pool of its own and makes dynamic messages from it, so tests can
// write and read TensorFlow messages while the module is loaded.  Not
// thread-safe.
#ifndef TESTS_GRAPHPORT_SCHEMA_POOL_H_
#define TESTS_GRAPHPORT_SCHEMA_POOL_H_

#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

namespace graphport::testing {

class SchemaPool {
 public:
  // Reads the serialised FileDescriptorSet at `descriptorSetPath` (the
  // build's GRAPHPORT_SCHEMA_DESCRIPTORS); throws std::runtime_error when it
  // cannot be read or built.
  explicit SchemaPool(const std::string& descriptorSetPath);

  // An empty message of the schema type `typeName` ("tensorflow.SavedModel").
  std::unique_ptr<google::protobuf::Message> newMessage(const std::string& typeName);

  // A message of `typeName` read from protobuf text format; throws
  // std::runtime_error when the text does not parse.
  std::unique_ptr<google::protobuf::Message> fromText(const std::string& typeName,
                                                      const std::string& text);

 private:
  google::protobuf::DescriptorPool pool_;
  google::protobuf::DynamicMessageFactory factory_{&pool_};
};

}  // namespace graphport::testing

#endif  // TESTS_GRAPHPORT_SCHEMA_POOL_H_
