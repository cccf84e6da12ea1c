/*
 * Turns ErrorId values into the names used in identifiers, and wraps output-writing failures as
 * kWriteFailed errors.
 */
#include "tfinspect/error.h"

#include "outputs/output_error.h"

namespace tfinspect {

const char* errorName(ErrorId id) {
  switch (id) {
    case ErrorId::kUsage: return "Usage";
    case ErrorId::kNotFound: return "NotFound";
    case ErrorId::kBadCheckpoint: return "BadCheckpoint";
    case ErrorId::kBadPartition: return "BadPartition";
    case ErrorId::kNoSuchVariable: return "NoSuchVariable";
    case ErrorId::kUnsupportedType: return "UnsupportedType";
    case ErrorId::kBadSavedModel: return "BadSavedModel";
    case ErrorId::kWriteFailed: return "WriteFailed";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer.
  return "Unknown";
}

Error outputFailure(const velmar::outputs::OutputError& error) {
  return Error(ErrorId::kWriteFailed,
               "Cannot " + error.action() + " " + error.path() + ": " + error.reason());
}

}  // namespace tfinspect
