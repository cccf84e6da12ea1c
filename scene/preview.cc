/*
 * Turns a scene into a PNG quicklook: either a three-band false-colour composite or a labelled
 * grid with one colour-ramped map per band. writePreview picks the mode. Both modes read a
 * subsampled copy through readSampled and map values to bytes with stretch, using limits from
 * stretchLimits. They then hand a row-major RGB buffer to writePng. writePng drives libpng into an
 * OutputFile through PngSink, which turns libpng's longjmp-based errors back into C++ exceptions
 * once libpng's frames are gone. compositeBands picks the composite's bands by wavelength and
 * falls back to spreadBands when no band is near enough.
 */
#include "scene/preview.h"

#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "outputs/output_error.h"
#include "outputs/output_file.h"
#include "scene/label_font.h"
#include "scene/scene_error.h"

namespace velmar::scene {

namespace {

constexpr double kDefaultRgbNm[3] = {640, 550, 460};
constexpr double kBandTolerance = 50;  // nm between a requested wavelength and its band
constexpr int kLabelHeight = 22;       // pixels above each grid map
constexpr int kFontPixels = 14;
constexpr int kGap = 6;
constexpr uint8_t kNoDataGrey = 0;
constexpr int kMaxAutomaticGrid = 16;  // bands of a file shown as a grid without --grid

// Bands read every `step`-th line and column: one row-major image per band.
struct Sampled {
  int width = 0;
  int height = 0;
  std::vector<std::vector<double>> bands;
  std::vector<uint8_t> valid;
};

Sampled readSampled(SceneReader& scene, const std::vector<int>& bands, int maxSide) {
  const SceneMetadata& m = scene.metadata();
  // The step is the ceiling of the longer side over maxSide, and at least 1. For example, 3000
  // rows by 2000 columns with maxSide 1024 gives step (3000 + 1023) / 1024 = 3, so the sample is
  // 667 wide and 1000 high.
  const int step = std::max(1, (std::max(m.rows, m.cols) + maxSide - 1) / maxSide);
  Sampled s;
  s.width = (m.cols + step - 1) / step;
  s.height = (m.rows + step - 1) / step;
  s.bands.assign(bands.size(), std::vector<double>(static_cast<size_t>(s.width) * s.height));
  s.valid.resize(static_cast<size_t>(s.width) * s.height);
  std::vector<double> line(static_cast<size_t>(m.cols) * bands.size());
  std::vector<uint8_t> lineValid;
  for (int y = 0; y < s.height; ++y) {
    // Only every step-th scene line is read, as a one-row window across all columns; read
    // reassigns lineValid for that row.
    scene.read({y * step, 0, 1, m.cols}, bands, Layout::kPixels, line.data(), lineValid);
    for (int x = 0; x < s.width; ++x) {
      // The largest source column is (width - 1) * step, which stays below m.cols because width is
      // the ceiling of cols / step.
      const size_t source = static_cast<size_t>(x) * step;
      const size_t target = static_cast<size_t>(y) * s.width + x;
      s.valid[target] = lineValid[source];
      for (size_t k = 0; k < bands.size(); ++k) s.bands[k][target] = line[source * bands.size() + k];
    }
  }
  return s;
}

std::vector<double> validValues(const std::vector<double>& band, const std::vector<uint8_t>& valid) {
  std::vector<double> values;
  for (size_t i = 0; i < band.size(); ++i) {
    if (valid[i]) values.push_back(band[i]);
  }
  return values;
}

// Maps the limits linearly onto 0..255 and clamps values outside them. A span of zero or less, as
// when every value is equal, gives 128. For example, limits {10, 30} and value 25 give t = 0.75,
// which becomes 191.
uint8_t stretch(double value, std::pair<double, double> limits) {
  const double span = limits.second - limits.first;
  const double t = span > 0 ? (value - limits.first) / span : 0.5;
  return static_cast<uint8_t>(std::lround(255 * std::clamp(t, 0.0, 1.0)));
}

// A perceptually ordered colour ramp (dark violet, blue, teal, green, yellow).
void rampColour(double t, uint8_t* pixel) {
  static const uint8_t kStops[5][3] = {
      {68, 1, 84}, {59, 82, 139}, {33, 145, 140}, {94, 201, 98}, {253, 231, 37}};
  const double position = std::clamp(t, 0.0, 1.0) * 4;
  // The position runs 0..4. Capping k at 3 makes t = 1 land on the last stop with f = 1 rather
  // than reading past the table. For example, t = 0.6 gives position 2.4, k = 2 and f = 0.4,
  // between the third and fourth stops.
  const int k = std::min(3, static_cast<int>(position));
  const double f = position - k;
  for (int c = 0; c < 3; ++c) {
    pixel[c] = static_cast<uint8_t>(std::lround(kStops[k][c] + f * (kStops[k + 1][c] - kStops[k][c])));
  }
}

// libpng's writes go to an OutputFile; what it throws is kept and libpng
// is stopped through its own error path (a C++ exception must not unwind
// through libpng's frames).
struct PngSink {
  outputs::OutputFile& file;
  // Holds the exception OutputFile::write threw, so writePng can rethrow it after libpng has
  // longjmp'd out.
  std::exception_ptr failure;
  // Holds libpng's error text, used when no write exception was kept.
  std::string message;

