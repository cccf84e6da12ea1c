// The error a classic entry reported during the current call on this
// thread; the loader takes it after the entry returns.
#ifndef VELMAR_HOST_PENDING_ERROR_H_
#define VELMAR_HOST_PENDING_ERROR_H_

#include <optional>
#include <string>

namespace velmar::host {

struct ReportedError {
  std::string identifier;
  std::string message;
};

// Returns and clears the error reported on this thread, if any.
std::optional<ReportedError> takeReportedError();

}  // namespace velmar::host

#endif  // VELMAR_HOST_PENDING_ERROR_H_
