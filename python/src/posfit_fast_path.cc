#include "posfit_fast_path.h"

#include <cxxabi.h>
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "array_conversion.h"
#include "module_call.h"
#include "velmar/host/lent_array.h"

namespace py = pybind11;

namespace velmar::python {
namespace {

using py::detail::npy_api;

// `value` as a numpy array of float64 in native byte order, or null.
// Subclasses (masked arrays, memmaps) take the Python path, which knows them.
const py::detail::PyArray_Proxy* float64Array(PyObject* value) {
  if (Py_TYPE(value) != npy_api::get().PyArray_Type_) return nullptr;
  const py::detail::PyArray_Proxy* array = py::detail::array_proxy(value);
  const py::detail::PyArrayDescr_Proxy* type = py::detail::array_descriptor_proxy(array->descr);
  return type->type_num == npy_api::NPY_DOUBLE_ && type->byteorder != '>' ? array : nullptr;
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

// velmar.posfit's arguments, in order.
constexpr const char* kArgumentNames[3] = {"A", "b", "tol"};

// What a thread's calls use, kept from one call to the next (at about a
// microsecond a call, each heap allocation shows): the argument list, the
// tolerance scalar, whose value each call sets, and the result list.
struct CallBuffers {
  std::vector<const qaArray*> inputs;
  ArrayPtr tolerance{qaCreateDoubleScalar(0.0)};
  std::vector<ArrayPtr> results;
};

// Calls posfit on A, b and tol through the calling thread's buffers.
ArrayPtr callPosfit(host::Module& posfit, const qaArray* a, const qaArray* b, double tol) {
  thread_local CallBuffers buffers;
  if (!buffers.tolerance) throw std::bad_alloc();
  *static_cast<double*>(qaGetData(buffers.tolerance.get())) = tol;
  buffers.inputs.assign({a, b, buffers.tolerance.get()});
  posfit.callInto(1, buffers.inputs, buffers.results);
  return std::move(buffers.results[0]);
}

// The value of a float or int tol; false for other types and for ints too
// large for a double (the general path words those errors).
bool toleranceValue(PyObject* tol, double& value) {
  if (PyFloat_CheckExact(tol)) {
    value = PyFloat_AS_DOUBLE(tol);
    return true;
  }
  if (!PyLong_CheckExact(tol)) return false;
  value = PyLong_AsDouble(tol);
  if (value == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return true;
}

py::object posfitCommonCase(PyObject* A, PyObject* b, PyObject* tol) {
  const py::detail::PyArray_Proxy* matrix = float64Array(A);
  const py::detail::PyArray_Proxy* vector = float64Array(b);
  double tolerance;
  if (matrix == nullptr || vector == nullptr || !toleranceValue(tol, tolerance)) {
    return py::none();
  }
  const py::ssize_t n = matrix->nd == 2 ? matrix->dimensions[0] : -1;
  const bool bFits = (vector->nd == 1 && vector->dimensions[0] == n) ||
                     (vector->nd == 2 && vector->dimensions[0] == n && vector->dimensions[1] == 1);
  if (n < 1 || matrix->dimensions[1] != n || !bFits) return py::none();

  // Never destroyed: the interpreter may be gone by the time statics go.
  static const py::tuple& names = *new py::tuple(
      py::make_tuple(kArgumentNames[0], kArgumentNames[1], kArgumentNames[2]));
  // A failed load raises ModuleError, as the Python path's, and is tried
  // again on the next call.
  static host::Module* const posfit = &loadedModule("posfit");

  // The GIL is held only for what needs Python objects, so that calls from
  // several threads overlap as much as possible: whether a C-ordered A is
  // symmetric is checked with the GIL released, with the call.
  const int flags = matrix->flags;
  const bool aligned = (flags & npy_api::NPY_ARRAY_ALIGNED_) != 0;
  const bool fortran = aligned && (flags & npy_api::NPY_ARRAY_F_CONTIGUOUS_) != 0;
  const bool cOrdered = aligned && (flags & npy_api::NPY_ARRAY_C_CONTIGUOUS_) != 0;
  const HostArgument argumentB = toHost(b, ArgumentName(names, 1));
  const size_t order = static_cast<size_t>(n);
  const auto* values = reinterpret_cast<const double*>(matrix->data);
  ArrayPtr x;
  auto call = [&x, &argumentB, tolerance](const qaArray* a) {
    x = callPosfit(*posfit, a, argumentB.array.get(), tolerance);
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
  if (!x) {  // A is copied once into the host's layout
    const HostArgument argumentA = toHost(A, ArgumentName(names, 0));
    runReleased([&] { call(argumentA.array.get()); });
  }
  // x in b's shape: the module's n x 1 result, without a copy.
  return toPython(std::move(x), vector->dimensions, vector->nd);
}

// The package's general posfit and the default tolerance, set at import;
// references kept for the process.  Read with the GIL held.
PyObject* generalPosfit = nullptr;
PyObject* defaultTolerance = nullptr;

// Puts A, b and tol from a vectorcall's arguments (positional, then
// keywords) into `slots`, tol null when not given.  False unless A and b
// are given and no argument is unknown or given twice.
bool gatherArguments(PyObject* const* arguments, Py_ssize_t count, PyObject* keywords,
                     PyObject* (&slots)[3]) {
  if (count > 3) return false;
  std::copy(arguments, arguments + count, slots);
  const Py_ssize_t keywordCount = keywords != nullptr ? PyTuple_GET_SIZE(keywords) : 0;
  for (Py_ssize_t k = 0; k < keywordCount; ++k) {
    PyObject* name = PyTuple_GET_ITEM(keywords, k);
    const auto slot = std::find_if(
        std::begin(kArgumentNames), std::end(kArgumentNames),
        [name](const char* known) { return PyUnicode_CompareWithASCIIString(name, known) == 0; });
    const ptrdiff_t index = slot - std::begin(kArgumentNames);
    if (slot == std::end(kArgumentNames) || slots[index] != nullptr) return false;
    slots[index] = arguments[count + k];
  }
  return slots[0] != nullptr && slots[1] != nullptr;
}

PyObject* posfit(PyObject* /*module*/, PyObject* const* arguments, Py_ssize_t count,
                 PyObject* keywords) {
  try {
    PyObject* slots[3] = {};
    if (gatherArguments(arguments, count, keywords, slots)) {
      py::object x =
          posfitCommonCase(slots[0], slots[1], slots[2] != nullptr ? slots[2] : defaultTolerance);
      if (!x.is_none()) return x.release().ptr();
    }
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended at interpreter exit (see runReleased)
  } catch (...) {
    py::detail::translate_exception(std::current_exception());
    return nullptr;
  }
  return PyObject_Vectorcall(generalPosfit, arguments, count, keywords);
}

}  // namespace

py::object posfitFunction(py::function general, py::float_ tolerance, const std::string& doc) {
  static PyMethodDef definition = {
      "posfit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(posfit)),
      METH_FASTCALL | METH_KEYWORDS, nullptr};
  // Made once per import of the package; a docstring replaced by a later
  // import stays allocated.
  definition.ml_doc = strdup(doc.c_str());
  Py_XSETREF(generalPosfit, general.release().ptr());
  Py_XSETREF(defaultTolerance, tolerance.release().ptr());
  const py::str moduleName("velmar");
  PyObject* function = PyCFunction_NewEx(&definition, nullptr, moduleName.ptr());
  if (function == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(function);
}

}  // namespace velmar::python
