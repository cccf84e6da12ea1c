// The "checkpoint" command's two results, made from a checkpoint tensor.
// Host arrays are involved, so call these on the thread that entered the
// module.
#ifndef GRAPHPORT_CHECKPOINT_VALUES_ARRAY_H_
#define GRAPHPORT_CHECKPOINT_VALUES_ARRAY_H_

#include <cstdint>
#include <vector>

#include "graphport/checkpoint/tensor_data.h"
#include "velmar/module/array.h"

namespace graphport {

// The host dimensions of a tensor of `shape`: the shape reversed, 1-by-1 for
// a scalar.  The stored (row-major) element order is then the host's
// column-major order, so the stored bytes need no reordering: tensor element
// (i0, ..., in-1) is host element (in-1, ..., i0).
velmar::data::ArrayDimensions hostDimensions(const std::vector<int32_t>& shape);

// The single (DT_FLOAT) or double (DT_DOUBLE) array that readTensor read
// `tensor`'s bytes into, handed over without a copy; `tensor` keeps its
// dtype, shape and size but no longer holds the array.  Throws
// std::invalid_argument when `tensor` holds no host array (another DataType,
// or the array was already handed over).
velmar::data::Array makeValuesArray(TensorData& tensor);

// A 1-by-1 uint64 array holding the number of dimensions of the tensor.
velmar::data::Array makeRankScalar(velmar::data::ArrayFactory& factory, const TensorData& tensor);

}  // namespace graphport

#endif  // GRAPHPORT_CHECKPOINT_VALUES_ARRAY_H_
