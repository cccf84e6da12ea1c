// The program's own zlib crc32() (tfinspect/zlib_crc32.cc): zlib's results
// for every length and alignment its faster loops split a buffer by, and
// the dynamic linker binding calls to it rather than to zlib.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tfinspect {
namespace {

// CRC-32 one bit at a time, straight from its definition.
uint32_t referenceCrc32(const unsigned char* bytes, size_t size) {
  uint32_t reg = 0xffffffffu;
  for (size_t i = 0; i < size; ++i) {
    reg ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) reg = (reg >> 1) ^ (reg & 1 ? 0xedb88320u : 0);
  }
  return ~reg;
}

const Bytef* bytesOf(const std::string& text) { return reinterpret_cast<const Bytef*>(text.data()); }

TEST(ZlibCrc32, GivesTheKnownChecksums) {
  struct Case {
    std::string text;
    uLong crc;
  };
  for (const Case& c : {Case{"", 0}, Case{"a", 0xe8b7be43u}, Case{"123456789", 0xcbf43926u},
                        Case{std::string(1000, '\0'), 0x060b1780u}}) {
    EXPECT_EQ(crc32(0, bytesOf(c.text), static_cast<uInt>(c.text.size())), c.crc) << c.text.size();
  }
  EXPECT_EQ(crc32(0x12345678u, Z_NULL, 0), 0u);  // zlib's initial value
}

TEST(ZlibCrc32, MatchesTheDefinitionAtEveryLengthAlignmentAndSplit) {
  std::vector<unsigned char> bytes((size_t{1} << 20) + 64);
  uint32_t state = 1;
  for (unsigned char& b : bytes) b = static_cast<unsigned char>((state = state * 1103515245u + 12345u) >> 24);
  for (size_t size : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{63}, size_t{64},
                      size_t{65}, size_t{255}, size_t{256}, size_t{4097}, size_t{8192},
                      size_t{1} << 20}) {
    for (size_t offset = 0; offset < 4; ++offset) {
      const unsigned char* start = bytes.data() + offset;
      const uint32_t expected = referenceCrc32(start, size);
      EXPECT_EQ(crc32(0, start, static_cast<uInt>(size)), expected) << size << " at " << offset;
      // Extended piece by piece, as libzip does.
      const size_t split = size / 3;
      const uLong first = crc32(0, start, static_cast<uInt>(split));
      EXPECT_EQ(crc32(first, start + split, static_cast<uInt>(size - split)), expected)
          << size << " split at " << split;
    }
  }
}

TEST(ZlibCrc32, IsTheDefinitionLibrariesBindTo) {
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "crc32"), reinterpret_cast<void*>(&crc32));
}

}  // namespace
}  // namespace tfinspect
