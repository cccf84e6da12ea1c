#include "tfinspect/slice_key.h"

namespace tfinspect {
namespace {

// An unsigned number: its byte count, then its bytes, most significant first.
void appendNumber(std::string& out, uint64_t value) {
  char bytes[8];
  int length = 0;
  for (; value != 0; value >>= 8) bytes[length++] = static_cast<char>(value & 0xff);
  out += static_cast<char>(length);
  while (length > 0) out += bytes[--length];
}

// A string with 0x00 written as 00 ff and 0xff as ff 00, ended by 00 01.
void appendString(std::string& out, const std::string& text) {
  for (char c : text) {
    out += c;
    if (c == '\0') out += '\xff';
    if (c == '\xff') out += '\0';
  }
  out += '\0';
  out += '\x01';
}

// A signed number in 1 to 10 bytes: big-endian two's complement, the value
// sign-extended to the length, whose leading bits (one per extra byte,
// counted in unary: 1 for a positive number, 0 for a negative one) are
// flipped so that the bytes sort as the numbers do.
void appendSignedNumber(std::string& out, int64_t value) {
  const uint64_t magnitude = value < 0 ? ~static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  int bits = 0;
  while (bits < 64 && (magnitude >> bits) != 0) ++bits;
  const int length = bits / 7 + 1;  // 7 payload bits per byte, less the sign
  unsigned char buffer[10];
  const unsigned char sign = value < 0 ? 0xff : 0x00;
  for (int i = 0; i < 10; ++i) {
    const int shift = 8 * (9 - i);
    buffer[i] = shift >= 64 ? sign : static_cast<unsigned char>(static_cast<uint64_t>(value) >> shift);
  }
  unsigned char* begin = buffer + 10 - length;
  // `length` header bits: ones followed by a zero, written over the sign bits.
  for (int bit = 0; bit < length; ++bit) begin[bit / 8] ^= static_cast<unsigned char>(0x80 >> (bit % 8));
  out.append(reinterpret_cast<const char*>(begin), length);
}

}  // namespace

std::string encodeSliceKey(const std::string& name, const std::vector<SliceExtent>& extents) {
  std::string key;
  appendNumber(key, 0);
  appendString(key, name);
  appendNumber(key, extents.size());
  for (const SliceExtent& extent : extents) {
    appendSignedNumber(key, extent.start);
    appendSignedNumber(key, extent.length);
  }
  return key;
}

}  // namespace tfinspect
