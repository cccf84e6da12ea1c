// The error every tfinspect operation raises: a stable identifier (for
// scripts and tests) and a message naming the file or variable at fault.
#ifndef TFINSPECT_ERROR_H_
#define TFINSPECT_ERROR_H_

#include <stdexcept>
#include <string>

namespace velmar::outputs {
class OutputError;
}

namespace tfinspect {

// Identifiers, printed as "velmar_tf:<name>".
enum class ErrorId {
  kUsage,            // bad command-line arguments
  kNotFound,         // no checkpoint or SavedModel at the path given
  kBadCheckpoint,    // the index, an entry, the object graph or shard bytes are malformed
  kBadPartition,     // slices of a partitioned variable overlap, leave gaps or disagree
  kNoSuchVariable,   // no variable has the path or key asked for
  kUnsupportedType,  // strings and other types without a numpy counterpart
  kBadSavedModel,    // saved_model.pb does not parse or cannot be printed
  kWriteFailed,      // an output file could not be written
};

const char* errorName(ErrorId id);

class Error : public std::runtime_error {
 public:
  Error(ErrorId id, const std::string& message) : std::runtime_error(message), id_(id) {}
  ErrorId id() const { return id_; }
  // "velmar_tf:<name>"
  std::string identifier() const { return std::string("velmar_tf:") + errorName(id_); }

 private:
  ErrorId id_;
};

// The kWriteFailed error for an output file that could not be written:
// "Cannot ACTION PATH: REASON".
Error outputFailure(const velmar::outputs::OutputError& error);

}  // namespace tfinspect

#endif  // TFINSPECT_ERROR_H_
