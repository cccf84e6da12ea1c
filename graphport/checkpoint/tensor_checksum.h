// The checksum that a TensorFlow tensor bundle records, masked, in the
// entry of every tensor (BundleEntryProto.crc32c), over the tensor's stored
// bytes.
//
// Numeric tensors: the CRC-32C of the stored bytes (crc32c::value).  String
// tensors (DT_STRING) are stored as the varint lengths of their elements, 4
// bytes (the masked CRC-32C of the lengths), then the elements' bytes one
// after another; their checksum covers each length as a little-endian 32-bit
// integer (64-bit when it needs more), then those 4 bytes, then the
// elements' bytes.
//
// Stateless; may be called from any thread.
#ifndef GRAPHPORT_CHECKPOINT_TENSOR_CHECKSUM_H_
#define GRAPHPORT_CHECKPOINT_TENSOR_CHECKSUM_H_

#include <cstddef>
#include <cstdint>
#include <optional>

namespace graphport {

// The checksum of a string tensor of `elements` elements stored in the
// `size` bytes at `bytes`; none when they do not hold that many elements (a
// length ends early or takes more than 10 bytes, or the 4 bytes or the
// elements' bytes run past the end).  Bytes after the last element are not
// covered: a reader stops there.
std::optional<uint32_t> stringTensorChecksum(const char* bytes, size_t size, uint64_t elements);

}  // namespace graphport

#endif  // GRAPHPORT_CHECKPOINT_TENSOR_CHECKSUM_H_
