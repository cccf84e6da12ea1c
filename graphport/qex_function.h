// QexFunction: graphport's function object.  The host creates one through
// the object entry and calls it once per call, on the host's thread; it holds
// no data of its own, so calls share nothing.
#ifndef GRAPHPORT_QEX_FUNCTION_H_
#define GRAPHPORT_QEX_FUNCTION_H_

#include "velmar/module/qex_function.h"

namespace graphport {

class QexFunction : public velmar::qex::Function {
 public:
  // inputs[0] is the command, inputs[1] a path (both character arrays):
  // "saved_model" stores the file's JSON text in outputs[0]; "checkpoint"
  // reads a variable (see runCheckpointCommand); any other command returns
  // without results or error.
  void operator()(velmar::qex::ArgumentList outputs, velmar::qex::ArgumentList inputs) override;
};

}  // namespace graphport

#endif  // GRAPHPORT_QEX_FUNCTION_H_
