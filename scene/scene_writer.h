// Writing a scene result window by window: ENVI (BSQ, for names ending in
// .hdr or .img) or GeoTIFF (.tif, .tiff) through GDAL, under a temporary
// name that is renamed when the whole result is written.  A writer owns its
// open dataset and temporary files; use it from one thread at a time.
#ifndef VELMAR_SCENE_SCENE_WRITER_H_
#define VELMAR_SCENE_SCENE_WRITER_H_

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "scene/scene_reader.h"

namespace velmar::scene {

// What the output holds besides its values.
struct OutputDescription {
  int rows = 0;
  int cols = 0;
  int bands = 0;
  std::string dataType = "Float32";  // "Float32" or "Float64"
  std::vector<std::string> bandNames;  // one per band, or empty
  std::vector<double> wavelengths;     // one per band, or empty
  std::vector<double> fwhm;            // one per band, or empty
  std::string wavelengthUnits;
  std::vector<bool> goodBands;         // one per band (false: a bad band), or empty
  double noData = 0;
  bool georeferenced = false;
  std::array<double, 6> geoTransform = {0, 1, 0, 0, 0, 1};
  std::string projection;
};

// The output metadata a result inherits from its input scene: size,
// georeferencing and the band metadata of every band.
OutputDescription describeLike(const SceneMetadata& input);

// Final file names of an output: the data file and, for ENVI, its header.
struct OutputFiles {
  std::string data;
  std::string header;  // "" for GeoTIFF
};

// Final names for `path`; throws SceneError ("badOutputName") for other
// extensions.
OutputFiles outputFilesFor(const std::string& path);

// Whether the outputs named `a` and `b` would write the same data file
// (their folders resolved, so "d/../x.hdr" and "x.img" are one output).
// Throws SceneError ("badOutputName") as outputFilesFor.
bool sameOutput(const std::string& a, const std::string& b);

class SceneWriter {
 public:
  // Throws SceneError: badOutputName, exists (a final file exists and not
  // `force`), writeFailed.
  static std::unique_ptr<SceneWriter> create(const std::string& path,
                                             const OutputDescription& description, bool force);
  virtual ~SceneWriter() = default;

  // Writes every band of `window` from `values` in `layout`.
  virtual void write(const Window& window, Layout layout, const double* values) = 0;
  // Reads every band of `window`, as written before (in the output's data
  // type), into `values` in `layout`.
  virtual void read(const Window& window, Layout layout, double* values) = 0;
  // Flushes, closes and renames to the final names.  Without it the
  // temporary files are removed.
  virtual void commit() = 0;
};

}  // namespace velmar::scene

#endif  // VELMAR_SCENE_SCENE_WRITER_H_
