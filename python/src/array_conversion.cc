#include "array_conversion.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "velmar/class_traits.h"
#include "velmar/host/lent_array.h"
#include "velmar/qa.h"

namespace py = pybind11;

namespace velmar::python {
namespace {

// The most dimensions a numpy array has (NPY_MAXDIMS).
constexpr int kNumpyMaxDims = 32;

// The host class of a numpy dtype of type letter `kind` and `itemSize`
// bytes, whatever the byte order; null for dtypes the host has no class for.
const ClassTraits* classOfDtype(char kind, int itemSize) {
  for (const ClassTraits& traits : kClassTable) {
    const char letter = numpyTypeLetter(traits.kind);
    if (letter != 0 && letter == kind && traits.elementSize == static_cast<size_t>(itemSize)) {
      return &traits;
    }
  }
  return nullptr;
}

// The native-order numpy dtype of a host class that has one, made on first
// use (numpy parses its name) and kept for the process: never destroyed, as
// the interpreter may be gone by the time statics go.  With the GIL held.
const py::dtype& dtypeOfClass(const ClassTraits& traits) {
  static std::array<const py::dtype*, std::size(kClassTable)> made{};
  const py::dtype*& dtype = made[static_cast<size_t>(&traits - kClassTable)];
  if (dtype == nullptr) {
    dtype = new py::dtype(numpyTypeLetter(traits.kind) + std::to_string(traits.elementSize));
  }
  return *dtype;
}

ArrayPtr checked(qaArray* array) {
  if (array == nullptr) throw std::bad_alloc();
  return ArrayPtr(array);
}

// numpy's own copy (PyArray_CopyInto), which converts any strides and byte
// order in one pass.
void copyInto(const py::array& destination, const py::array& source) {
  if (py::detail::npy_api::get().PyArray_CopyInto_(destination.ptr(), source.ptr()) != 0) {
    throw py::error_already_set();
  }
}

// `data` as a Fortran-ordered numpy array of `shape` (ndim sizes) that does
// not own it; `owner` is kept as its base.  Made by numpy's own constructor
// with the sizes on the stack: at a microsecond a call, pybind11's
// containers (two heap vectors) show.
py::array fortranView(void* data, const py::dtype& dtype, const py::ssize_t* shape, int ndim,
                      py::handle owner) {
  if (ndim > kNumpyMaxDims) {
    throw py::value_error("an array of " + std::to_string(ndim) +
                          " dimensions has no numpy form (numpy allows 32)");
  }
  std::array<py::ssize_t, kNumpyMaxDims> strides;
  py::ssize_t stride = dtype.itemsize();
  for (int d = 0; d < ndim; ++d) {
    strides[d] = stride;
    stride *= shape[d];
  }
  const auto& api = py::detail::npy_api::get();
  auto view = py::reinterpret_steal<py::array>(api.PyArray_NewFromDescr_(
      api.PyArray_Type_, dtype.inc_ref().ptr(), ndim, const_cast<py::ssize_t*>(shape),
      strides.data(), data, py::detail::npy_api::NPY_ARRAY_WRITEABLE_, nullptr));
  if (!view) throw py::error_already_set();
  // Takes its reference to the owner even when it fails.
  if (api.PyArray_SetBaseObject_(view.ptr(), owner.inc_ref().ptr()) != 0) {
    throw py::error_already_set();
  }
  return view;
}

HostArgument fromArray(const py::array& value, const ArgumentName& name) {
  // The dtype is read in place: a new reference to it would touch a count
  // that every array of that dtype shares, which threads converting at once
  // would bounce between their cores.
  const py::detail::PyArrayDescr_Proxy* type =
      py::detail::array_descriptor_proxy(py::detail::array_proxy(value.ptr())->descr);
  const ClassTraits* cls = classOfDtype(type->kind, type->elsize);
  if (cls == nullptr) {
    const std::string what = py::str(static_cast<const py::handle&>(value.dtype()));
    const char kind = type->kind;
    throw py::type_error(name.text() + " has dtype " + what +
                         (kind == 'c' ? "; complex arrays are not supported (pass the real and "
                                        "imaginary parts as two arrays)"
                                      : "; it must be a numeric or boolean array (float64, "
                                        "float32, int8..int64, uint8..uint64 or bool)"));
  }
  // A 0-d array is a scalar, a vector a column.
  const size_t ndim = static_cast<size_t>(value.ndim());
  std::array<size_t, kNumpyMaxDims> dims;
  std::copy(value.shape(), value.shape() + ndim, dims.begin());
  const int flags = value.flags();
  const bool nativeOrder = type->byteorder != '>';
  const bool lendable = (flags & py::detail::npy_api::NPY_ARRAY_F_CONTIGUOUS_) != 0 &&
                        (flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0 && nativeOrder;
  if (value.size() == 0 || lendable) {
    void* data = value.size() == 0 ? nullptr : const_cast<void*>(value.data());
    return {checked(qaCreateLentArray(ndim, dims.data(), cls->id, data)),
            py::reinterpret_borrow<py::object>(value)};
  }
  ArrayPtr array = checked(qaCreateUninitNumericArray(ndim, dims.data(), cls->id, qaREAL));
  // The host array in the caller's shape; its base only has to be some
  // object, as the view lives for the copy alone.
  copyInto(fortranView(qaGetData(array.get()), dtypeOfClass(*cls), value.shape(),
                       static_cast<int>(value.ndim()), py::none()),
           value);
  return {std::move(array), py::none()};
}

// Refuses a masked array with masked values: the host array would hold
// the values under the mask as data.  Any other ndarray subclass passes.
void refuseMasked(py::handle value, const ArgumentName& name) {
  const py::module_ ma = py::module_::import("numpy.ma");
  if (py::isinstance(value, ma.attr("MaskedArray")) && py::bool_(ma.attr("is_masked")(value))) {
    throw py::value_error(name.text() +
                          " has masked values, which the module would read as data; fill them "
                          "first (.filled(...))");
  }
}

HostArgument fromText(const py::str& text, const ArgumentName& name) {
  PyObject* encoded = PyUnicode_AsEncodedString(text.ptr(), "utf-16-le", "strict");
  if (encoded == nullptr) {
    PyErr_Clear();
    throw py::value_error(name.text() +
                          " is a str that is not valid text (it holds a lone surrogate)");
  }
  const py::bytes bytes = py::reinterpret_steal<py::bytes>(encoded);
  char* data = nullptr;
  py::ssize_t length = 0;
  PyBytes_AsStringAndSize(bytes.ptr(), &data, &length);
  std::vector<char16_t> units(static_cast<size_t>(length) / 2);
  if (!units.empty()) std::memcpy(units.data(), data, units.size() * 2);
  return {checked(qaCreateCharArrayFromUtf16(units.data(), units.size())), py::none()};
}

}  // namespace

std::string ArgumentName::text() const {
  if (py::isinstance<py::tuple>(names_) && index_ < py::len(names_)) {
    return py::str(names_[py::int_(index_)]);
  }
  return "argument " + std::to_string(index_ + 1);
}

HostArgument toHost(py::handle value, const ArgumentName& name) {
  if (py::isinstance<py::array>(value)) {
    if (Py_TYPE(value.ptr()) != py::detail::npy_api::get().PyArray_Type_) {
      refuseMasked(value, name);
    }
    return fromArray(py::reinterpret_borrow<py::array>(value), name);
  }
  if (py::isinstance<py::str>(value)) return fromText(py::reinterpret_borrow<py::str>(value), name);
  if (py::isinstance<py::bool_>(value)) {
    const size_t dims[2] = {1, 1};
    ArrayPtr array = checked(qaCreateNumericArray(2, dims, qaLOGICAL_CLASS, qaREAL));
    *static_cast<uint8_t*>(qaGetData(array.get())) = value.ptr() == Py_True ? 1 : 0;
    return {std::move(array), py::none()};
  }
  if (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr())) {
    const double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      throw py::value_error(name.text() + " is an int too large for a double");
    }
    return {checked(qaCreateDoubleScalar(number)), py::none()};
  }
  const bool numpyScalar =
      PyObject_IsInstance(value.ptr(), py::module_::import("numpy").attr("generic").ptr()) == 1;
  if (numpyScalar || py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
    py::array converted;
    try {
      converted = py::module_::import("numpy").attr("asarray")(value, py::arg("order") = "F");
    } catch (const py::error_already_set& e) {
      throw py::value_error(name.text() + " cannot be read as an array: " + std::string(e.what()));
    }
    return fromArray(converted, name);
  }
  throw py::type_error(name.text() + " must be a numpy array, a number or a str; it is " +
                       std::string(py::str(value.get_type().attr("__name__"))));
}

