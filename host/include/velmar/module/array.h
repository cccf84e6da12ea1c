// The host's C++ array objects: Array, TypedArray<T>, CharArray and the
// ArrayFactory that creates them.  A header-only layer over the C array
// interface: an Array shares one host array with its copies; the last copy
// destroys the array unless ownership was released to the host.  Use them
// on the thread that entered the module.
#ifndef VELMAR_MODULE_ARRAY_H_
#define VELMAR_MODULE_ARRAY_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "velmar/class_traits.h"
#include "velmar/module/exceptions.h"
#include "velmar/module/host_entry.h"
#include "velmar/qa.h"

namespace velmar::data {

using ArrayDimensions = std::vector<size_t>;

namespace detail {

// Owns a host array until release() hands it over.
class ArrayHandle {
 public:
  ArrayHandle(qaArray* array, bool owned) : array_(array), owned_(owned) {}
  ArrayHandle(const ArrayHandle&) = delete;
  ArrayHandle& operator=(const ArrayHandle&) = delete;
  ~ArrayHandle() {
    if (owned_) VELMAR_HOST_ENTRY(qaEP_DESTROY, qaDestroyArray)(array_);
  }
  qaArray* get() const { return array_; }
  bool owned() const { return owned_; }
  qaArray* release() {
    owned_ = false;
    return array_;
  }

 private:
  qaArray* array_;
  bool owned_;
};

}  // namespace detail

// Any host array.  Copies share the same host array.
class Array {
 public:
  // An empty 0-by-0 double array, as the host creates by default.
  Array() : Array(create(qaDOUBLE_CLASS, {0, 0}, true)) {}

  // Wraps an array the host lends for the duration of a call.
  static Array borrow(const qaArray* array) {
    return Array(std::make_shared<detail::ArrayHandle>(const_cast<qaArray*>(array), false));
  }

  qaClassID getClassID() const {
    return VELMAR_HOST_ENTRY(qaEP_GET_CLASS_ID, qaGetClassID)(get());
  }
  ArrayDimensions getDimensions() const {
    const size_t count =
        VELMAR_HOST_ENTRY(qaEP_GET_NUMBER_OF_DIMENSIONS, qaGetNumberOfDimensions)(get());
    const size_t* dims = VELMAR_HOST_ENTRY(qaEP_GET_DIMENSIONS, qaGetDimensions)(get());
    return ArrayDimensions(dims, dims + count);
  }
  size_t getNumberOfElements() const {
    return VELMAR_HOST_ENTRY(qaEP_GET_NUMBER_OF_ELEMENTS, qaGetNumberOfElements)(get());
  }
  bool isEmpty() const { return getNumberOfElements() == 0; }

  const qaArray* get() const { return handle_->get(); }
  qaArray* get() { return handle_->get(); }

  // Hands the host array to the host: the only copy gives it up, shared
  // arrays are duplicated first.  Returns null when the host cannot copy.
  qaArray* releaseToHost() {
    if (handle_.use_count() == 1 && handle_->owned()) return handle_->release();
    return VELMAR_HOST_ENTRY(qaEP_DUPLICATE, qaDuplicateArray)(handle_->get());
  }

 protected:
  friend class ArrayFactory;
  explicit Array(std::shared_ptr<detail::ArrayHandle> handle) : handle_(std::move(handle)) {}

  static std::shared_ptr<detail::ArrayHandle> create(qaClassID classID,
                                                     const ArrayDimensions& dims, bool zeroed) {
    auto* make = zeroed ? VELMAR_HOST_ENTRY(qaEP_CREATE_NUMERIC, qaCreateNumericArray)
                        : VELMAR_HOST_ENTRY(qaEP_CREATE_UNINIT_NUMERIC, qaCreateUninitNumericArray);
    qaArray* array = make(dims.size(), dims.data(), classID, qaREAL);
    if (array == nullptr) throw ArrayCreationException();
    return std::make_shared<detail::ArrayHandle>(array, true);
  }

