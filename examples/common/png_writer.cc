/*
 * Writes an RgbImage as a non-interlaced 8-bit RGB PNG through libpng. The file is opened first,
 * then the write and info structures are created, a setjmp point catches libpng errors, and rows
 * go out top to bottom before the structures are released. Each failure becomes a
 * std::runtime_error naming the path.
 */
#include "png_writer.h"

#include <png.h>

#include <cstdio>
#include <memory>

namespace velmar::examples {

void writePng(const std::string& path, const RgbImage& image) {
  // The deleter closes the file on every exit, including the throws below.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file) throw std::runtime_error("Cannot open " + path + " for writing");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (png == nullptr || info == nullptr) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("Cannot set up PNG writing for " + path);
  }
  // libpng reports errors by longjmp; nothing below owns resources that a
  // jump back here would skip.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("Cannot write PNG file " + path);
  }
  png_init_io(png, file.get());
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < image.height; ++y) {
    // Row y starts y·width·3 bytes in; the size_t cast keeps that product from overflowing int.
    png_write_row(png, image.pixels.data() + static_cast<size_t>(y) * image.width * 3);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
}

}  // namespace velmar::examples
