// The program's own zlib crc32() and crc32_z() (tfinspect/zlib_crc32.cc):
// zlib's results for every length and alignment their faster loops split a
// buffer by, and the dynamic linker binding calls to them rather than to
// zlib.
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

struct Function {
  const char* name;
  uLong (*extend)(uLong crc, const Bytef* bytes, size_t size);
};

const Function kFunctions[] = {
    {"crc32", [](uLong crc, const Bytef* b, size_t n) { return crc32(crc, b, static_cast<uInt>(n)); }},
    {"crc32_z", [](uLong crc, const Bytef* b, size_t n) { return crc32_z(crc, b, n); }},
};

TEST(ZlibCrc32, GivesTheKnownChecksums) {
  struct Case {
    std::string text;
    uLong crc;
  };
  for (const Function& f : kFunctions) {
    for (const Case& c : {Case{"", 0}, Case{"a", 0xe8b7be43u}, Case{"123456789", 0xcbf43926u},
                          Case{std::string(1000, '\0'), 0x060b1780u}}) {
      EXPECT_EQ(f.extend(0, reinterpret_cast<const Bytef*>(c.text.data()), c.text.size()), c.crc)
          << f.name << " of " << c.text.size() << " bytes";
    }
    EXPECT_EQ(f.extend(0x12345678u, Z_NULL, 0), 0u) << f.name;  // zlib's initial value
  }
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
      for (const Function& f : kFunctions) {
        EXPECT_EQ(f.extend(0, start, size), expected) << f.name << " " << size << " at " << offset;
        // Extended piece by piece, as libzip does.
        const size_t split = size / 3;
        EXPECT_EQ(f.extend(f.extend(0, start, split), start + split, size - split), expected)
            << f.name << " " << size << " split at " << split;
      }
    }
  }
}

TEST(ZlibCrc32, IsTheDefinitionLibrariesBindTo) {
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "crc32"), reinterpret_cast<void*>(&crc32));
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "crc32_z"), reinterpret_cast<void*>(&crc32_z));
}

}  // namespace
}  // namespace tfinspect
