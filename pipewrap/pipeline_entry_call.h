// Calling a compiled pipeline entry: `count` buffer descriptor pointers in
// order, then four doubles.  On x86-64 the doubles travel in vector
// registers, so an entry that declares them elsewhere among its pointer
// parameters accepts the same call.
#ifndef VELMAR_PIPEWRAP_PIPELINE_ENTRY_CALL_H_
#define VELMAR_PIPEWRAP_PIPELINE_ENTRY_CALL_H_

#include <array>
#include <cstddef>
#include <utility>

#include "pipeline_buffers.h"

namespace velmar::pipewrap {

namespace detail {

template <size_t>
using BufferPointer = halide_buffer_t*;

template <size_t... I>
int callEntry(void* entry, PipelineBuffers& buffers, const std::array<double, 4>& scalars,
              std::index_sequence<I...>) {
  using Entry = int (*)(BufferPointer<I>..., double, double, double, double);
  return reinterpret_cast<Entry>(entry)(buffers.buffer(I)..., scalars[0], scalars[1],
                                        scalars[2], scalars[3]);
}

}  // namespace detail

// Runs `entry` on the first `Count` descriptors of `buffers` (which holds at
// least that many) and the scalars; returns the entry's status, 0 for
// success.
template <size_t Count>
int callPipelineEntry(void* entry, PipelineBuffers& buffers,
                      const std::array<double, 4>& scalars) {
  return detail::callEntry(entry, buffers, scalars, std::make_index_sequence<Count>());
}

}  // namespace velmar::pipewrap

#endif  // VELMAR_PIPEWRAP_PIPELINE_ENTRY_CALL_H_
