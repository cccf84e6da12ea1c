// The index keys under which a partitioned variable's slices are stored:
// an order-preserving encoding of (0, variable name, rank, then start and
// length of each dimension, length -1 for a whole dimension).
// Stateless; any thread.
#ifndef TFINSPECT_SLICE_KEY_H_
#define TFINSPECT_SLICE_KEY_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tfinspect {

// One dimension of a slice; length -1 takes the whole dimension.
struct SliceExtent {
  int64_t start = 0;
  int64_t length = -1;
};

std::string encodeSliceKey(const std::string& name, const std::vector<SliceExtent>& extents);

}  // namespace tfinspect

#endif  // TFINSPECT_SLICE_KEY_H_
