// One call of a loaded module from Python: converts the arguments, calls
// the module with the GIL released, turns its error into velmar.ModuleError
// and its results into Python values.  Call with the GIL held; calls from
// different Python threads overlap while the modules run.
#ifndef VELMAR_PYTHON_MODULE_CALL_H_
#define VELMAR_PYTHON_MODULE_CALL_H_

#include <pybind11/pybind11.h>

#include "velmar/module_loader.h"

namespace velmar::python {

// Calls `module` on `arguments` asking for `nargout` results.  `names`,
// when not None, names each argument in conversion errors (else "argument
// k").  Returns None or the one result for nargout 0 or 1, else a tuple.
// A Ctrl-C that arrived during the call raises KeyboardInterrupt once the
// module returns.
pybind11::object callModule(host::Module& module, const pybind11::tuple& arguments, int nargout,
                            const pybind11::object& names);

// Raises velmar.ModuleError for `error` (a Python exception in flight).
[[noreturn]] void raiseModuleError(const host::HostError& error);

}  // namespace velmar::python

#endif  // VELMAR_PYTHON_MODULE_CALL_H_
