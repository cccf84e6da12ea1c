// Conveniences for host-side code (tools, tests, benchmarks) that builds and
// reads host arrays.  Modules use the C interface or the object API instead.
#ifndef VELMAR_HOST_HOST_ARRAYS_H_
#define VELMAR_HOST_HOST_ARRAYS_H_

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "velmar/class_traits.h"
#include "velmar/host/text.h"
#include "velmar/host/module_loader.h"
#include "velmar/qa.h"

namespace velmar::host {

using velmar::classOf;

// An array of class T with `dims` holding `values` in column-major order
// (zero-filled when `values` is empty).
template <class T>
ArrayPtr makeArray(const std::vector<size_t>& dims, const std::vector<T>& values = {}) {
  ArrayPtr array(qaCreateNumericArray(dims.size(), dims.data(), classOf<T>(), qaREAL));
  if (!array) throw std::bad_alloc();
  if (!values.empty()) {
    if (values.size() != qaGetNumberOfElements(array.get())) {
      throw std::invalid_argument("makeArray: value count does not match the dimensions");
    }
    std::copy(values.begin(), values.end(), static_cast<T*>(qaGetData(array.get())));
  }
  return array;
}

inline ArrayPtr makeScalar(double value) { return ArrayPtr(qaCreateDoubleScalar(value)); }

// A 1-by-N character array holding `text` decoded from UTF-8 (N UTF-16
// code units); throws TextError when `text` is not UTF-8.
inline ArrayPtr makeChars(const std::string& text) {
  const std::u16string units = utf8ToUtf16(text);
  ArrayPtr array(qaCreateCharArrayFromUtf16(units.data(), units.size()));
  if (!array) throw std::bad_alloc();
  return array;
}

// The elements of `array`, which must be of class T.
template <class T>
std::vector<T> elements(const qaArray* array) {
  if (qaGetClassID(array) != classOf<T>()) {
    throw std::invalid_argument(std::string("elements: array is ") + qaGetClassName(array));
  }
  const T* data = static_cast<const T*>(qaGetData(array));
  return std::vector<T>(data, data + qaGetNumberOfElements(array));
}

inline std::vector<size_t> dimensions(const qaArray* array) {
  const size_t* dims = qaGetDimensions(array);
  return std::vector<size_t>(dims, dims + qaGetNumberOfDimensions(array));
}

// The text of a character array as UTF-8 (a lone surrogate becomes U+FFFD).
inline std::string text(const qaArray* array) {
  if (qaGetClassID(array) != qaCHAR_CLASS) {
    throw std::invalid_argument(std::string("text: array is ") + qaGetClassName(array));
  }
  const auto* units = static_cast<const char16_t*>(qaGetData(array));
  return utf16ToUtf8(std::u16string_view(units, qaGetNumberOfElements(array)));
}

// Borrowed pointers of owned arrays, as Module::call takes them.
inline std::vector<const qaArray*> pointers(const std::vector<ArrayPtr>& arrays) {
  std::vector<const qaArray*> out;
  for (const auto& array : arrays) out.push_back(array.get());
  return out;
}

}  // namespace velmar::host

#endif  // VELMAR_HOST_HOST_ARRAYS_H_
