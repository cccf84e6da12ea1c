/*
 * Builds two descriptor pools from the descriptor set compiled into the library and hands out new
 * dynamic messages from either. One pool has the schema as declared; the other has every string
 * field outside map entries turned into bytes. Each pool is built on first use and kept for the
 * life of the process.
 */
#include "tfinspect/schema.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>

#include <mutex>
#include <stdexcept>

// The serialised FileDescriptorSet of the schema, generated at build time.
extern const unsigned char tfinspect_schema_descriptors[];
extern const std::size_t tfinspect_schema_descriptors_size;

namespace tfinspect {
namespace {

using google::protobuf::FieldDescriptor;

// A pool and the factory of its prototypes.  DynamicMessageFactory is not
// thread-safe, so prototypes are fetched under a lock.
class Schema {
 public:
  static Schema& instance(Strings strings) {
    // Never destroyed: messages may outlive statics.
    static Schema* utf8 = new Schema(Strings::kUtf8);
    static Schema* anyBytes = new Schema(Strings::kAnyBytes);
    return strings == Strings::kUtf8 ? *utf8 : *anyBytes;
  }

  const Message& prototype(const std::string& typeName) {
    const auto* descriptor = pool_.FindMessageTypeByName(typeName);
    if (descriptor == nullptr) throw std::logic_error("No message type " + typeName);
    const std::lock_guard<std::mutex> lock(mutex_);
    return *factory_.GetPrototype(descriptor);
  }

 private:
  explicit Schema(Strings strings) {
    google::protobuf::FileDescriptorSet files;
    if (!files.ParseFromArray(tfinspect_schema_descriptors,
                              static_cast<int>(tfinspect_schema_descriptors_size))) {
      throw std::logic_error("The built-in schema does not parse");
    }
    // The rewrite is done on the descriptor protos before any file is built, so the pool never
    // sees those fields as strings.
    if (strings == Strings::kAnyBytes) {
      for (auto& file : *files.mutable_file()) {
        for (auto& message : *file.mutable_message_type()) bytesForStrings(message);
      }
    }
    for (const auto& file : files.file()) {
      // BuildFile needs each file's imports to be built first, so the set must list every file
      // after its dependencies.
      if (pool_.BuildFile(file) == nullptr) {
        throw std::logic_error("Cannot build schema file " + file.name());
      }
    }
  }

  // Map keys cannot be bytes, so map entries keep theirs.
  static void bytesForStrings(google::protobuf::DescriptorProto& message) {
    if (message.options().map_entry()) return;
    for (auto& field : *message.mutable_field()) {
      if (field.type() == google::protobuf::FieldDescriptorProto::TYPE_STRING) {
        field.set_type(google::protobuf::FieldDescriptorProto::TYPE_BYTES);
      }
    }
    for (auto& nested : *message.mutable_nested_type()) bytesForStrings(nested);
  }

  google::protobuf::DescriptorPool pool_;
  std::mutex mutex_;
  // Declared after pool_, so the pool exists before the factory takes its address.
  google::protobuf::DynamicMessageFactory factory_{&pool_};
};

}  // namespace

std::unique_ptr<Message> newMessage(const std::string& typeName, Strings strings) {
  return std::unique_ptr<Message>(Schema::instance(strings).prototype(typeName).New());
}

std::unique_ptr<Message> parseMessage(const std::string& typeName, std::string_view bytes,
                                      Strings strings) {
  // ParseFromArray takes an int size, so inputs above INT32_MAX bytes return null instead of being
  // cut short by the cast.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
  auto message = newMessage(typeName, strings);
  if (!message->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return nullptr;
  return message;
}

}  // namespace tfinspect
