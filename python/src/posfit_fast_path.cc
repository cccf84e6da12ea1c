#include "posfit_fast_path.h"

#include <pybind11/numpy.h>

#include <cstring>

#include "module_call.h"
#include "module_registry.h"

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

  py::object lentA = matrix;
  const int flags = matrix.flags();
  if ((flags & py::detail::npy_api::NPY_ARRAY_F_CONTIGUOUS_) == 0 &&
      (flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) != 0 &&
      (flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0 &&
      isSymmetric(static_cast<const double*>(matrix.data()), n)) {
    // The transpose's view is Fortran-ordered over the same memory.
    lentA = py::array(matrix.dtype(), {n, n}, {matrix.itemsize(), matrix.itemsize() * n},
                      matrix.data(), matrix);
  }
  // Never destroyed: the interpreter may be gone by the time statics go.
  static const py::tuple& names = *new py::tuple(py::make_tuple("A", "b", "tol"));
  auto x = py::reinterpret_steal<py::array>(
      callModule(ModuleRegistry::instance().get("posfit"), py::make_tuple(lentA, b, tol), 1, names)
          .release());
  if (vector.ndim() == 2) return std::move(x);
  // An n-vector for an n-vector b: a view of the n x 1 result.
  return py::array(x.dtype(), {n}, {x.itemsize()}, x.data(), x);
}

}  // namespace velmar::python
