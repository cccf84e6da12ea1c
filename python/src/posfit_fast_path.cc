#include "posfit_fast_path.h"

#include <pybind11/numpy.h>

#include <cstring>
#include <new>
#include <vector>

#include "array_conversion.h"
#include "module_call.h"
#include "module_registry.h"
#include "velmar/host/lent_array.h"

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

  // Never destroyed: the interpreter may be gone by the time statics go.
  static const py::tuple& names = *new py::tuple(py::make_tuple("A", "b", "tol"));
  static host::Module* const posfit = &ModuleRegistry::instance().get("posfit");

  // The GIL is held only for what needs Python objects, so that calls from
  // several threads overlap as much as possible: whether a C-ordered A is
  // symmetric is checked with the GIL released, with the call.
  const int flags = matrix.flags();
  const bool aligned = (flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0;
  const bool fortran = aligned && (flags & py::detail::npy_api::NPY_ARRAY_F_CONTIGUOUS_) != 0;
  const bool cOrdered = aligned && (flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) != 0;
  const HostArgument argumentB = toHost(b, ArgumentName(names, 1));
  const double tolerance = PyFloat_AS_DOUBLE(tol.ptr());
  const size_t order = static_cast<size_t>(n);
  const auto* values = static_cast<const double*>(matrix.data());
  std::vector<ArrayPtr> x;
  auto call = [&x, &argumentB, tolerance](const qaArray* a) {
    const ArrayPtr tol(qaCreateDoubleScalar(tolerance));
    if (!tol) throw std::bad_alloc();
    posfit->callInto(1, {a, argumentB.array.get(), tol.get()}, x);
  };
  if (fortran || cOrdered) {
    // A is lent when its memory is column-major A: Fortran-ordered, or
    // C-ordered and equal to its transpose.
    runReleased([&] {
      if (!fortran && !isSymmetric(values, n)) return;
      const size_t dims[2] = {order, order};
      const ArrayPtr lent(qaCreateLentArray(2, dims, qaDOUBLE_CLASS, const_cast<double*>(values)));
      if (!lent) throw std::bad_alloc();
      call(lent.get());
    });
  }
  if (x.empty()) {  // A is copied once into the host's layout
    const HostArgument argumentA = toHost(A, ArgumentName(names, 0));
    runReleased([&] { call(argumentA.array.get()); });
  }
  // x in b's shape: the module's n x 1 result, without a copy.
  return toPython(std::move(x[0]),
                  std::vector<py::ssize_t>(vector.shape(), vector.shape() + vector.ndim()));
}

}  // namespace velmar::python
