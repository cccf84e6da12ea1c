// Releasing the GIL around native work, safely at interpreter exit.  At exit
// CPython ends a daemon thread that tries to take the GIL back by unwinding
// its stack; through a destructor (noexcept, as pybind11's
// gil_scoped_release is) that unwind is std::terminate.  Here the GIL is
// taken back by a plain call, and a thread other than the main one (which
// finalises the interpreter) that returns while the interpreter exits waits
// for the process to end instead: its frames hold Python references that
// may not be dropped without the GIL.  Any thread may call.
#ifndef VELMAR_PYTHON_GIL_RELEASE_H_
#define VELMAR_PYTHON_GIL_RELEASE_H_

#include <Python.h>

#include <exception>

namespace velmar::python {

// Records the interpreter's main thread (threading.main_thread()); each
// extension calls it once at import, with the GIL held.
void rememberMainThread();

// Takes the GIL back after PyEval_SaveThread (see above).
void restoreGil(PyThreadState* state);

// Runs `work` with the GIL released; what it throws is rethrown once the
// GIL is back.
template <class Work>
void withoutGil(Work&& work) {
  std::exception_ptr error;
  PyThreadState* state = PyEval_SaveThread();
  try {
    work();
  } catch (...) {
    error = std::current_exception();
  }
  restoreGil(state);
  if (error) std::rethrow_exception(error);
}

}  // namespace velmar::python

#endif  // VELMAR_PYTHON_GIL_RELEASE_H_
