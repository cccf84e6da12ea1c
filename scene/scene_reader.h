// Reading windows of a scene file: ENVI, GeoTIFF and the other raster
// formats GDAL reads (HDF5 and netCDF subdatasets in GDAL's naming), and
// .npy arrays (rows x cols [x bands]).  Values come back as doubles with the
// file's scale applied, together with a mask of the pixels that hold data.
// A reader owns its open file; use it from one thread at a time.
#ifndef VELMAR_SCENE_SCENE_READER_H_
#define VELMAR_SCENE_SCENE_READER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scene/band_planes.h"
#include "scene/scene_metadata.h"
#include "scene/tile_plan.h"

namespace velmar::scene {

// The order of values in a window buffer.
enum class Layout {
  kCube,    // rows x cols x bands, column-major (row fastest): a cubeclean cube
  kPixels,  // bands x pixels, band fastest, pixels row by row: a sumfit matrix
  kPlanes,  // pixels x bands, pixels row by row, one band after the other
};

// Index of pixel (r, c) of a window of `rows` x `cols` in `layout`
// (kPixels and kPlanes order pixels alike).
inline size_t pixelIndex(Layout layout, int r, int c, int rows, int cols) {
  return layout == Layout::kCube ? static_cast<size_t>(c) * rows + r
                                 : static_cast<size_t>(r) * cols + c;
}

class SceneReader {
 public:
  // Opens `path` (a .hdr path opens its data file).  Throws SceneError:
  // missingHeader, notFound, unreadable, unsupportedType, unsupportedScale
  // (bands scaled differently), sizeMismatch, badHeader.
  static std::unique_ptr<SceneReader> open(const std::string& path);

  virtual ~SceneReader() = default;
  const SceneMetadata& metadata() const { return metadata_; }
  const std::string& path() const { return path_; }

  // Throws SceneError "noBands" when the file holds no raster bands itself
  // (an HDF5 or netCDF container), naming its subdatasets.
  void requireBands() const;

  // Reads `bands` (0-based indices) of `window` into `out` (window pixels x
  // bands.size() values in `layout`), scaled.  `valid` gets one flag per
  // pixel (in the layout's pixel order): 0 when any of the bands holds the
  // no-data value or a non-finite value there.
  void read(const Window& window, const std::vector<int>& bands, Layout layout, double* out,
            std::vector<uint8_t>& valid);

  // Reads the raw values of `bands` over `window` into `planes`, with the
  // file's scale and no-data value, for conversion piece by piece.
  void readPlanes(const Window& window, const std::vector<int>& bands, BandPlanes& planes);

 protected:
  SceneReader(std::string path, SceneMetadata metadata);
  // Raw (unscaled) values of `bands` over `window` in `layout` (kCube or
  // kPlanes: kPixels reads go through readRawPlanes).
  virtual void readRaw(const Window& window, const std::vector<int>& bands, Layout layout,
                       double* out) = 0;
  // Fills `planes` with raw values; by default as doubles through readRaw.
  virtual void readRawPlanes(const Window& window, const std::vector<int>& bands,
                             BandPlanes& planes);

 private:
  std::string path_;
  SceneMetadata metadata_;
  RawConversion conversion_;  // its no-data value as the file's type holds it
  BandPlanes planes_;         // read()'s planes for a kPixels window
};

}  // namespace velmar::scene

#endif  // VELMAR_SCENE_SCENE_READER_H_