  static void write(png_structp png, png_bytep data, png_size_t size) {
    // png_error jumps out of this frame, which holds nothing to destroy.
    if (!static_cast<PngSink*>(png_get_io_ptr(png))->put(data, size)) png_error(png, "write failed");
  }
  // libpng's flush callback does nothing here; bytes reach the file only through put.
  static void flush(png_structp) {}
  // libpng's errors, kept for the caller rather than printed.
  static void error(png_structp png, png_const_charp message) {
    static_cast<PngSink*>(png_get_error_ptr(png))->message = message;
    // Returns to the setjmp in writePng; this callback must not return to libpng.
    png_longjmp(png, 1);
  }

  // Catches every exception so that none unwinds through libpng. A false return makes write raise
  // png_error instead.
  bool put(const void* data, size_t size) noexcept {
    try {
      file.write(data, size);
      return true;
    } catch (...) {
      failure = std::current_exception();
      return false;
    }
  }
};

void writePng(const std::string& path, const std::vector<uint8_t>& rgb, int width, int height,
              bool force) {
  struct stat info;
  // When stat succeeds the path exists, and without force the preview refuses to replace it.
  if (!force && stat(path.c_str(), &info) == 0) {
    throw SceneError("exists", path + " exists; use --force to overwrite it");
  }
  try {
    outputs::OutputFile file(path);
    PngSink sink{file, nullptr, {}};
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, PngSink::error, nullptr);
    // The info struct is made only when the write struct was. Either allocation failing is
    // reported as bad_alloc, and png_destroy_write_struct is called with png possibly null.
    png_infop pngInfo = png ? png_create_info_struct(png) : nullptr;
    if (pngInfo == nullptr) {
      png_destroy_write_struct(&png, nullptr);
      throw std::bad_alloc();
    }
    // A nonzero setjmp means PngSink::error jumped here. A kept write exception is rethrown as it
    // was; otherwise libpng's own message becomes a SceneError. If the rethrown exception is an
    // OutputError, the catch below turns it into writeFailed.
    if (setjmp(png_jmpbuf(png))) {
      png_destroy_write_struct(&png, &pngInfo);
      if (sink.failure) std::rethrow_exception(sink.failure);
      throw SceneError("writeFailed", "cannot encode " + path + " as PNG: " + sink.message);
    }
    png_set_write_fn(png, &sink, PngSink::write, PngSink::flush);
    png_set_IHDR(png, pngInfo, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, pngInfo);
    for (int y = 0; y < height; ++y) {
      // Each row is width * 3 bytes. The const_cast only satisfies libpng's non-const row pointer
      // type.
      png_write_row(png, const_cast<png_bytep>(rgb.data() + static_cast<size_t>(y) * width * 3));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &pngInfo);
    // The file is committed only after the whole image has been encoded and libpng's structs have
    // been freed.
    file.commit();
  } catch (const outputs::OutputError& e) {
    throw SceneError("writeFailed", e.what());
  }
}

PreviewSummary composite(SceneReader& scene, const std::string& path, const PreviewOptions& o) {
  PreviewSummary summary;
  summary.bands = compositeBands(scene.metadata(), o.rgbNm);
  const Sampled s = readSampled(scene, summary.bands, o.maxSide);
  summary.width = s.width;
  summary.height = s.height;
  // The buffer is prefilled with kNoDataGrey, so invalid pixels keep that value in all three
  // channels.
  std::vector<uint8_t> rgb(static_cast<size_t>(s.width) * s.height * 3, kNoDataGrey);
  for (int c = 0; c < 3; ++c) {
    // Clamps to the last band when fewer than three are listed; compositeBands returns three, so k
    // normally equals c.
    const size_t k = std::min<size_t>(c, s.bands.size() - 1);
    // Each channel gets its own limits, taken from valid pixels only, so no-data values never set
    // the stretch.
    const auto limits = stretchLimits(validValues(s.bands[k], s.valid));
    for (size_t i = 0; i < s.valid.size(); ++i) {
      if (s.valid[i]) rgb[i * 3 + c] = stretch(s.bands[k][i], limits);
    }
  }
  writePng(path, rgb, s.width, s.height, o.force);
  return summary;
}

PreviewSummary grid(SceneReader& scene, const std::string& path, const PreviewOptions& o) {
  const SceneMetadata& m = scene.metadata();
  PreviewSummary summary;
  summary.grid = true;
  for (int b = 0; b < m.bands; ++b) summary.bands.push_back(b);
  const Sampled s = readSampled(scene, summary.bands, o.cellSide);
  // The cells form a near-square layout. For example, 5 bands give ceil(sqrt 5) = 3 columns and (5
  // + 2) / 3 = 2 rows of cells.
  const int columns = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(m.bands))));
  const int rowsOfCells = (m.bands + columns - 1) / columns;
  // Cells are at least 120 pixels wide plus the gap, even when the sampled map is narrower.
  const int cellWidth = std::max(s.width, 120) + kGap;
  const int cellHeight = s.height + kLabelHeight + kGap;
  summary.width = columns * cellWidth + kGap;
  summary.height = rowsOfCells * cellHeight + kGap;
  std::vector<uint8_t> rgb(static_cast<size_t>(summary.width) * summary.height * 3, 24);
  LabelFont font(kFontPixels);
  for (int b = 0; b < m.bands; ++b) {
    const int x0 = kGap + (b % columns) * cellWidth;
    const int y0 = kGap + (b / columns) * cellHeight;
    const std::string label = b < static_cast<int>(m.bandNames.size()) && !m.bandNames[b].empty()
                                  ? m.bandNames[b]
                                  : "band " + std::to_string(b + 1);
    // The label's baseline sits kFontPixels + 2 below the cell top, inside the kLabelHeight strip
    // above the map.
    font.draw(label, x0, y0 + kFontPixels + 2, rgb, summary.width, summary.height);
    // Abundances share the fixed 0..1 scale; other values are stretched.
    auto limits = stretchLimits(validValues(s.bands[b], s.valid));
    // When both percentile limits fall within -0.5..1.5, every such band uses 0..1, so maps are
    // comparable across bands.
    if (limits.first >= -0.5 && limits.second <= 1.5) limits = {0.0, 1.0};
    for (int y = 0; y < s.height; ++y) {
      for (int x = 0; x < s.width; ++x) {
        const size_t i = static_cast<size_t>(y) * s.width + x;
        uint8_t* pixel =
            rgb.data() + (static_cast<size_t>(y0 + kLabelHeight + y) * summary.width + x0 + x) * 3;
        if (s.valid[i]) {
          // Reuses the byte stretch, then scales it back to 0..1 as the ramp position.
          rampColour(stretch(s.bands[b][i], limits) / 255.0, pixel);
        } else {
          std::fill(pixel, pixel + 3, kNoDataGrey);
        }
      }
    }
  }
  writePng(path, rgb, summary.width, summary.height, o.force);
  return summary;
}

}  // namespace

