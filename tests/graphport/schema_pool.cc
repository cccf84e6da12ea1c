/*
 * Builds a private descriptor pool from a serialised FileDescriptorSet and makes dynamic messages
 * of its types, either empty or parsed from text format. Types are looked up by full name. The
 * constructor and both methods throw std::runtime_error on any failure.
 */
#include "schema_pool.h"

#include <fstream>
#include <stdexcept>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>

namespace graphport::testing {

SchemaPool::SchemaPool(const std::string& descriptorSetPath) {
  google::protobuf::FileDescriptorSet files;
  std::ifstream input(descriptorSetPath, std::ios::binary);
  if (!files.ParseFromIstream(&input)) {
    throw std::runtime_error("cannot read the descriptor set " + descriptorSetPath);
  }
  // protoc writes imports before the files that use them.
  for (const auto& file : files.file()) {
    // BuildFile returns null when a dependency is not yet in the pool, so the order of files in
    // the set matters.
    if (pool_.BuildFile(file) == nullptr) {
      throw std::runtime_error("cannot build the schema file " + file.name());
    }
  }
}

std::unique_ptr<google::protobuf::Message> SchemaPool::newMessage(const std::string& typeName) {
  const google::protobuf::Descriptor* type = pool_.FindMessageTypeByName(typeName);
  if (type == nullptr) throw std::runtime_error("no message type " + typeName);
  // The prototype belongs to factory_, so a returned message must not outlive this SchemaPool.
  return std::unique_ptr<google::protobuf::Message>(factory_.GetPrototype(type)->New());
}

std::unique_ptr<google::protobuf::Message> SchemaPool::fromText(const std::string& typeName,
                                                                const std::string& text) {
  auto message = newMessage(typeName);
  if (!google::protobuf::TextFormat::ParseFromString(text, message.get())) {
    throw std::runtime_error("text does not parse as " + typeName + ":\n" + text);
  }
  return message;
}

}  // namespace graphport::testing
