// Quicklook pictures of a scene: a false-colour composite of three bands
// with a 2-98 percentile stretch, or a grid of one map per band labelled
// with the band names (for abundance files).  Large scenes are read every
// k-th line and column so the picture stays small.  Run from one thread.
#ifndef VELMAR_SCENE_PREVIEW_H_
#define VELMAR_SCENE_PREVIEW_H_

#include <optional>
#include <string>
#include <vector>

#include "scene/scene_reader.h"

namespace velmar::scene {

struct PreviewOptions {
  std::optional<std::vector<double>> rgbNm;  // wavelengths (nm) for red, green, blue
  bool grid = false;                         // one labelled map per band
  int maxSide = 1024;                        // largest side of a composite, pixels
  int cellSide = 256;                        // largest side of a grid cell's map
  bool force = false;
};

// What the picture shows, for the command to print.
struct PreviewSummary {
  bool grid = false;
  std::vector<int> bands;  // 0-based bands shown
  int width = 0;
  int height = 0;
};

// The three good bands nearest to `rgbNm` (or, without it, to 640, 550
// and 460 nm when the scene has wavelengths, else three bands spread over
// the good ones; a single band shows as grey).  Throws SceneError ("badRgb") when a wavelength lies
// more than 50 nm from every band.
std::vector<int> compositeBands(const SceneMetadata& m, const std::optional<std::vector<double>>& rgbNm);

// Writes the picture of `scene` to `pngPath` (temporary name, then renamed).
// A file without wavelengths and with 2 to 16 bands (such as unmix output)
// is shown as a grid unless `rgbNm` is given.  Throws SceneError.
PreviewSummary writePreview(SceneReader& scene, const std::string& pngPath,
                            const PreviewOptions& options);

// The 2nd and 98th percentiles of `values` (finite values only).
std::pair<double, double> stretchLimits(std::vector<double> values);

}  // namespace velmar::scene

#endif  // VELMAR_SCENE_PREVIEW_H_
