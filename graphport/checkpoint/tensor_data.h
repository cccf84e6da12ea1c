// TensorData: one tensor read from a checkpoint (element type, shape and the
// stored bytes).  Owns its byte buffer; lives for one command call.
#ifndef GRAPHPORT_CHECKPOINT_TENSOR_DATA_H_
#define GRAPHPORT_CHECKPOINT_TENSOR_DATA_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace graphport {

// TensorFlow DataType values that the "checkpoint" command converts.
constexpr int32_t kDtFloat = 1;
constexpr int32_t kDtDouble = 2;

// Bytes per element of a converted DataType; 0 for every other value.
constexpr size_t elementWidth(int32_t dtype) {
  return dtype == kDtFloat ? sizeof(float) : dtype == kDtDouble ? sizeof(double) : 0;
}

struct TensorData {
  int32_t dtype = 0;             // DataType of the entry
  std::vector<int32_t> shape;    // outermost dimension first; empty for a scalar
  std::unique_ptr<char[]> data;  // the entry's bytes exactly as stored
  size_t size = 0;               // number of bytes in `data`
};

}  // namespace graphport

#endif  // GRAPHPORT_CHECKPOINT_TENSOR_DATA_H_
