// velmar.posfit's fast path: at n = 10 a call costs a few microseconds, so
// the Python-level argument checks would be a large part of it.  Here the
// common case (float64 arrays of the right shapes and a float tolerance) is
// recognised and called in C++; anything else takes the Python path, which
// converts and checks arguments and words the errors.  A C-ordered A that is
// symmetric bit for bit (as E.T @ E is) is lent as its transpose, the same
// memory.  Call with the GIL held.
#ifndef VELMAR_PYTHON_POSFIT_FAST_PATH_H_
#define VELMAR_PYTHON_POSFIT_FAST_PATH_H_

#include <pybind11/pybind11.h>

namespace velmar::python {

// x with b's shape, or None when the arguments are not the common case.
pybind11::object posfitFastPath(pybind11::handle A, pybind11::handle b, pybind11::handle tol);

}  // namespace velmar::python

#endif  // VELMAR_PYTHON_POSFIT_FAST_PATH_H_
