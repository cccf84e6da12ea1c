// Writing 8-bit RGB images as PNG files, for the demos.
#ifndef VELMAR_EXAMPLES_PNG_WRITER_H_
#define VELMAR_EXAMPLES_PNG_WRITER_H_

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmar::examples {

// An RGB image, rows top to bottom, three bytes per pixel.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // height × width × 3

  RgbImage(int w, int h, uint8_t fill = 0)
      : width(w), height(h), pixels(static_cast<size_t>(w) * h * 3, fill) {}
  uint8_t* at(int x, int y) { return pixels.data() + (static_cast<size_t>(y) * width + x) * 3; }
};

// Writes `image` to `path`; throws std::runtime_error on failure.
void writePng(const std::string& path, const RgbImage& image);

}  // namespace velmar::examples

#endif  // VELMAR_EXAMPLES_PNG_WRITER_H_
