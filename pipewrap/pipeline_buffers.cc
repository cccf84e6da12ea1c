#include "pipeline_buffers.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "velmar/class_traits.h"

namespace velmar::pipewrap {

namespace {

// Stands in for the data of empty arrays; never read or written.
uint8_t emptyArrayByte;

constexpr uint64_t kMaxDescriptorValue = std::numeric_limits<int32_t>::max();

}  // namespace

halide_type_t pipelineTypeOf(qaClassID classID) {
  // Logical and character elements are unsigned bytes and UTF-16 code units;
  // an unknown class is described as bytes.
  const ClassTraits* traits = findClass(classID);
  if (traits == nullptr) return halide_type_t(halide_type_uint, 8);
  const auto bits = static_cast<uint8_t>(8 * traits->elementSize);
  switch (traits->kind) {
    case ElementKind::kFloat: return halide_type_t(halide_type_float, bits);
    case ElementKind::kSigned: return halide_type_t(halide_type_int, bits);
    default: return halide_type_t(halide_type_uint, bits);
  }
}

bool fitsPipelineLimits(const ArrayLayout& array) {
  // The stride of dimension d is the product of the sizes before it; testing
  // each factor before multiplying keeps the product below 2^62.
  uint64_t stride = 1;
  for (size_t d = 0; d < array.ndim; ++d) {
    if (array.dims[d] > kMaxDescriptorValue || stride > kMaxDescriptorValue) return false;
    stride *= array.dims[d];
  }
  return true;
}

PipelineBuffers::PipelineBuffers(const ArrayLayout* arrays, size_t count) : buffers_(count) {
  size_t recordCount = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!fitsPipelineLimits(arrays[i])) {
      throw std::length_error("An array is too large for a pipeline buffer descriptor.");
    }
    recordCount += arrays[i].ndim;
  }
  dimensions_.resize(recordCount);

  halide_dimension_t* records = dimensions_.data();
  for (size_t i = 0; i < count; ++i) {
    const ArrayLayout& array = arrays[i];
    halide_buffer_t& buffer = buffers_[i];  // zero-filled: no device, flags 0
    buffer.host = array.data != nullptr ? static_cast<uint8_t*>(array.data) : &emptyArrayByte;
    buffer.type = pipelineTypeOf(array.classID);
    buffer.dimensions = static_cast<int32_t>(array.ndim);
    buffer.dim = records;
    int64_t stride = 1;
    for (size_t d = 0; d < array.ndim; ++d) {
      records[d] = halide_dimension_t(0, static_cast<int32_t>(array.dims[d]),
                                      static_cast<int32_t>(stride));
      stride *= static_cast<int64_t>(array.dims[d]);
    }
    records += array.ndim;
  }
}

}  // namespace velmar::pipewrap
