// The host's arrays: class, dimensions and one column-major data block.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "velmar/class_traits.h"
#include "velmar/host/lent_array.h"
#include "velmar/qa.h"

namespace {

// The dimensions of an array: up to four held in place (most arrays, and
// no allocation for them), more on the heap.
class DimensionList {
 public:
  void assign(const size_t* dims, size_t count) {
    count_ = count;
    if (count <= inline_.size()) {
      std::copy(dims, dims + count, inline_.begin());
    } else {
      heap_.assign(dims, dims + count);
    }
  }
  size_t size() const { return count_; }
  const size_t* data() const { return count_ <= inline_.size() ? inline_.data() : heap_.data(); }
  size_t operator[](size_t i) const { return data()[i]; }
  const size_t* begin() const { return data(); }
  const size_t* end() const { return data() + count_; }

 private:
  size_t count_ = 0;
  std::array<size_t, 4> inline_{};
  std::vector<size_t> heap_;
};

}  // namespace

struct qaArray_tag {
  qaClassID classID = qaUNKNOWN_CLASS;
  DimensionList dims;
  size_t elementCount = 0;
  void* data = nullptr;  // null when empty; `smallData`, malloc'd, or lent
  bool ownsData = true;  // false for arrays over a caller's memory

  // Data of up to this many bytes lives in the array itself (one allocation
  // fewer for scalars and short vectors).
  static constexpr size_t kSmallBytes = 256;
  alignas(16) unsigned char smallData[kSmallBytes];

  ~qaArray_tag() {
    if (ownsData && data != smallData) std::free(data);
  }
};

namespace {

// Element size in bytes; 0 for an unknown class.
size_t elementSizeOf(qaClassID id) {
  const velmar::ClassTraits* traits = velmar::findClass(id);
  return traits != nullptr ? traits->elementSize : 0;
}

// Pads to two dimensions, drops trailing singletons beyond the second.
void setNormalisedDims(size_t ndim, const size_t* dims, DimensionList& out) {
  if (ndim < 2) {
    const size_t padded[2] = {ndim > 0 ? dims[0] : 1, 1};
    out.assign(padded, 2);
    return;
  }
  while (ndim > 2 && dims[ndim - 1] == 1) --ndim;
  out.assign(dims, ndim);
}

// An array of the given shape without data yet: its element count is set,
// its data pointer null.  Null on an unknown class, a complex request or a
// size overflow (of the element count or of its bytes), or exhausted memory.
qaArray* createHeader(size_t ndim, const size_t* dims, qaClassID classID,
                      qaComplexity complexity) {
  const size_t elementSize = elementSizeOf(classID);
  if (elementSize == 0 || complexity != qaREAL || (ndim > 0 && dims == nullptr)) {
    return nullptr;
  }
  auto* array = new (std::nothrow) qaArray_tag;
  if (array == nullptr) return nullptr;
  array->classID = classID;
  setNormalisedDims(ndim, dims, array->dims);
  size_t count = 1;
  for (size_t d : array->dims) {
    if (d != 0 && count > std::numeric_limits<size_t>::max() / d) {
      delete array;
      return nullptr;
    }
    count *= d;
  }
  if (count != 0 && count > std::numeric_limits<size_t>::max() / elementSize) {
    delete array;
    return nullptr;
  }
  array->elementCount = count;
  return array;
}

// Allocates an array; null where createHeader is, or when memory runs out.
qaArray* allocate(size_t ndim, const size_t* dims, qaClassID classID, qaComplexity complexity,
                  bool zeroed) {
  qaArray* array = createHeader(ndim, dims, classID, complexity);
  if (array == nullptr || array->elementCount == 0) return array;
  const size_t bytes = array->elementCount * elementSizeOf(classID);
  if (bytes <= qaArray_tag::kSmallBytes) {
    array->data = array->smallData;
    if (zeroed) std::memset(array->data, 0, bytes);
  } else {
    array->data = zeroed ? std::calloc(array->elementCount, elementSizeOf(classID))
                         : std::malloc(bytes);
  }
  if (array->data == nullptr) {
    delete array;
    return nullptr;
  }
  return array;
}

}  // namespace

extern "C" {

qaArray* qaCreateNumericArray(size_t ndim, const size_t* dims, qaClassID classID,
                              qaComplexity complexity) {
  return allocate(ndim, dims, classID, complexity, true);
}

qaArray* qaCreateUninitNumericArray(size_t ndim, const size_t* dims, qaClassID classID,
                                    qaComplexity complexity) {
  return allocate(ndim, dims, classID, complexity, false);
}

qaArray* qaCreateDoubleMatrix(size_t m, size_t n, qaComplexity complexity) {
  const size_t dims[2] = {m, n};
  return allocate(2, dims, qaDOUBLE_CLASS, complexity, true);
}

qaArray* qaCreateDoubleScalar(double value) {
  qaArray* array = qaCreateDoubleMatrix(1, 1, qaREAL);
  if (array != nullptr) *static_cast<double*>(array->data) = value;
  return array;
}

qaArray* qaCreateCharArrayFromUtf16(const char16_t* units, size_t count) {
  const size_t dims[2] = {1, count};
  qaArray* array = allocate(2, dims, qaCHAR_CLASS, qaREAL, false);
  if (array != nullptr && count != 0) std::memcpy(array->data, units, count * sizeof(char16_t));
  return array;
}

qaArray* qaDuplicateArray(const qaArray* source) {
  if (source == nullptr) return nullptr;
  qaArray* copy = allocate(source->dims.size(), source->dims.data(), source->classID, qaREAL,
                           false);
  if (copy != nullptr && source->elementCount != 0) {
    std::memcpy(copy->data, source->data,
                source->elementCount * elementSizeOf(source->classID));
  }
  return copy;
}

qaArray* qaCreateLentArray(size_t ndim, const size_t* dims, qaClassID classID, void* data) {
  qaArray* array = createHeader(ndim, dims, classID, qaREAL);
  if (array == nullptr) return nullptr;
  if (array->elementCount != 0) {
    if (data == nullptr) {
      delete array;
      return nullptr;
    }
    array->data = data;
  }
  array->ownsData = false;
  return array;
}

void qaDestroyArray(qaArray* array) { delete array; }

qaClassID qaGetClassID(const qaArray* array) { return array->classID; }
const char* qaGetClassName(const qaArray* array) {
  const velmar::ClassTraits* traits = velmar::findClass(array->classID);
  return traits != nullptr ? traits->name : "unknown";
}
size_t qaGetElementSize(const qaArray* array) { return elementSizeOf(array->classID); }
size_t qaGetNumberOfDimensions(const qaArray* array) { return array->dims.size(); }
const size_t* qaGetDimensions(const qaArray* array) { return array->dims.data(); }
size_t qaGetM(const qaArray* array) { return array->dims[0]; }
size_t qaGetN(const qaArray* array) {
  size_t n = 1;
  for (size_t i = 1; i < array->dims.size(); ++i) n *= array->dims[i];
  return n;
}
size_t qaGetNumberOfElements(const qaArray* array) { return array->elementCount; }
int qaIsComplex(const qaArray* /*array*/) { return 0; }
void* qaGetData(const qaArray* array) { return array->data; }

double qaGetScalar(const qaArray* array) {
  double value = std::numeric_limits<double>::quiet_NaN();
  if (array->elementCount == 0) return value;
  velmar::visitClass(array->classID, [&](auto element) {
    using Element = typename decltype(element)::type;
    value = static_cast<double>(*static_cast<const Element*>(array->data));
  });
  return value;
}

}  // extern "C"
