/*
 * Dispatches one host call on its command text to the SavedModel or checkpoint code.
 */
#include "graphport/qex_function.h"

#include <string>

#include "graphport/checkpoint_command.h"
#include "graphport/saved_model_json.h"
#include "velmar/module/array.h"

namespace graphport {

void QexFunction::operator()(velmar::qex::ArgumentList outputs, velmar::qex::ArgumentList inputs) {
  // Both class checks come before either text is read.
  const velmar::data::CharArray commandChars = inputs[0];
  const velmar::data::CharArray pathChars = inputs[1];
  // Non-ASCII text throws here, before the command is compared.
  const std::string command = commandChars.toAscii();
  const std::string path = pathChars.toAscii();

  if (command == "saved_model") {
    velmar::data::ArrayFactory factory;
    outputs[0] = factory.createCharArray(savedModelJson(path));
  } else if (command == "checkpoint") {
    // Gets the whole input list, since the checkpoint command reads arguments past the path.
    runCheckpointCommand(outputs, inputs, path);
  }
}

}  // namespace graphport