py::object toPython(ArrayPtr array) {
  const qaClassID id = qaGetClassID(array.get());
  if (id == qaCHAR_CLASS) {
    const size_t count = qaGetNumberOfElements(array.get());
    if (count == 0) return py::str("");
    int byteOrder = -1;  // little-endian
    PyObject* text =
        PyUnicode_DecodeUTF16(static_cast<const char*>(qaGetData(array.get())),
                              static_cast<py::ssize_t>(count * 2), "surrogatepass", &byteOrder);
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
  }
  const size_t ndim = qaGetNumberOfDimensions(array.get());
  const size_t* dims = qaGetDimensions(array.get());
  std::vector<py::ssize_t> shape(dims, dims + ndim);
  return toPython(std::move(array), shape.data(), static_cast<int>(ndim));
}

py::array toPython(ArrayPtr array, const py::ssize_t* shape, int ndim) {
  const ClassTraits* cls = findClass(qaGetClassID(array.get()));
  if (cls == nullptr || numpyTypeLetter(cls->kind) == 0) {
    throw std::runtime_error("a module returned an array of a class numpy has no dtype for");
  }
  const py::dtype& dtype = dtypeOfClass(*cls);
  if (qaGetNumberOfElements(array.get()) == 0) {
    return py::array(dtype, std::vector<py::ssize_t>(shape, shape + ndim));
  }
  // The capsule owns the host array; numpy keeps it as the result's base.
  // A plain capsule: pybind11's keeps its destructor beside it and saves
  // and restores the error state around it, which shows at a microsecond a
  // call.
  void* data = qaGetData(array.get());
  auto owner =
      py::reinterpret_steal<py::object>(PyCapsule_New(array.get(), nullptr, [](PyObject* capsule) {
        qaDestroyArray(static_cast<qaArray*>(PyCapsule_GetPointer(capsule, nullptr)));
      }));
  if (!owner) throw py::error_already_set();
  array.release();
  return fortranView(data, dtype, shape, ndim, owner);
}

}  // namespace velmar::python
