/*
 * Builds a checkpoint tensor's host results: the reversed dimensions, the values array moved out
 * of the tensor, and the rank.
 */
#include "graphport/checkpoint/values_array.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace graphport {

velmar::data::ArrayDimensions hostDimensions(const std::vector<int32_t>& shape) {
  if (shape.empty()) return {1, 1};
  // Reverse iterators make shape {2, 3, 4} give host dimensions {4, 3, 2}.
  return velmar::data::ArrayDimensions(shape.rbegin(), shape.rend());
}

velmar::data::Array makeValuesArray(TensorData& tensor) {
  if (!tensor.values) {
    throw std::invalid_argument("The DataType " + std::to_string(tensor.dtype) +
                                " tensor holds no host array");
  }
  velmar::data::Array values = std::move(*tensor.values);
  // Resetting makes a second call throw rather than hand over a moved-from array.
  tensor.values.reset();
  return values;
}

velmar::data::Array makeRankScalar(velmar::data::ArrayFactory& factory, const TensorData& tensor) {
  // A scalar's empty shape gives rank 0, although its host dimensions are 1-by-1.
  return factory.createScalar<uint64_t>(tensor.shape.size());
}

}  // namespace graphport
