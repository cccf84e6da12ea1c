// velmar.posfit's fast path: at n = 10 a call costs about a microsecond, so
// the Python-level argument checks, and even pybind11's general dispatch
// (argument records, overload resolution, keyword matching), would be a
// large part of it.  Here the common case (float64 arrays of the right
// shapes and a float or int tolerance) is recognised and called in C++;
// anything else takes the Python path, which converts and checks arguments
// and words the errors.  A C-ordered A that is symmetric bit for bit (as
// E.T @ E is) is lent as its transpose, the same memory.
#ifndef VELMAR_PYTHON_POSFIT_FAST_PATH_H_
#define VELMAR_PYTHON_POSFIT_FAST_PATH_H_

#include <pybind11/pybind11.h>

#include <string>

namespace velmar::python {

// velmar.posfit itself: a C function of (A, b, tol=`tolerance`), by
// position or keyword, called by CPython's fast calling convention.  The
// common case is solved here; every other call goes to `general` (the
// package's Python posfit, which checks and converts the arguments and
// words the errors).  `doc` is its docstring, led by its signature line.
pybind11::object posfitFunction(pybind11::function general, pybind11::float_ tolerance,
                                const std::string& doc);

}  // namespace velmar::python

#endif  // VELMAR_PYTHON_POSFIT_FAST_PATH_H_
