#include "pending_error.h"

#include "velmar/qa.h"

namespace velmar::host {
namespace {
thread_local std::optional<ReportedError> reported;
}  // namespace

std::optional<ReportedError> takeReportedError() {
  if (!reported) return std::nullopt;  // the usual case, without a swap
  std::optional<ReportedError> error;
  error.swap(reported);
  return error;
}

}  // namespace velmar::host

extern "C" void qaReportError(const char* identifier, const char* message) {
  // The first report of a call wins; later ones come from the unwinding.
  if (velmar::host::reported) return;
  velmar::host::reported = velmar::host::ReportedError{identifier != nullptr ? identifier : "",
                                                       message != nullptr ? message : ""};
}
