/*
 * Builds OutputError's message from the path, the action and the strerror text; reason() derives
 * that text again from the stored errno.
 */
#include "outputs/output_error.h"

#include <cstring>

namespace velmar::outputs {

OutputError::OutputError(const std::string& path, const std::string& action, int errorNumber)
    : std::runtime_error(path + ": cannot " + action + ": " + std::strerror(errorNumber)),
      path_(path),
      action_(action),
      errorNumber_(errorNumber) {}

std::string OutputError::reason() const { return std::strerror(errorNumber_); }

}  // namespace velmar::outputs
