/*
 * Estimates scene noise by reading up to 16 evenly spread blocks of up to 32 lines, turning each
 * block's 2x2 pixel squares into diagonal detail values per band, and reducing those values with
 * medians. estimateSceneNoise drives the reads and picks a column stride. collectDiagonalDetails
 * fills the per-band detail lists, which robustNoiseSigma then reorders and reduces.
 */
#include "scene/noise_estimate.h"

#include <algorithm>
#include <cmath>

namespace velmar::scene {

namespace {

constexpr double kGaussianMad = 0.6745;
constexpr long long kDetailsPerBand = 100000;
constexpr int kLinesPerSample = 32;  // even: whole 2x2 blocks
constexpr int kSampleBlocks = 16;

// Takes the upper middle element when the count is even, and reorders `values` in place.
float median(std::vector<float>& values) {
  const size_t middle = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + middle, values.end());
  return values[middle];
}

}  // namespace

void collectDiagonalDetails(const double* cube, const std::vector<uint8_t>& valid, int rows,
                            int cols, int bands, int columnStride,
                            std::vector<std::vector<float>>& details) {
  const size_t plane = static_cast<size_t>(rows) * cols;
  const bool spectral = bands >= 3;
  // The spectral residual x[b] - (x[b-1] + x[b+1]) / 2 carries 1.5 times
  // the noise variance.
  const double scale = spectral ? 0.5 / std::sqrt(1.5) : 0.5;
  auto value = [&](int b, size_t i) {
    const double* x = cube + b * plane;
    return spectral ? x[i] - 0.5 * (x[i - plane] + x[i + plane]) : x[i];
  };
  for (int b = spectral ? 1 : 0; b < (spectral ? bands - 1 : bands); ++b) {
    for (int c = 0; c + 1 < cols; c += 2 * columnStride) {
      for (int r = 0; r + 1 < rows; r += 2) {
        // kCube stores rows fastest, so i + 1 is the pixel below and i + rows is the pixel to the
        // right.
        const size_t i = static_cast<size_t>(c) * rows + r;
        if (!valid[i] || !valid[i + 1] || !valid[i + rows] || !valid[i + rows + 1]) continue;
        const double detail =
            (value(b, i) - value(b, i + 1) - value(b, i + rows) + value(b, i + rows + 1)) * scale;
        details[b].push_back(static_cast<float>(std::fabs(detail)));
      }
    }
  }
}

double robustNoiseSigma(std::vector<std::vector<float>>& details) {
  std::vector<float> perBand;
  for (std::vector<float>& band : details) {
    if (!band.empty()) perBand.push_back(static_cast<float>(median(band) / kGaussianMad));
  }
  return perBand.empty() ? std::nan("") : median(perBand);
}

double estimateSceneNoise(SceneReader& reader, const std::vector<int>& bands) {
  const SceneMetadata& m = reader.metadata();
  const int lines = std::min(m.rows - m.rows % 2, kLinesPerSample);
  if (lines < 2 || m.cols < 2 || bands.empty()) return std::nan("");
  // Example: a 1001 x 1000 scene gives 32 lines, min(16, 31) = 16 blocks and 16 * 500 * 16 = 128
  // 000 candidate details, so a stride of 2 keeps every other column pair.
  const int blocks = std::min(kSampleBlocks, m.rows / lines);
  const long long perBlock = static_cast<long long>(lines / 2) * (m.cols / 2);
  const int stride = static_cast<int>(
      std::max(1LL, (perBlock * blocks + kDetailsPerBand - 1) / kDetailsPerBand));
  std::vector<std::vector<float>> details(bands.size());
  std::vector<double> window;
  std::vector<uint8_t> valid;
  for (int k = 0; k < blocks; ++k) {
    // Evenly spread, starting on an even line.
    int row = static_cast<int>(static_cast<long long>(m.rows - lines) * k / std::max(1, blocks - 1));
    // The last block starts at m.rows - lines, e.g. 969 for 1001 rows; rounding down to 968 keeps
    // the 2x2 blocks aligned on even lines.
    row -= row % 2;
    const Window w{row, 0, lines, m.cols};
    window.resize(static_cast<size_t>(lines) * m.cols * bands.size());
    reader.read(w, bands, Layout::kCube, window.data(), valid);
    collectDiagonalDetails(window.data(), valid, lines, m.cols, static_cast<int>(bands.size()),
                           stride, details);
  }
  return robustNoiseSigma(details);
}

}  // namespace velmar::scene
