// Conversions between Python values and host arrays, as velmar-run makes
// them from the command line.  Call with the GIL held.
//
// Python to host (toHost):
//   numpy array of class float64, float32, int8..int64, uint8..uint64 or
//     bool: an array of the same class and shape ((rows, cols, bands) is
//     M x N x B; a 0-d array is 1 x 1, an n-vector n x 1).  When its memory
//     already has the host's layout (Fortran-contiguous, aligned, native byte
//     order) the host array borrows it (no copy); otherwise the values are
//     copied once.  Empty arrays pass as empty host arrays.
//   int, float: a 1 x 1 double; bool: a 1 x 1 logical; numpy scalars: as
//     their 0-d arrays.
//   str: a 1 x N character row (UTF-16 code units).
//   lists and tuples: converted by numpy.asarray, then as an array.
// Anything else (complex, object, text or other arrays, None) raises
// TypeError naming the argument; a str that is not valid text, ValueError.
//
// Host to Python (toPython): numeric and logical arrays become numpy arrays
// of the host's shape in Fortran order over the host's buffer (no copy; the
// numpy array keeps the host array alive); character arrays become str.
#ifndef VELMAR_PYTHON_ARRAY_CONVERSION_H_
#define VELMAR_PYTHON_ARRAY_CONVERSION_H_

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "velmar/array_ptr.h"

namespace velmar::python {

// A host array made from a Python value; `lender` is the Python object
// whose memory the array borrows (None when the array has its own), which
// must outlive the array.
struct HostArgument {
  ArrayPtr array;
  pybind11::object lender;
};

// The name of an argument in error messages: names[index] when `names` is a
// tuple of str that long, else "argument <index+1>".  Built only when an
// error is raised.
class ArgumentName {
 public:
  ArgumentName(pybind11::handle names, size_t index) : names_(names), index_(index) {}
  std::string text() const;

 private:
  pybind11::handle names_;
  size_t index_;
};

HostArgument toHost(pybind11::handle value, const ArgumentName& name);

pybind11::object toPython(ArrayPtr array);

// A numeric or logical array as a Fortran-ordered numpy array of `shape`
// (ndim sizes whose product is the array's element count) over the host's
// buffer.
pybind11::array toPython(ArrayPtr array, const pybind11::ssize_t* shape, int ndim);

}  // namespace velmar::python

#endif  // VELMAR_PYTHON_ARRAY_CONVERSION_H_
