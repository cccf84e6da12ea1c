#include "scene/scene_reader.h"

#include <cmath>
#include <limits>

#include "scene/scene_error.h"
#include "scene/scene_formats.h"

namespace velmar::scene {

namespace {

constexpr double kLargest = std::numeric_limits<double>::max();  // |x| <= it: x is finite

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
  const size_t nBands = bands.size();
  // NaN when there is no no-data value: it then equals nothing.
  const double noData = rawNoData_ ? *rawNoData_ : std::numeric_limits<double>::quiet_NaN();
  auto missing = [noData](double value) { return !(std::fabs(value) <= kLargest) | (value == noData); };
  if (layout == Layout::kCube) {
    for (size_t k = 0; k < nBands; ++k) {
      const double* plane = out + k * pixels;
      for (size_t i = 0; i < pixels; ++i) valid[i] &= !missing(plane[i]);
    }
  } else {
    for (size_t i = 0; i < pixels; ++i) {
      const double* spectrum = out + i * nBands;
      bool ok = true;
      for (size_t k = 0; k < nBands; ++k) ok &= !missing(spectrum[k]);
      valid[i] = ok;
    }
  }
  if (metadata_.scale != 1.0 || metadata_.offset != 0.0) {
    for (size_t i = 0; i < count; ++i) out[i] = out[i] * metadata_.scale + metadata_.offset;
  }
}

}  // namespace velmar::scene
