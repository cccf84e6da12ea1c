// .npy scenes: a rows x cols or rows x cols x bands array, read whole into
// memory (the .npy reader has no windowed access), no metadata.
#include <cstdint>

#include "npy.h"
#include "scene/scene_error.h"
#include "scene/scene_formats.h"
#include "velmar/host/host_arrays.h"

namespace velmar::scene {

namespace {

// GDAL-style names for the ten numeric classes; any other class gives an empty name, which
// openNpyScene turns into an unsupportedType error.
const char* typeName(qaClassID id) {
  switch (id) {
    case qaDOUBLE_CLASS: return "Float64";
    case qaSINGLE_CLASS: return "Float32";
    case qaINT8_CLASS: return "Int8";
    case qaUINT8_CLASS: return "Byte";
    case qaINT16_CLASS: return "Int16";
    case qaUINT16_CLASS: return "UInt16";
    case qaINT32_CLASS: return "Int32";
    case qaUINT32_CLASS: return "UInt32";
    case qaINT64_CLASS: return "Int64";
    case qaUINT64_CLASS: return "UInt64";
    default: return "";
  }
}

class NpySceneReader : public SceneReaderBase {
 public:
  NpySceneReader(std::string path, SceneMetadata metadata, ArrayPtr array)
      : SceneReaderBase(std::move(path), std::move(metadata)), array_(std::move(array)) {}

 protected:
  void readRaw(const Window& w, const std::vector<int>& bands, Layout layout,
               double* out) override {
    // Every reader comes from openNpyScene, which rejects classes without a type name, so only
    // 64-bit unsigned data reaches the default branch.
    switch (qaGetClassID(array_.get())) {
      case qaDOUBLE_CLASS: return copy<double>(w, bands, layout, out);
      case qaSINGLE_CLASS: return copy<float>(w, bands, layout, out);
      case qaINT8_CLASS: return copy<int8_t>(w, bands, layout, out);
      case qaUINT8_CLASS: return copy<uint8_t>(w, bands, layout, out);
      case qaINT16_CLASS: return copy<int16_t>(w, bands, layout, out);
      case qaUINT16_CLASS: return copy<uint16_t>(w, bands, layout, out);
      case qaINT32_CLASS: return copy<int32_t>(w, bands, layout, out);
      case qaUINT32_CLASS: return copy<uint32_t>(w, bands, layout, out);
      case qaINT64_CLASS: return copy<int64_t>(w, bands, layout, out);
      default: return copy<uint64_t>(w, bands, layout, out);
    }
  }

 private:
  template <class T>
  void copy(const Window& w, const std::vector<int>& bands, Layout layout, double* out) {
    // The array is column-major with band planes last: element (row, col, band) sits at row + col
    // * rows + band * rows * cols, so the inner loop over window rows reads consecutive values.
    const T* data = static_cast<const T*>(qaGetData(array_.get()));
    const size_t rows = metadata().rows, cols = metadata().cols;
    const size_t pixels = static_cast<size_t>(w.rows) * w.cols;
    for (size_t k = 0; k < bands.size(); ++k) {
      // bands[k] is a zero-based index into the array's third dimension.
      const T* plane = data + static_cast<size_t>(bands[k]) * rows * cols;
      for (int c = 0; c < w.cols; ++c) {
        for (int r = 0; r < w.rows; ++r) {
          const double value = static_cast<double>(plane[(w.col + c) * rows + w.row + r]);
          const size_t pixel = pixelIndex(layout, r, c, w.rows, w.cols);
          // kPixels keeps a pixel's bands together (pixel * bands + k); the other layouts fill one
          // plane of w.rows * w.cols values per requested band, in the order that pixelIndex
          // gives.
          out[layout == Layout::kPixels ? pixel * bands.size() + k : k * pixels + pixel] = value;
        }
      }
    }
  }

  ArrayPtr array_;
};

}  // namespace

std::unique_ptr<SceneReader> openNpyScene(const std::string& path) {
  ArrayPtr array;
  try {
    // The whole array is loaded here and is then owned by the reader for its lifetime.
    array = npy::readNpy(path);
  } catch (const npy::NpyError& e) {
    throw SceneError("unreadable", e.what());
  }
  const std::vector<size_t> dims = host::dimensions(array.get());
  SceneMetadata m;
  m.format = "npy";
  m.dataType = typeName(qaGetClassID(array.get()));
  // The type is checked before the shape, so a non-numeric array of any shape reports
  // unsupportedType.
  if (m.dataType.empty()) {
    throw SceneError("unsupportedType", path + " holds " + qaGetClassName(array.get()) +
                                            " values; velmar-scene reads numeric data only");
  }
  if (dims.size() > 3 || dims.size() < 2) {
    throw SceneError("unreadable", path + " must hold a rows x cols or rows x cols x bands array");
  }
  m.rows = static_cast<int>(dims[0]);
  m.cols = static_cast<int>(dims[1]);
  // A two-dimensional array is read as a single band.
  m.bands = dims.size() == 3 ? static_cast<int>(dims[2]) : 1;
  // BSQ matches the array's band-after-band storage, and every band is marked good because .npy
  // carries no band list.
  m.interleave = "BSQ";
  m.goodBands.assign(m.bands, true);
  return std::make_unique<NpySceneReader>(path, std::move(m), std::move(array));
}

}  // namespace velmar::scene
