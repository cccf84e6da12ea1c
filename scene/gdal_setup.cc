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

}  // namespace velmar::scene
