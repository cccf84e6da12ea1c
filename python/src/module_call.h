// One call of a loaded module from Python: converts the arguments, calls
// the module with the GIL released, turns its error into velmar.ModuleError
// and its results into Python values.  Call with the GIL held; calls from
// different Python threads overlap while the modules run.
#ifndef VELMAR_PYTHON_MODULE_CALL_H_
#define VELMAR_PYTHON_MODULE_CALL_H_

#include <pybind11/pybind11.h>

#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "gil_release.h"
#include "velmar/host/module_loader.h"

namespace velmar::python {

// Calls `module` on `arguments` asking for `nargout` results.  `names`,
// when not None, names each argument in conversion errors (else "argument
// k").  Returns None or the one result for nargout 0 or 1, else a tuple.
// A Ctrl-C that arrived during the call raises KeyboardInterrupt once the
// module returns.
pybind11::object callModule(host::Module& module, const pybind11::tuple& arguments, int nargout,
                            const pybind11::object& names);

// What work done with the GIL released threw, kept until the GIL is back.
class ReleasedErrors {
 public:
  // Runs `work`, keeping what it throws.
  template <class Work>
  void run(Work& work) noexcept {
    try {
      work();
    } catch (const host::HostError& e) {
      moduleError_ = e;
    } catch (...) {
      otherError_ = std::current_exception();
    }
  }

  // With the GIL held: raises a Ctrl-C that arrived meanwhile as
  // KeyboardInterrupt, a module error as velmar.ModuleError, anything else
  // as it was.
  void raise() const;

 private:
  std::optional<host::HostError> moduleError_;
  std::exception_ptr otherError_;
};

// Whether the GIL is with (or about to be taken by) a thread that returned
// from a module call and has not yet started its next one: in a loop of
// short calls on several threads, that holder gives the GIL up again within
// microseconds.  A thread whose call is done waits for that with a short
// spin rather than going to sleep on the GIL at once: a sleeping thread is
// woken by the kernel (on a virtual machine, by waking its virtual CPU),
// which costs more than the wait.  Threads returning together claim the
// GIL through the flag, one at a time, so that the second spins instead of
// sleeping on the GIL the first is taking.  A hint only: any thread may
// read or set it.
class GilHandOver {
 public:
  // Right after the GIL is released for a call.
  static void released() { held_.store(false, std::memory_order_release); }
  // Before taking the GIL back: claims it, spinning while another returned
  // caller holds or is taking it, for at most 20 microseconds.
  static void awaitRelease();

 private:
  static std::atomic<bool> held_;
};

// Runs `work` with the GIL released, then raises what it threw (see
// ReleasedErrors::raise).  A template rather than a std::function: at a few
// microseconds a call, a heap allocation per call shows.  The GIL is taken
// back as gil_release.h describes.
template <class Work>
void runReleased(Work&& work) {
  ReleasedErrors errors;
  PyThreadState* state = PyEval_SaveThread();
  GilHandOver::released();
  errors.run(work);  // noexcept: nothing leaves before the GIL is back
  GilHandOver::awaitRelease();
  restoreGil(state);
  errors.raise();
}

// Calls `module` on host arrays with the GIL released and returns its
// results (at least nargout; for nargout 0, the first if there is one).  A
// module error raises velmar.ModuleError; a Ctrl-C that arrived during the
// call, KeyboardInterrupt.
std::vector<ArrayPtr> callHost(host::Module& module, const std::vector<const qaArray*>& inputs,
                               int nargout);

// callModule's work up to the results, which it returns as host arrays (at
// least nargout of them; for nargout 0, the first result if there is one).
std::vector<ArrayPtr> callForArrays(host::Module& module, const pybind11::tuple& arguments,
                                    int nargout, const pybind11::object& names);

// Raises velmar.ModuleError for `error` (a Python exception in flight).
[[noreturn]] void raiseModuleError(const host::HostError& error);

// The package's module `nameOrPath` (see ModuleRegistry::get); raises
// velmar.ModuleError when it cannot be found or loaded.
host::Module& loadedModule(const std::string& nameOrPath);

}  // namespace velmar::python

#endif  // VELMAR_PYTHON_MODULE_CALL_H_
