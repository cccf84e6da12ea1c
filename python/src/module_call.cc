/*
 * Converts Python arguments to host arrays, runs the module with the GIL released, and turns its
 * results and errors back into Python values. callModule goes through callForArrays, which hands
 * the converted pointers to callHost; callHost runs the module under runReleased, whose errors are
 * raised only after the GIL is back. One GilHandOver flag is shared by every calling thread.
 */
#include "module_call.h"

#include <chrono>
#include <string>
#include <vector>

#include "array_conversion.h"
#include "module_registry.h"

namespace py = pybind11;

namespace velmar::python {

std::atomic<bool> GilHandOver::held_{false};

void GilHandOver::awaitRelease() {
  // A few times the few microseconds a caller holds the GIL between calls.
  constexpr auto kSpin = std::chrono::microseconds(20);
  // exchange returns the old value, so only the thread that turns false into true claims it.
  auto claim = [] { return !held_.exchange(true, std::memory_order_acq_rel); };
  if (claim()) return;
  const auto until = std::chrono::steady_clock::now() + kSpin;
  do {
    // Reads first and exchanges only after seeing false, so waiters mostly read; the clock is read
    // once per 64 tries.
    for (int i = 0; i < 64; ++i) {
      if (!held_.load(std::memory_order_relaxed) && claim()) return;
      __builtin_ia32_pause();
    }
  } while (std::chrono::steady_clock::now() < until);
  // Still held: the holder is busy longer, and the GIL's own wait follows.
}

void raiseModuleError(const host::HostError& error) {
  py::object type = py::module_::import("velmar._errors").attr("ModuleError");
  py::object instance = type(error.identifier(), error.what());
  // Sets the instance as the pending Python error, which error_already_set then carries out.
  PyErr_SetObject(type.ptr(), instance.ptr());
  throw py::error_already_set();
}

host::Module& loadedModule(const std::string& nameOrPath) {
  try {
    return ModuleRegistry::instance().get(nameOrPath);
  } catch (const host::HostError& e) {
    raiseModuleError(e);
  }
}

void ReleasedErrors::raise() const {
  // Checked first, so a Ctrl-C wins over the module's own error.
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  if (moduleError_) raiseModuleError(*moduleError_);
  if (otherError_) std::rethrow_exception(otherError_);
}

std::vector<ArrayPtr> callHost(host::Module& module, const std::vector<const qaArray*>& inputs,
                               int nargout) {
  std::vector<ArrayPtr> results;
  runReleased([&] { module.callInto(nargout, inputs, results); });
  return results;
}

std::vector<ArrayPtr> callForArrays(host::Module& module, const py::tuple& arguments, int nargout,
                                    const py::object& names) {
  if (nargout < 0) {
    throw py::value_error("nargout must be 0 or more; it is " + std::to_string(nargout));
  }
  std::vector<HostArgument> converted;
  converted.reserve(arguments.size());
  std::vector<const qaArray*> inputs;
  inputs.reserve(arguments.size());
  for (size_t i = 0; i < arguments.size(); ++i) {
    converted.push_back(toHost(arguments[i], ArgumentName(names, i)));
    inputs.push_back(converted.back().array.get());
  }
  // The lent arrays go before their lenders could (converted goes first).
  return callHost(module, inputs, nargout);
}

py::object callModule(host::Module& module, const py::tuple& arguments, int nargout,
                      const py::object& names) {
  std::vector<ArrayPtr> results = callForArrays(module, arguments, nargout, names);
  // Results are at least nargout, so nargout 3 gives a tuple of three or more values.
  if (nargout <= 1) {
    if (results.empty()) return py::none();
    return toPython(std::move(results[0]));
  }
  py::tuple values(results.size());
  for (size_t i = 0; i < results.size(); ++i) values[i] = toPython(std::move(results[i]));
  return std::move(values);
}

}  // namespace velmar::python
