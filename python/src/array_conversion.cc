#include "array_conversion.h"

#include <cstring>
#include <new>
#include <vector>

#include "velmar/lent_array.h"
#include "velmar/qa.h"

namespace py = pybind11;

namespace velmar::python {
namespace {

// The host classes that have a numpy dtype: numpy's kind, item size and
// dtype.
struct ClassDtype {
  qaClassID id;
  char kind;
  py::ssize_t itemSize;
  py::dtype (*dtype)();
};

constexpr ClassDtype kClassDtypes[] = {
    {qaDOUBLE_CLASS, 'f', 8, &py::dtype::of<double>},
    {qaSINGLE_CLASS, 'f', 4, &py::dtype::of<float>},
    {qaINT8_CLASS, 'i', 1, &py::dtype::of<int8_t>},
    {qaUINT8_CLASS, 'u', 1, &py::dtype::of<uint8_t>},
    {qaINT16_CLASS, 'i', 2, &py::dtype::of<int16_t>},
    {qaUINT16_CLASS, 'u', 2, &py::dtype::of<uint16_t>},
    {qaINT32_CLASS, 'i', 4, &py::dtype::of<int32_t>},
    {qaUINT32_CLASS, 'u', 4, &py::dtype::of<uint32_t>},
    {qaINT64_CLASS, 'i', 8, &py::dtype::of<int64_t>},
    {qaUINT64_CLASS, 'u', 8, &py::dtype::of<uint64_t>},
    {qaLOGICAL_CLASS, 'b', 1, &py::dtype::of<bool>},
};

const ClassDtype* classOfDtype(const py::dtype& dtype) {
  for (const ClassDtype& entry : kClassDtypes) {
    if (entry.kind == dtype.kind() && entry.itemSize == dtype.itemsize()) return &entry;
  }
  return nullptr;
}

const ClassDtype* dtypeOfClass(qaClassID id) {
  for (const ClassDtype& entry : kClassDtypes) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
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

// `data` as a Fortran-ordered numpy array of `shape` that does not own it;
// `owner` is kept as its base.
py::array fortranView(void* data, const py::dtype& dtype, std::vector<py::ssize_t> shape,
                      py::handle owner) {
  std::vector<py::ssize_t> strides(shape.size());
  py::ssize_t stride = dtype.itemsize();
  for (size_t d = 0; d < shape.size(); ++d) {
    strides[d] = stride;
    stride *= shape[d];
  }
  return py::array(dtype, std::move(shape), std::move(strides), data, owner);
}

std::vector<py::ssize_t> shapeOf(const qaArray* array) {
  const size_t* dims = qaGetDimensions(array);
  return std::vector<py::ssize_t>(dims, dims + qaGetNumberOfDimensions(array));
}

HostArgument fromArray(const py::array& value, const ArgumentName& name) {
  const py::dtype dtype = value.dtype();
  const ClassDtype* cls = classOfDtype(dtype);
  if (cls == nullptr) {
    const std::string what = py::str(static_cast<const py::handle&>(dtype));
    const char kind = dtype.kind();
    throw py::type_error(name.text() + " has dtype " + what +
                         (kind == 'c' ? "; complex arrays are not supported (pass the real and "
                                        "imaginary parts as two arrays)"
                                      : "; it must be a numeric or boolean array (float64, "
                                        "float32, int8..int64, uint8..uint64 or bool)"));
  }
  // A 0-d array is a scalar, a vector a column.
  std::vector<size_t> dims(value.shape(), value.shape() + value.ndim());
  const int flags = value.flags();
  const bool nativeOrder = dtype.byteorder() != '>';
  const bool lendable = (flags & py::detail::npy_api::NPY_ARRAY_F_CONTIGUOUS_) != 0 &&
                        (flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0 && nativeOrder;
  if (value.size() == 0 || lendable) {
    void* data = value.size() == 0 ? nullptr : const_cast<void*>(value.data());
    return {checked(qaCreateLentArray(dims.size(), dims.data(), cls->id, data)),
            py::reinterpret_borrow<py::object>(value)};
  }
  ArrayPtr array = checked(qaCreateUninitNumericArray(dims.size(), dims.data(), cls->id, qaREAL));
  // The host array in the caller's shape; its base only has to be some
  // object, as the view lives for the copy alone.
  copyInto(fortranView(qaGetData(array.get()), cls->dtype(),
                       std::vector<py::ssize_t>(value.shape(), value.shape() + value.ndim()),
                       py::none()),
           value);
  return {std::move(array), py::none()};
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
  if (py::isinstance<py::array>(value))
    return fromArray(py::reinterpret_borrow<py::array>(value), name);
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
  std::vector<py::ssize_t> shape = shapeOf(array.get());
  return toPython(std::move(array), std::move(shape));
}

py::array toPython(ArrayPtr array, std::vector<py::ssize_t> shape) {
  const ClassDtype* cls = dtypeOfClass(qaGetClassID(array.get()));
  if (cls == nullptr) throw std::runtime_error("a module returned an array of unknown class");
  const py::dtype dtype = cls->dtype();
  if (qaGetNumberOfElements(array.get()) == 0) return py::array(dtype, std::move(shape));
  // The capsule owns the host array; numpy keeps it as the result's base.
  void* data = qaGetData(array.get());
  py::capsule owner(array.release(), [](void* p) { qaDestroyArray(static_cast<qaArray*>(p)); });
  return fortranView(data, dtype, std::move(shape), owner);
}

}  // namespace velmar::python
