/*
 * Sets up GDAL once per process and provides two helpers that the scene reader and writer share:
 * the text of GDAL's last error, and the byte spacings that describe a window buffer's layout to
 * GDAL.
 */
#include "scene/gdal_setup.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal.h>

#include <mutex>

namespace velmar::scene {

void initialiseGdal() {
  static std::once_flag once;
  std::call_once(once, [] {
    CPLSetConfigOption("GDAL_PAM_ENABLED", "NO");
    GDALAllRegister();
    GDALSetCacheMax64(kGdalCacheBytes);
    CPLSetErrorHandler(CPLQuietErrorHandler);
  });
}

std::string lastGdalError(const std::string& fallback) {
  const char* message = CPLGetLastErrorMsg();
  return message != nullptr && *message != '\0' ? std::string(message) : fallback;
}

BufferSpacing bufferSpacing(Layout layout, const Window& w, int bands, int valueBytes) {
  const long long value = valueBytes;
  const long long pixels = static_cast<long long>(w.rows) * w.cols;
  switch (layout) {
    // Rows run fastest in this layout, so a 4 x 3 window of 8-byte values steps 32 bytes per
    // pixel, 8 bytes per line and 96 bytes per band.
    case Layout::kCube: return {value * w.rows, value, value * pixels};
    case Layout::kPixels: return {value * bands, value * bands * w.cols, value};
    case Layout::kPlanes: break;
  }
  return {value, value * w.cols, value * pixels};
}

}  // namespace velmar::scene
