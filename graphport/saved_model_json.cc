#include "graphport/saved_model_json.h"

#include <fstream>
#include <stdexcept>

#include <google/protobuf/arena.h>

#include "graphport/json_printer.h"
#include "graphport/message_ids.h"
#include "tensorflow/core/protobuf/saved_model.pb.h"

namespace graphport {

std::string savedModelJson(const std::string& path) {
  // A model holds millions of small objects: one arena makes allocating and
  // releasing them cheap.
  google::protobuf::Arena arena;
  auto& model = *google::protobuf::Arena::CreateMessage<tensorflow::SavedModel>(&arena);
  {
    std::ifstream file(path, std::ios::in | std::ios::binary);
    // A stream that failed to open makes the parse fail too.
    if (!model.ParseFromIstream(&file)) {
      qaErrMsgId(vorn_cnn_kerasimporter::keras_importer::SavedModelInvalid());
    }
  }
  try {
    return printJson(model);
  } catch (const JsonPrintError& error) {
    // Never hand out partial text as success.
    throw std::runtime_error(std::string("The SavedModel cannot be written as JSON: ") +
                             error.what());
  }
}

}  // namespace graphport
