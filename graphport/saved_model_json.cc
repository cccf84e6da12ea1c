#include "graphport/saved_model_json.h"

#include <fstream>
#include <stdexcept>

#include <google/protobuf/util/json_util.h>

#include "graphport/message_ids.h"
#include "tensorflow/core/protobuf/saved_model.pb.h"

namespace graphport {
namespace {

using vorn_cnn_kerasimporter::keras_importer::SavedModelInvalid;

google::protobuf::util::JsonPrintOptions printOptions() {
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = false;
  options.always_print_primitive_fields = true;
  options.always_print_enums_as_ints = false;
  options.preserve_proto_field_names = true;
  return options;
}

}  // namespace

std::string savedModelJson(const std::string& path) {
  tensorflow::SavedModel model;
  {
    std::ifstream file(path, std::ios::in | std::ios::binary);
    // A stream that failed to open makes the parse fail too.
    if (!model.ParseFromIstream(&file)) qaErrMsgId(SavedModelInvalid());
  }
  std::string json;
  const auto status = google::protobuf::util::MessageToJsonString(model, &json, printOptions());
  if (!status.ok()) {
    // The printer leaves empty or partial text behind; never hand that out.
    throw std::runtime_error("The SavedModel cannot be written as JSON: " +
                             std::string(status.message()));
  }
  return json;
}

}  // namespace graphport
