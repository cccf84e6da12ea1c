// CRC-32C (Castagnoli polynomial), the checksum of LevelDB table blocks and
// of the tensors of a TensorFlow tensor bundle, and the mask that both apply
// to the checksums they store.
//
// extend() runs the SSE4.2 crc32 instruction on three interleaved streams
// when the processor has it (detected once, at first use) and an 8-way
// sliced table otherwise.  Stateless apart from constant tables built on
// first use; may be called from any thread.
#ifndef GRAPHPORT_CHECKPOINT_CRC32C_H_
#define GRAPHPORT_CHECKPOINT_CRC32C_H_

#include <cstddef>
#include <cstdint>

namespace graphport::crc32c {

// The CRC-32C of the bytes whose CRC-32C is `crc`, followed by the `size`
// bytes at `data`.  extend(0, ...) starts a new checksum, so
// extend(extend(0, a), b) is the checksum of a then b.
uint32_t extend(uint32_t crc, const void* data, size_t size);

inline uint32_t value(const void* data, size_t size) { return extend(0, data, size); }

// Stored checksums are masked, so that the checksum of bytes that hold
// checksums themselves does not degenerate.
inline constexpr uint32_t kMaskDelta = 0xa282ead8u;

constexpr uint32_t mask(uint32_t crc) { return ((crc >> 15) | (crc << 17)) + kMaskDelta; }

constexpr uint32_t unmask(uint32_t masked) {
  const uint32_t rotated = masked - kMaskDelta;
  return (rotated >> 17) | (rotated << 15);
}

// The two ways extend() computes, for tests and benchmarks.  extendTable
// works everywhere; extendHardware only where hardwareAvailable() is true.
bool hardwareAvailable();
uint32_t extendTable(uint32_t crc, const void* data, size_t size);
uint32_t extendHardware(uint32_t crc, const void* data, size_t size);

}  // namespace graphport::crc32c

#endif  // GRAPHPORT_CHECKPOINT_CRC32C_H_
