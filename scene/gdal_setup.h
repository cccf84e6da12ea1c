// One-time GDAL set-up shared by the scene reader and writer: drivers
// registered, a small explicit block cache, no side-car .aux.xml files and
// GDAL's own error printing silenced (errors are reported as SceneErrors
// with GDAL's last message).  Thread-safe; call before any GDAL use.
#ifndef VELMAR_SCENE_GDAL_SETUP_H_
#define VELMAR_SCENE_GDAL_SETUP_H_

#include <string>

namespace velmar::scene {

// GDAL's block cache bound in bytes (its default is 5% of memory).
constexpr long long kGdalCacheBytes = 32LL << 20;

void initialiseGdal();

// GDAL's last error message, or `fallback` when it has none.
std::string lastGdalError(const std::string& fallback);

}  // namespace velmar::scene

#endif  // VELMAR_SCENE_GDAL_SETUP_H_
