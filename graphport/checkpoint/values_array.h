// Conversion of a checkpoint tensor into the "checkpoint" command's two
// results.  Host arrays are created through the factory, so call these on
// the thread that entered the module.
#ifndef GRAPHPORT_CHECKPOINT_VALUES_ARRAY_H_
#define GRAPHPORT_CHECKPOINT_VALUES_ARRAY_H_

#include "graphport/checkpoint/tensor_data.h"
#include "velmar/array.h"

namespace graphport {

// A single (DT_FLOAT) or double (DT_DOUBLE) array with the tensor's
// dimensions in reverse order (1-by-1 for a scalar), filled with one copy of
// the stored elements: tensor element (i0, ..., in-1) lands at host element
// (in-1, ..., i0).  `tensor.dtype` must be kDtFloat or kDtDouble and its
// bytes must hold exactly the elements of its shape (readTensor checks
// both); the factory refuses a byte count that does not match.
velmar::data::Array makeValuesArray(velmar::data::ArrayFactory& factory, const TensorData& tensor);

// A 1-by-1 uint64 array holding the number of dimensions of the tensor.
velmar::data::Array makeRankScalar(velmar::data::ArrayFactory& factory, const TensorData& tensor);

}  // namespace graphport

#endif  // GRAPHPORT_CHECKPOINT_VALUES_ARRAY_H_
