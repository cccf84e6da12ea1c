/*
 * Renders UTF-8 labels into an RGB byte buffer. The constructor starts FreeType and loads one face
 * at a fixed pixel height. draw decodes the text one code point at a time, rasterises each glyph
 * and lightens the pixels it covers. The destructor frees the face and then the library. The
 * handles are kept as untyped pointers and cast back to FreeType types in each method.
 */
#include "scene/label_font.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>

#include "scene/scene_error.h"

namespace velmar::scene {

namespace {

// Next code point of UTF-8 `text` at `i` (advancing it); '?' for bad bytes.
char32_t nextCodePoint(const std::string& text, size_t& i) {
  // The lead byte sets how many continuation bytes follow and which of its low bits start the code
  // point; e.g. 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
  const unsigned char lead = static_cast<unsigned char>(text[i++]);
  int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  char32_t c = extra == 3 ? lead & 0x07 : extra == 2 ? lead & 0x0F : extra == 1 ? lead & 0x1F : lead;
  // A lone continuation byte (0x80 to 0xBF) cannot start a character.
  if (lead >= 0x80 && extra == 0) return '?';
  for (; extra > 0; --extra) {
    if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return '?';
    c = (c << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
  }
  return c;
}

}  // namespace

LabelFont::LabelFont(int pixelHeight, const std::string& fontPath) {
  FT_Library library;
  if (FT_Init_FreeType(&library) != 0) throw SceneError("noFont", "FreeType did not start");
  library_ = library;
  FT_Face face;
  if (FT_New_Face(library, fontPath.c_str(), 0, &face) != 0) {
    // The library is released here because the destructor does not run when the constructor
    // throws.
    FT_Done_FreeType(library);
    throw SceneError("noFont", "cannot load the label font " + fontPath +
                                   " (Debian package fonts-dejavu-core)");
  }
  face_ = face;
  FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixelHeight));
}

LabelFont::~LabelFont() {
  FT_Done_Face(static_cast<FT_Face>(face_));
  FT_Done_FreeType(static_cast<FT_Library>(library_));
}

void LabelFont::draw(const std::string& text, int x, int baseline, std::vector<uint8_t>& rgb,
                     int width, int height) const {
  FT_Face face = static_cast<FT_Face>(face_);
  int penX = x;
  for (size_t i = 0; i < text.size();) {
    const char32_t code = nextCodePoint(text, i);
    // A character the face cannot load is skipped and does not move the pen.
    if (FT_Load_Char(face, code, FT_LOAD_RENDER) != 0) continue;
    const FT_GlyphSlot glyph = face->glyph;
    const FT_Bitmap& bitmap = glyph->bitmap;
    for (unsigned row = 0; row < bitmap.rows; ++row) {
      const int y = baseline - glyph->bitmap_top + static_cast<int>(row);
      if (y < 0 || y >= height) continue;
      for (unsigned col = 0; col < bitmap.width; ++col) {
        const int px = penX + glyph->bitmap_left + static_cast<int>(col);
        if (px < 0 || px >= width) continue;
        const uint8_t coverage = bitmap.buffer[row * bitmap.pitch + col];
        uint8_t* pixel = rgb.data() + (static_cast<size_t>(y) * width + px) * 3;
        for (int k = 0; k < 3; ++k) {
          // Taking the maximum with the coverage draws white over darker pixels and leaves
          // brighter ones as they are.
          pixel[k] = static_cast<uint8_t>(std::max<int>(pixel[k], coverage));
        }
      }
    }
    // The advance is in 26.6 fixed point, so shifting right by 6 gives whole pixels.
    penX += static_cast<int>(glyph->advance.x >> 6);
  }
}

}  // namespace velmar::scene