std::pair<double, double> stretchLimits(std::vector<double> values) {
  // Takes its argument by value, so removing non-finite values and reordering leave the caller's
  // data untouched. With no finite values the limits default to 0..1.
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); }),
               values.end());
  if (values.empty()) return {0.0, 1.0};
  auto at = [&](double fraction) {
    // The index is floor(fraction * (n - 1)). For example, 101 values give indices 2 and 98.
    // nth_element needs no prior order, so the second call is correct after the first has
    // reordered the values.
    const size_t k = static_cast<size_t>(fraction * (values.size() - 1));
    std::nth_element(values.begin(), values.begin() + k, values.end());
    return values[k];
  };
  const double low = at(0.02);
  const double high = at(0.98);
  return {low, high};
}

namespace {

// Three bands spread over the good ones (over all when none is good): a
// bad band may hold no-data everywhere, which would mask every pixel.
std::vector<int> spreadBands(const SceneMetadata& m) {
  // When no band is good, every band is used instead.
  std::vector<int> bands = m.goodBandIndices();
  if (bands.empty()) {
    for (int b = 0; b < m.bands; ++b) bands.push_back(b);
  }
  const size_t n = bands.size();
  if (n == 1) return {bands[0], bands[0], bands[0]};
  if (n == 2) return {bands[0], bands[1], bands[1]};
  // The highest of the three spread indices is red and the lowest blue. For example, 10 bands give
  // indices 7, 5 and 2 of the list.
  return {bands[n * 3 / 4], bands[n / 2], bands[n / 4]};
}

}  // namespace

