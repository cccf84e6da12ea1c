#include "graphport/checkpoint/tensor_checksum.h"

#include <cstring>

#include "graphport/checkpoint/crc32c.h"

namespace graphport {
namespace {

constexpr size_t kLengthsChecksumBytes = 4;

// A base-128 varint of at most 10 bytes at `*p`, before `end`; advances
// `*p`.  False when it ends first or runs longer.
bool readVarint(const unsigned char** p, const unsigned char* end, uint64_t* value) {
  *value = 0;
  for (int i = 0; i < 10 && *p < end; ++i) {
    const unsigned char byte = *(*p)++;
    *value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    if (byte < 0x80) return true;
  }
  return false;
}

// Extends `crc` by `value` as `width` little-endian bytes.
uint32_t extendLittleEndian(uint32_t crc, uint64_t value, size_t width) {
  unsigned char bytes[8];
  for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  return crc32c::extend(crc, bytes, width);
}

}  // namespace

std::optional<uint32_t> stringTensorChecksum(const char* bytes, size_t size, uint64_t elements) {
  // Every length takes at least one byte, so this bounds the loop by `size`.
  if (elements > size) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  const unsigned char* const end = p + size;
  uint32_t crc = 0;
  uint64_t elementBytes = 0;
  for (uint64_t i = 0; i < elements; ++i) {
    uint64_t length = 0;
    if (!readVarint(&p, end, &length)) return std::nullopt;
    crc = extendLittleEndian(crc, length, length > UINT32_MAX ? 8 : 4);
    if (__builtin_add_overflow(elementBytes, length, &elementBytes)) return std::nullopt;
  }
  const auto left = static_cast<uint64_t>(end - p);
  if (left < kLengthsChecksumBytes || elementBytes > left - kLengthsChecksumBytes) {
    return std::nullopt;
  }
  return crc32c::extend(crc, p, kLengthsChecksumBytes + elementBytes);
}

}  // namespace graphport
