/*
 * SceneReader is the format-independent base. open chooses the format reader by file name, and the
 * constructor turns the metadata's no-data, scale and offset into a conversion. read returns a
 * window either pixel-interleaved through band planes, or in a raw layout that is masked for
 * no-data and then converted to scaled values.
 */
#include "scene/scene_reader.h"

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
  // Only a name ending exactly in ".npy" goes to the npy reader; everything else is opened through
  // GDAL.
  if (endsWith(path, ".npy")) return openNpyScene(path);
  return openGdalScene(path);
}

SceneReader::SceneReader(std::string path, SceneMetadata metadata)
    : path_(std::move(path)), metadata_(std::move(metadata)) {
  if (metadata_.noData) {
    // For Float32 data the no-data value is rounded through float, the precision stored values
    // have, before the comparison in double.
    conversion_.noData = metadata_.dataType == "Float32"
                             ? static_cast<double>(static_cast<float>(*metadata_.noData))
                             : *metadata_.noData;
  }
  conversion_.scale = metadata_.scale;
  conversion_.offset = metadata_.offset;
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
  const size_t pixels = static_cast<size_t>(window.rows) * window.cols;
  // Every pixel starts valid and is cleared when any requested band holds no-data there.
  valid.assign(pixels, 1);
  if (layout == Layout::kPixels) {
    readPlanes(window, bands, planes_);
    // Pixel layout goes through the reused planes_ member, whose spectra fills both out and valid.
    planes_.spectra(0, pixels, out, valid.data());
    return;
  }
  readRaw(window, bands, layout, out);
  const size_t count = pixels * bands.size();
  // Masking runs on raw values before conversion, because no-data is a raw value; converting first
  // would hide it.
  for (size_t k = 0; k < bands.size(); ++k) {
    const double* plane = out + k * pixels;
    for (size_t i = 0; i < pixels; ++i) valid[i] &= !conversion_.missing(plane[i]);
  }
  // The per-value pass is skipped when the conversion changes nothing.
  if (!conversion_.identity()) {
    for (size_t i = 0; i < count; ++i) out[i] = conversion_.apply(out[i]);
  }
}

void SceneReader::readPlanes(const Window& window, const std::vector<int>& bands,
                             BandPlanes& planes) {
  readRawPlanes(window, bands, planes);
  // The conversion is handed to the planes rather than applied, leaving the values raw until they
  // are read out.
  planes.setConversion(conversion_);
}

void SceneReader::readRawPlanes(const Window& window, const std::vector<int>& bands,
                                BandPlanes& planes) {
  const size_t pixels = static_cast<size_t>(window.rows) * window.cols;
  readRaw(window, bands, Layout::kPlanes, planes.holdDoubles(bands.size(), pixels));
}

}  // namespace velmar::scene
