#include "graphport/checkpoint/values_array.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace graphport {
namespace {

// The shape reversed; a scalar is 1-by-1.
velmar::data::ArrayDimensions hostDimensions(const std::vector<int32_t>& shape) {
  if (shape.empty()) return {1, 1};
  return velmar::data::ArrayDimensions(shape.rbegin(), shape.rend());
}

template <class T>
velmar::data::Array makeTypedValues(velmar::data::ArrayFactory& factory,
                                    const TensorData& tensor) {
  // The buffer comes from operator new[], so it is aligned for T.
  const auto* first = reinterpret_cast<const T*>(tensor.data.get());
  return factory.createArray<T>(hostDimensions(tensor.shape), first,
                                first + tensor.size / sizeof(T));
}

}  // namespace

velmar::data::Array makeValuesArray(velmar::data::ArrayFactory& factory, const TensorData& tensor) {
  switch (tensor.dtype) {
    case kDtFloat:
      return makeTypedValues<float>(factory, tensor);
    case kDtDouble:
      return makeTypedValues<double>(factory, tensor);
    default:
      throw std::invalid_argument("No host array class for DataType " +
                                  std::to_string(tensor.dtype));
  }
}

velmar::data::Array makeRankScalar(velmar::data::ArrayFactory& factory, const TensorData& tensor) {
  return factory.createScalar<uint64_t>(tensor.shape.size());
}

}  // namespace graphport
