// Error reporting for classic entries.  The body of an entry throws
// velmar::ModuleError (velmar/module/exceptions.h) or any exception;
// runClassicEntry catches it inside the module and reports it to the host,
// so no exception crosses the entry.
#ifndef VELMAR_MODULE_CLASSIC_ENTRY_H_
#define VELMAR_MODULE_CLASSIC_ENTRY_H_

#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "velmar/module/exceptions.h"
#include "velmar/qa.h"

namespace velmar {

// Runs `body`; an exception becomes a host error reported for this call.
// `module` names the module in the identifiers of unexpected failures.
template <class Body>
void runClassicEntry(const char* module, Body&& body) noexcept {
  try {
    body();
  } catch (const ModuleError& e) {
    qaReportError(e.identifier().c_str(), e.what());
  } catch (const std::bad_alloc&) {
    qaReportError((std::string(module) + ":outOfMemory").c_str(), "Out of memory.");
  } catch (const std::exception& e) {
    qaReportError((std::string(module) + ":internal").c_str(), e.what());
  } catch (...) {
    qaReportError((std::string(module) + ":internal").c_str(), "Unknown exception thrown.");
  }
}

}  // namespace velmar

#endif  // VELMAR_MODULE_CLASSIC_ENTRY_H_
