// The one error of the outputs library: the path the user named, what could
// not be done to it ("create", "write", ...) and the system's reason.  Each
// front turns it into its own error identifier.
#ifndef VELMAR_OUTPUTS_OUTPUT_ERROR_H_
#define VELMAR_OUTPUTS_OUTPUT_ERROR_H_

#include <stdexcept>
#include <string>

namespace velmar::outputs {

class OutputError : public std::runtime_error {
 public:
  // `action` completes "cannot ..." ("write", "seek in"); `errorNumber` is
  // the errno of the failed call.  what() is "PATH: cannot ACTION: REASON".
  OutputError(const std::string& path, const std::string& action, int errorNumber);

  const std::string& path() const { return path_; }
  const std::string& action() const { return action_; }
  // The system's words for errorNumber().
  std::string reason() const;
  int errorNumber() const { return errorNumber_; }

 private:
  std::string path_;
  std::string action_;
  int errorNumber_;
};

}  // namespace velmar::outputs

#endif  // VELMAR_OUTPUTS_OUTPUT_ERROR_H_