std::vector<int> compositeBands(const SceneMetadata& m, const std::optional<std::vector<double>>& rgbNm) {
  const std::vector<double> nm = wavelengthsInNanometres(m.wavelengths, m.wavelengthUnits);
  // A single band fills all three channels, so the composite comes out grey.
  if (m.bands == 1) return {0, 0, 0};
  if (nm.empty()) {
    // A --rgb request cannot be honoured without wavelengths, so it is an error rather than a
    // silent fallback.
    if (rgbNm) throw SceneError("badRgb", "--rgb needs a scene with wavelengths");
    return spreadBands(m);
  }
  std::vector<int> chosen;
  for (int c = 0; c < 3; ++c) {
    // With rgbNm given, its first three values are read as red, green and blue.
    const double target = rgbNm ? (*rgbNm)[c] : kDefaultRgbNm[c];
    int best = 0;
    for (int b = 1; b < m.bands; ++b) {
      // A bad current best is replaced by any band, and a good one only by a nearer good band. So
      // best ends on the nearest good band (the earliest on ties) whenever one exists, and on the
      // last band otherwise.
      if (!m.goodBands[best] || (m.goodBands[b] && std::fabs(nm[b] - target) < std::fabs(nm[best] - target))) {
        best = b;
      }
    }
    // For example, a scene covering 900 to 2500 nm has no band within 50 nm of 640 nm. The
    // defaults then fall back to spreadBands, while an explicit --rgb throws.
    if (std::fabs(nm[best] - target) > kBandTolerance) {
      if (rgbNm) {
        throw SceneError("badRgb", "no band lies within " + std::to_string(int(kBandTolerance)) +
                                       " nm of " + std::to_string(target) + " nm");
      }
      return spreadBands(m);  // no visible bands
    }
    chosen.push_back(best);
  }
  return chosen;
}

PreviewSummary writePreview(SceneReader& scene, const std::string& pngPath,
                            const PreviewOptions& options) {
  // Scenes that are only containers of subdatasets are rejected before anything is read.
  scene.requireBands();
  const SceneMetadata& m = scene.metadata();
  // Grid mode applies when asked for, or automatically for 2 to 16 bands without wavelengths when
  // no --rgb is given.
  const bool asGrid = options.grid || (!options.rgbNm && m.wavelengths.empty() && m.bands > 1 &&
                                       m.bands <= kMaxAutomaticGrid);
  return asGrid ? grid(scene, pngPath, options) : composite(scene, pngPath, options);
}

}  // namespace velmar::scene
