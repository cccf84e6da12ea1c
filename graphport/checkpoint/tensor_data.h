// TensorData: one tensor read from a checkpoint (element type, shape and the
// stored bytes).  The bytes of a float or double tensor are read straight
// into the data block of the host array that the "checkpoint" command
// returns, so they are never copied; every other type keeps them in a plain
// buffer.  Owns both; lives for one command call on the thread that entered
// the module (host arrays are used there only).
#ifndef GRAPHPORT_CHECKPOINT_TENSOR_DATA_H_
#define GRAPHPORT_CHECKPOINT_TENSOR_DATA_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "velmar/module/array.h"

namespace graphport {

// TensorFlow DataType values that the "checkpoint" command converts.
constexpr int32_t kDtFloat = 1;
constexpr int32_t kDtDouble = 2;

// Bytes per element of a converted DataType; 0 for every other value.
constexpr size_t elementWidth(int32_t dtype) {
  return dtype == kDtFloat ? sizeof(float) : dtype == kDtDouble ? sizeof(double) : 0;
}

struct TensorData {
  int32_t dtype = 0;           // DataType of the entry
  std::vector<int32_t> shape;  // outermost dimension first; empty for a scalar
  size_t size = 0;             // number of stored bytes
  // kDtFloat and kDtDouble: a single or double host array with the shape's
  // dimensions reversed (see hostDimensions) whose data block holds the
  // stored bytes.  Empty for other types and once makeValuesArray has
  // handed it over.
  std::optional<velmar::data::Array> values;
  // Every other type: the entry's bytes exactly as stored.
  std::unique_ptr<char[]> bytes;
};

}  // namespace graphport

#endif  // GRAPHPORT_CHECKPOINT_TENSOR_DATA_H_
