// An owning pointer to a host array: destroys the array unless released,
// for example into an output slot, which hands it to the host.  Used by
// modules for results they hold until the call succeeds, and by host-side
// code for arrays it creates.
#ifndef VELMAR_ARRAY_PTR_H_
#define VELMAR_ARRAY_PTR_H_

#include <memory>

#include "velmar/qa.h"

namespace velmar {

struct ArrayDeleter {
  void operator()(qaArray* array) const { qaDestroyArray(array); }
};
using ArrayPtr = std::unique_ptr<qaArray, ArrayDeleter>;

}  // namespace velmar

#endif  // VELMAR_ARRAY_PTR_H_
