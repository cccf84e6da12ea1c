// Halide runtime buffer descriptors for host arrays.
//
// A pipeline entry reads and writes plain column-major data blocks through
// halide_buffer_t descriptors.  PipelineBuffers describes a fixed list of
// arrays once, in the order given, and owns every descriptor and dimension
// record until it is destroyed; the arrays' data stay the caller's.  Objects
// are independent: any thread may use its own.
#ifndef VELMAR_PIPEWRAP_PIPELINE_BUFFERS_H_
#define VELMAR_PIPEWRAP_PIPELINE_BUFFERS_H_

#include <HalideRuntime.h>

#include <cstddef>
#include <vector>

#include "velmar/qa.h"

namespace velmar::pipewrap {

// What a descriptor needs to know about one host array.
struct ArrayLayout {
  qaClassID classID;
  void* data;          // null for an empty array
  const size_t* dims;  // column-major sizes
  size_t ndim;
};

// The Halide element type that describes an element of `classID` (one lane).
halide_type_t pipelineTypeOf(qaClassID classID);

// Whether every size and every stride of `array` fits the 32-bit signed
// fields of a dimension record.
bool fitsPipelineLimits(const ArrayLayout& array);

class PipelineBuffers {
 public:
  // Describes `count` arrays: host pointer, type, and one dimension record
  // per dimension with min 0, the size as extent and the dense column-major
  // stride.  An empty array gets a non-null host pointer to a private byte
  // (it has no elements to read), because a null host pointer asks a Halide
  // pipeline for bounds instead of running it.  Throws std::length_error
  // when an array does not fit the pipeline limits.
  PipelineBuffers(const ArrayLayout* arrays, size_t count);

  PipelineBuffers(const PipelineBuffers&) = delete;
  PipelineBuffers& operator=(const PipelineBuffers&) = delete;

  size_t size() const { return buffers_.size(); }
  halide_buffer_t* buffer(size_t index) { return &buffers_[index]; }

 private:
  std::vector<halide_buffer_t> buffers_;
  std::vector<halide_dimension_t> dimensions_;  // the records of all buffers
};

}  // namespace velmar::pipewrap

#endif  // VELMAR_PIPEWRAP_PIPELINE_BUFFERS_H_
