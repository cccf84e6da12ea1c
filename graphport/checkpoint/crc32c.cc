#include "graphport/checkpoint/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace graphport::crc32c {
namespace {

// The polynomial, bit-reversed.
constexpr uint32_t kPolynomial = 0x82f63b78u;

// Table k maps a byte to the register after that byte and k zero bytes,
// starting from a zero register: the tables of the 8-way sliced loop.
using ByteTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr ByteTables makeByteTables() {
  ByteTables tables{};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    uint32_t crc = byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (crc & 1 ? kPolynomial : 0);
    tables[0][byte] = crc;
  }
  for (size_t k = 1; k < tables.size(); ++k) {
    for (uint32_t byte = 0; byte < 256; ++byte) {
      const uint32_t before = tables[k - 1][byte];
      tables[k][byte] = (before >> 8) ^ tables[0][before & 0xff];
    }
  }
  return tables;
}

constexpr ByteTables kByteTables = makeByteTables();

uint32_t stepByte(uint32_t crc, uint8_t byte) {
  return kByteTables[0][(crc ^ byte) & 0xff] ^ (crc >> 8);
}

uint64_t loadLittleEndian64(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

uint32_t extendTable(uint32_t crc, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t reg = ~crc;
  for (; size >= 8; p += 8, size -= 8) {
    const uint64_t word = loadLittleEndian64(p) ^ reg;
    reg = kByteTables[7][word & 0xff] ^ kByteTables[6][(word >> 8) & 0xff] ^
          kByteTables[5][(word >> 16) & 0xff] ^ kByteTables[4][(word >> 24) & 0xff] ^
          kByteTables[3][(word >> 32) & 0xff] ^ kByteTables[2][(word >> 40) & 0xff] ^
          kByteTables[1][(word >> 48) & 0xff] ^ kByteTables[0][word >> 56];
  }
  for (; size > 0; ++p, --size) reg = stepByte(reg, *p);
  return ~reg;
}

#if defined(__x86_64__)

namespace {

// Bytes per stream of the interleaved loops: long streams for the bulk
// (three of them, 24 KiB, stay within L1), short ones for the rest.
constexpr size_t kLongStream = 8192;
constexpr size_t kShortStream = 256;

// The register after `length` zero bytes, a linear map of the register
// before, applied one register byte at a time through four tables: carries
// one stream's register past the stream that follows it.
class ZeroShift {
 public:
  explicit ZeroShift(size_t length) {
    uint32_t images[32];
    for (int bit = 0; bit < 32; ++bit) {
      uint32_t reg = uint32_t{1} << bit;
      for (size_t i = 0; i < length; ++i) reg = stepByte(reg, 0);
      images[bit] = reg;
    }
    for (int k = 0; k < 4; ++k) {
      for (uint32_t byte = 0; byte < 256; ++byte) {
        uint32_t image = 0;
        for (int bit = 0; bit < 8; ++bit) {
          if (byte & (1u << bit)) image ^= images[8 * k + bit];
        }
        tables_[k][byte] = image;
      }
    }
  }

  uint32_t operator()(uint32_t reg) const {
    return tables_[0][reg & 0xff] ^ tables_[1][(reg >> 8) & 0xff] ^
           tables_[2][(reg >> 16) & 0xff] ^ tables_[3][reg >> 24];
  }

 private:
  uint32_t tables_[4][256];
};

struct ZeroShifts {
  ZeroShift longStream{kLongStream};
  ZeroShift shortStream{kShortStream};
};

const ZeroShifts& zeroShifts() {
  static const ZeroShifts shifts;
  return shifts;
}

__attribute__((target("sse4.2"))) inline uint64_t step64(uint64_t reg, const uint8_t* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return _mm_crc32_u64(reg, word);
}

// Runs the register over as many whole blocks of three `stream`-byte
// streams as `size` holds: the three registers advance together, since one
// crc32 instruction's latency is three times its issue interval, and are
// then joined by shifting.
__attribute__((target("sse4.2"))) inline void threeStreams(uint64_t& reg, const uint8_t*& p,
                                                            size_t& size, size_t stream,
                                                            const ZeroShift& shift) {
  for (; size >= 3 * stream; size -= 3 * stream) {
    uint64_t second = 0;
    uint64_t third = 0;
    const uint8_t* const end = p + stream;
    for (; p < end; p += 8) {
      reg = step64(reg, p);
      second = step64(second, p + stream);
      third = step64(third, p + 2 * stream);
    }
    reg = shift(static_cast<uint32_t>(reg)) ^ second;
    reg = shift(static_cast<uint32_t>(reg)) ^ third;
    p += 2 * stream;
  }
}

}  // namespace

bool hardwareAvailable() {
  // Initialised here too, in case this runs in a static constructor that
  // precedes the run-time library's own.
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") != 0;
  }();
  return available;
}

__attribute__((target("sse4.2"))) uint32_t extendHardware(uint32_t crc, const void* data,
                                                          size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t reg = ~crc;
  for (; size > 0 && reinterpret_cast<uintptr_t>(p) % 8 != 0; ++p, --size) {
    reg = _mm_crc32_u8(static_cast<uint32_t>(reg), *p);
  }
  const ZeroShifts& shifts = zeroShifts();
  threeStreams(reg, p, size, kLongStream, shifts.longStream);
  threeStreams(reg, p, size, kShortStream, shifts.shortStream);
  for (; size >= 8; p += 8, size -= 8) reg = step64(reg, p);
  for (; size > 0; ++p, --size) reg = _mm_crc32_u8(static_cast<uint32_t>(reg), *p);
  return ~static_cast<uint32_t>(reg);
}

#else

bool hardwareAvailable() { return false; }

uint32_t extendHardware(uint32_t crc, const void* data, size_t size) {
  return extendTable(crc, data, size);
}

#endif

uint32_t extend(uint32_t crc, const void* data, size_t size) {
  static const auto implementation = hardwareAvailable() ? extendHardware : extendTable;
  return implementation(crc, data, size);
}

}  // namespace graphport::crc32c
