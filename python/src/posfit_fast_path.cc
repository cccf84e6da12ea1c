#include "posfit_fast_path.h"

#include <pybind11/numpy.h>

#include <cstring>
#include <new>
#include <vector>

#include "array_conversion.h"
#include "module_call.h"
#include "module_registry.h"
#include "velmar/lent_array.h"

namespace py = pybind11;

namespace velmar::python {
namespace {

bool isFloat64Array(py::handle value) {
  if (!py::isinstance<py::array>(value)) return false;
  const py::dtype dtype = py::reinterpret_borrow<py::array>(value).dtype();
  return dtype.kind() == 'f' && dtype.itemsize() == 8 && dtype.byteorder() != '>';
}

// Whether the C-ordered n x n matrix at `values` equals its transpose bit
// for bit (E.T @ E does): then its memory is already the column-major A.
bool isSymmetric(const double* values, py::ssize_t n) {
  for (py::ssize_t i = 0; i < n; ++i) {
    for (py::ssize_t j = 0; j < i; ++j) {
      if (std::memcmp(&values[i * n + j], &values[j * n + i], sizeof(double)) != 0) return false;
    }
  }
  return true;
}

}  // namespace

py::object posfitFastPath(py::handle A, py::handle b, py::handle tol) {
  if (!isFloat64Array(A) || !isFloat64Array(b) || !PyFloat_CheckExact(tol.ptr())) {
    return py::none();
  }
  const auto matrix = py::reinterpret_borrow<py::array>(A);
  const auto vector = py::reinterpret_borrow<py::array>(b);
  const py::ssize_t n = matrix.ndim() == 2 ? matrix.shape(0) : -1;
  const bool bFits = (vector.ndim() == 1 && vector.shape(0) == n) ||
                     (vector.ndim() == 2 && vector.shape(0) == n && vector.shape(1) == 1);
  if (n < 1 || matrix.shape(1) != n || !bFits) return py::none();

  const int flags = matrix.flags();
  const bool aligned = (flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0;
  // A is lent when its memory is column-major A: Fortran-ordered, or
  // C-ordered and equal to its transpose.  Otherwise it is copied once.
  const bool lendA = aligned && ((flags & py::detail::npy_api::NPY_ARRAY_F_CONTIGUOUS_) != 0 ||
                                 ((flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) != 0 &&
                                  isSymmetric(static_cast<const double*>(matrix.data()), n)));
  // Never destroyed: the interpreter may be gone by the time statics go.
  static const py::tuple& names = *new py::tuple(py::make_tuple("A", "b", "tol"));
  static host::Module* const posfit = &ModuleRegistry::instance().get("posfit");

  const size_t order = static_cast<size_t>(n);
  const size_t dimsA[2] = {order, order};
  HostArgument argumentA;
  if (lendA) {
    argumentA.array =
        ArrayPtr(qaCreateLentArray(2, dimsA, qaDOUBLE_CLASS, const_cast<void*>(matrix.data())));
    if (!argumentA.array) throw std::bad_alloc();
  } else {
    argumentA = toHost(A, ArgumentName(names, 0));
  }
  HostArgument argumentB = toHost(b, ArgumentName(names, 1));
  const ArrayPtr tolerance(qaCreateDoubleScalar(PyFloat_AS_DOUBLE(tol.ptr())));
  if (!tolerance) throw std::bad_alloc();
  std::vector<ArrayPtr> x =
      callHost(*posfit, {argumentA.array.get(), argumentB.array.get(), tolerance.get()}, 1);
  // x in b's shape: the module's n x 1 result, without a copy.
  return toPython(std::move(x[0]),
                  std::vector<py::ssize_t>(vector.shape(), vector.shape() + vector.ndim()));
}

}  // namespace velmar::python
