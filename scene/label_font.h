// Drawing short text labels into an RGB picture with FreeType and the
// DejaVu Sans font (Debian's fonts-dejavu-core).  Owns the FreeType library
// and face; use from one thread.
#ifndef VELMAR_SCENE_LABEL_FONT_H_
#define VELMAR_SCENE_LABEL_FONT_H_

#include <cstdint>
#include <string>
#include <vector>

namespace velmar::scene {

class LabelFont {
 public:
  // Throws SceneError ("noFont") when the font file cannot be loaded.
  explicit LabelFont(int pixelHeight,
                     const std::string& fontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  LabelFont(const LabelFont&) = delete;
  LabelFont& operator=(const LabelFont&) = delete;
  ~LabelFont();

  // Draws UTF-8 `text` in white with its baseline at (x, baseline) into
  // `rgb` (width x height, three bytes per pixel, rows top to bottom),
  // clipped to the picture.
  void draw(const std::string& text, int x, int baseline, std::vector<uint8_t>& rgb, int width,
            int height) const;

 private:
  void* library_ = nullptr;  // FT_Library
  void* face_ = nullptr;     // FT_Face
};

}  // namespace velmar::scene

#endif  // VELMAR_SCENE_LABEL_FONT_H_
