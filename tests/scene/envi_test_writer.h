// A small ENVI writer for the tests: writes a raw data file in any
// interleave, byte order and type, after a header offset, with a header
// holding the fields given, from a function giving each value.  Independent
// of GDAL and of the code under test.
#ifndef VELMAR_TESTS_SCENE_ENVI_TEST_WRITER_H_
#define VELMAR_TESTS_SCENE_ENVI_TEST_WRITER_H_

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace velmar::scene::testing {

enum class EnviType { kInt16 = 2, kFloat32 = 4, kFloat64 = 5, kUInt16 = 12 };

struct EnviShape {
  int rows = 5;
  int cols = 7;
  int bands = 3;
  EnviType type = EnviType::kFloat32;
  std::string interleave = "bsq";
  int byteOrder = 0;  // 0 little-endian, 1 big-endian
  int headerOffset = 0;
  std::vector<std::string> headerLines;  // extra "key = value" lines
};

inline size_t typeBytes(EnviType type) {
  return type == EnviType::kFloat64 ? 8 : type == EnviType::kFloat32 ? 4 : 2;
}

// Appends `value` converted to the file's type in its byte order.
inline void appendValue(std::string& bytes, double value, const EnviShape& shape) {
  unsigned char raw[8];
  const size_t size = typeBytes(shape.type);
  switch (shape.type) {
    case EnviType::kInt16: { const int16_t v = static_cast<int16_t>(value); std::memcpy(raw, &v, 2); break; }
    case EnviType::kUInt16: { const uint16_t v = static_cast<uint16_t>(value); std::memcpy(raw, &v, 2); break; }
    case EnviType::kFloat32: { const float v = static_cast<float>(value); std::memcpy(raw, &v, 4); break; }
    case EnviType::kFloat64: std::memcpy(raw, &value, 8); break;
  }
  if (shape.byteOrder == 1) {
    for (size_t i = 0; i < size / 2; ++i) std::swap(raw[i], raw[size - 1 - i]);
  }
  bytes.append(reinterpret_cast<char*>(raw), size);
}

// Writes STEM.img and STEM.hdr; value(r, c, b) gives each value.
inline void writeEnvi(const std::string& stem, const EnviShape& shape,
                      const std::function<double(int, int, int)>& value) {
  std::string bytes(static_cast<size_t>(shape.headerOffset), '\x5a');
  const int R = shape.rows, C = shape.cols, B = shape.bands;
  if (shape.interleave == "bsq") {
    for (int b = 0; b < B; ++b)
      for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c) appendValue(bytes, value(r, c, b), shape);
  } else if (shape.interleave == "bil") {
    for (int r = 0; r < R; ++r)
      for (int b = 0; b < B; ++b)
        for (int c = 0; c < C; ++c) appendValue(bytes, value(r, c, b), shape);
  } else {
    for (int r = 0; r < R; ++r)
      for (int c = 0; c < C; ++c)
        for (int b = 0; b < B; ++b) appendValue(bytes, value(r, c, b), shape);
  }
  std::ofstream(stem + ".img", std::ios::binary) << bytes;
  std::ofstream header(stem + ".hdr");
  header << "ENVI\nsamples = " << C << "\nlines = " << R << "\nbands = " << B
         << "\nheader offset = " << shape.headerOffset << "\nfile type = ENVI Standard\ndata type = "
         << static_cast<int>(shape.type) << "\ninterleave = " << shape.interleave
         << "\nbyte order = " << shape.byteOrder << "\n";
  for (const std::string& line : shape.headerLines) header << line << "\n";
}

}  // namespace velmar::scene::testing

#endif  // VELMAR_TESTS_SCENE_ENVI_TEST_WRITER_H_
