// The "checkpoint" command, which the dispatch of QexFunction calls.  Its
// implementation lives apart from the dispatch so it can be replaced without
// touching it.
#ifndef GRAPHPORT_CHECKPOINT_COMMAND_H_
#define GRAPHPORT_CHECKPOINT_COMMAND_H_

#include <string>

#include "velmar/module/qex_function.h"

namespace graphport {

// Reads the variable that inputs[2] names from the checkpoint whose index
// file is `indexPath` and stores its values in outputs[0] and its rank in
// outputs[1].  Throws on every failure; the adapter reports it.
void runCheckpointCommand(velmar::qex::ArgumentList outputs, velmar::qex::ArgumentList inputs,
                          const std::string& indexPath);

}  // namespace graphport

#endif  // GRAPHPORT_CHECKPOINT_COMMAND_H_