  void* data() const { return VELMAR_HOST_ENTRY(qaEP_GET_DATA, qaGetData)(get()); }

 private:
  std::shared_ptr<detail::ArrayHandle> handle_;
};

// A host array of element type T.  Elements are in column-major order.
template <class T>
class TypedArray : public Array {
 public:
  using iterator = T*;
  using const_iterator = const T*;

  // Converts an Array; throws TypeMismatchException for another class.
  TypedArray(const Array& other) : Array(other) {  // NOLINT: implicit like the host's
    if (getClassID() != classOf<T>()) throw TypeMismatchException();
  }

  T* begin() { return static_cast<T*>(data()); }
  T* end() { return begin() + getNumberOfElements(); }
  const T* begin() const { return static_cast<const T*>(data()); }
  const T* end() const { return begin() + getNumberOfElements(); }
  T& operator[](size_t index) { return begin()[index]; }
  const T& operator[](size_t index) const { return begin()[index]; }

 protected:
  friend class ArrayFactory;
  explicit TypedArray(std::shared_ptr<detail::ArrayHandle> handle) : Array(std::move(handle)) {}
};

// A character array: UTF-16 code units.
class CharArray : public TypedArray<char16_t> {
 public:
  CharArray(const Array& other) : TypedArray<char16_t>(other) {}  // NOLINT

  // One byte per character; throws NonAsciiCharInInputDataException for
  // characters outside ASCII.
  std::string toAscii() const {
    std::string text;
    text.reserve(getNumberOfElements());
    for (char16_t unit : *this) {
      if (unit > 127) throw NonAsciiCharInInputDataException();
      text.push_back(static_cast<char>(unit));
    }
    return text;
  }
};

// Creates host arrays.
class ArrayFactory {
 public:
  // A zero-filled array.
  template <class T>
  TypedArray<T> createArray(const ArrayDimensions& dims) {
    return TypedArray<T>(create(classOf<T>(), dims, true));
  }

  // An array whose elements are left uninitialised, for a caller that fills
  // every one of them itself (e.g. reads them from a file in place).
  template <class T>
  TypedArray<T> createUninitialisedArray(const ArrayDimensions& dims) {
    return TypedArray<T>(create(classOf<T>(), dims, false));
  }

  // An array holding the elements [first, last) in column-major order; the
  // element count must equal the product of dims.
  template <class T>
  TypedArray<T> createArray(const ArrayDimensions& dims, const T* first, const T* last) {
    TypedArray<T> array(create(classOf<T>(), dims, false));
    const size_t count = array.getNumberOfElements();
    if (static_cast<size_t>(last - first) != count) {
      throw engine::Exception("Element count does not match the array dimensions");
    }
    if (count != 0) std::memcpy(array.begin(), first, count * sizeof(T));
    return array;
  }

  template <class T>
  TypedArray<T> createScalar(T value) {
    TypedArray<T> array(create(classOf<T>(), {1, 1}, false));
    array[0] = value;
    return array;
  }

  // A 1-by-N character array, one character per byte; throws
  // NonAsciiCharInInputDataException when a byte is 128 or more.
  CharArray createCharArray(const std::string& text) {
    for (char byte : text) {
      if (static_cast<unsigned char>(byte) > 127) throw NonAsciiCharInInputDataException();
    }
    TypedArray<char16_t> array(create(qaCHAR_CLASS, {1, text.size()}, false));
    std::copy(text.begin(), text.end(), array.begin());
    return CharArray(array);
  }

 private:
  static std::shared_ptr<detail::ArrayHandle> create(qaClassID classID,
                                                     const ArrayDimensions& dims, bool zeroed) {
    return Array::create(classID, dims, zeroed);
  }
};

}  // namespace velmar::data

#endif  // VELMAR_MODULE_ARRAY_H_
