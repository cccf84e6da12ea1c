#include "graphport/saved_model_json.h"

#include <fstream>
#include <memory>
#include <stdexcept>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver_util.h>

#include "graphport/message_ids.h"
#include "tensorflow/core/protobuf/saved_model.pb.h"

namespace graphport {
namespace {

using vorn_cnn_kerasimporter::keras_importer::SavedModelInvalid;

constexpr char kTypeUrlPrefix[] = "type.googleapis.com";

google::protobuf::util::JsonPrintOptions printOptions() {
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = false;
  options.always_print_primitive_fields = true;
  options.always_print_enums_as_ints = false;
  options.preserve_proto_field_names = true;
  return options;
}

// The message's encoding with map entries sorted by key.  The plain
// encoding lists them in the order of a hash table with a per-process seed,
// and the printer writes them as it finds them.
std::string deterministicEncoding(const google::protobuf::Message& message) {
  std::string bytes;
  google::protobuf::io::StringOutputStream output(&bytes);
  google::protobuf::io::CodedOutputStream coded(&output);
  coded.SetSerializationDeterministic(true);
  message.SerializeWithCachedSizes(&coded);
  return bytes;
}

}  // namespace

std::string savedModelJson(const std::string& path) {
  std::string encoding;
  {
    tensorflow::SavedModel model;
    std::ifstream file(path, std::ios::in | std::ios::binary);
    // A stream that failed to open makes the parse fail too.
    if (!model.ParseFromIstream(&file)) qaErrMsgId(SavedModelInvalid());
    model.ByteSizeLong();  // caches the sizes the encoder needs
    encoding = deterministicEncoding(model);
  }

  // What MessageToJsonString does, over the sorted encoding; the message is
  // gone by now, which lowers the peak memory.
  const std::unique_ptr<google::protobuf::util::TypeResolver> resolver(
      google::protobuf::util::NewTypeResolverForDescriptorPool(
          kTypeUrlPrefix, google::protobuf::DescriptorPool::generated_pool()));
  std::string json;
  const auto status = google::protobuf::util::BinaryToJsonString(
      resolver.get(), std::string(kTypeUrlPrefix) + "/tensorflow.SavedModel", encoding, &json,
      printOptions());
  if (!status.ok()) {
    // The printer leaves empty or partial text behind; never hand that out.
    throw std::runtime_error("The SavedModel cannot be written as JSON: " +
                             std::string(status.message()));
  }
  return json;
}

}  // namespace graphport
