// Stand-in for the "checkpoint" command while the checkpoint reader is not
// part of the build: every call fails with a clear text.
#include <stdexcept>

#include "graphport/checkpoint_command.h"

namespace graphport {

void runCheckpointCommand(velmar::qex::ArgumentList /*outputs*/,
                          velmar::qex::ArgumentList /*inputs*/, const std::string& /*indexPath*/) {
  throw std::runtime_error("The \"checkpoint\" command is not built yet");
}

}  // namespace graphport
