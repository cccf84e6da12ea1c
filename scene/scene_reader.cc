#include "scene/scene_reader.h"

#include <cmath>

#include "scene/scene_error.h"
#include "scene/scene_formats.h"

namespace velmar::scene {

namespace {

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::unique_ptr<SceneReader> SceneReader::open(const std::string& path) {
  if (endsWith(path, ".npy")) return openNpyScene(path);
  return openGdalScene(path);
}

SceneReader::SceneReader(std::string path, SceneMetadata metadata)
    : path_(std::move(path)), metadata_(std::move(metadata)) {
  if (metadata_.noData) {
    rawNoData_ = metadata_.dataType == "Float32"
                     ? static_cast<double>(static_cast<float>(*metadata_.noData))
                     : *metadata_.noData;
  }
}

void SceneReader::requireBands() const {
  if (metadata_.bands > 0) return;
  std::string list;
  for (const std::string& name : metadata_.subdatasets) list += "\n  " + name;
  throw SceneError("noBands", path_ + " holds no raster bands itself; name one of its "
                                      "subdatasets instead:" + (list.empty() ? " (none)" : list));
}

void SceneReader::read(const Window& window, const std::vector<int>& bands, Layout layout,
                       double* out, std::vector<uint8_t>& valid) {
  readRaw(window, bands, layout, out);
  const size_t pixels = static_cast<size_t>(window.rows) * window.cols;
  const size_t count = pixels * bands.size();
  valid.assign(pixels, 1);
  // Pixel of value i: kCube stores band planes, kPixels one spectrum per pixel.
  const size_t nBands = bands.size();
  for (size_t i = 0; i < count; ++i) {
    const double value = out[i];
    if (!std::isfinite(value) || (rawNoData_ && value == *rawNoData_)) {
      valid[layout == Layout::kCube ? i % pixels : i / nBands] = 0;
    }
  }
  if (metadata_.scale != 1.0 || metadata_.offset != 0.0) {
    for (size_t i = 0; i < count; ++i) out[i] = out[i] * metadata_.scale + metadata_.offset;
  }
}

}  // namespace velmar::scene
