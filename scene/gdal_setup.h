// One-time GDAL set-up shared by the scene reader and writer: drivers
// registered, a small explicit block cache, no side-car .aux.xml files and
// GDAL's own error printing silenced (errors are reported as SceneErrors
// with GDAL's last message).  Thread-safe; call before any GDAL use.
// Also the buffer spacings both give RasterIO for a window layout.
#ifndef VELMAR_SCENE_GDAL_SETUP_H_
#define VELMAR_SCENE_GDAL_SETUP_H_

#include <string>

#include "scene/scene_reader.h"

namespace velmar::scene {

// GDAL's block cache bound in bytes (its default is 5% of memory).
constexpr long long kGdalCacheBytes = 32LL << 20;

void initialiseGdal();

// GDAL's last error message, or `fallback` when it has none.
std::string lastGdalError(const std::string& fallback);

// Byte steps between neighbouring pixels, lines and bands of a buffer
// holding `bands` bands of `window` in `layout`, `valueBytes` per value.
struct BufferSpacing {
  long long pixel = 0;
  long long line = 0;
  long long band = 0;
};
BufferSpacing bufferSpacing(Layout layout, const Window& window, int bands, int valueBytes);

}  // namespace velmar::scene

#endif  // VELMAR_SCENE_GDAL_SETUP_H_
