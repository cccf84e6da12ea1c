/*
 * Keeps the main thread's identifier so restoreGil can tell the finalising thread from others
 * returning while the interpreter exits.
 */
#include "gil_release.h"

#include <pybind11/pybind11.h>
#include <unistd.h>

#include <atomic>

namespace velmar::python {
namespace {

std::atomic<unsigned long> mainThread{0};

}  // namespace

void rememberMainThread() {
  namespace py = pybind11;
  const auto ident =
      py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  mainThread.store(ident, std::memory_order_relaxed);
}

void restoreGil(PyThreadState* state) {
  if (_Py_IsFinalizing() &&
      PyThread_get_thread_ident() != mainThread.load(std::memory_order_relaxed)) {
    // Parks this thread until the process ends; pause returns after each handled signal, hence the
    // loop.
    for (;;) pause();
  }
  PyEval_RestoreThread(state);
}

}  // namespace velmar::python
