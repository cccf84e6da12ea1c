// The cubeclean part of the demo: denoises a synthetic hyperspectral scene
// through the real module, prints the PSNR before and after, and writes a
// false-colour picture of the noisy, denoised and clean scenes side by side.
//   cubeclean_demo MODULE_DIR OUTPUT_DIR
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "png_writer.h"
#include "synthetic_scene.h"
#include "velmar/host/host_arrays.h"
#include "velmar/host/module_loader.h"

namespace {

using velmar::examples::RgbImage;
using velmar::examples::SyntheticScene;

// The band nearest to `nm`.
int bandAt(const SyntheticScene& scene, double nm) {
  // Starts from band 0 and moves only to a strictly closer band, so a tie between two bands keeps
  // the lower index, and a scene with one band always gives 0.
  int best = 0;
  for (int b = 1; b < scene.bands; ++b) {
    if (std::fabs(scene.wavelengths[b] - nm) < std::fabs(scene.wavelengths[best] - nm)) best = b;
  }
  return best;
}

// Sets both the panel size in `paint` and the image size in `main`: each panel is columns * kZoom
// wide and rows * kZoom high.
constexpr int kZoom = 3;  // screen pixels per scene pixel

// Paints `cube` at (left, 0), enlarged kZoom times, with near infrared, red
// and green as red, green and blue, each stretched over [low, high].
void paint(RgbImage& image, int left, const SyntheticScene& scene, const std::vector<double>& cube,
           const int (&channels)[3], const double (&low)[3], const double (&high)[3]) {
  // Pixels in one band; the cube is column-major rows × columns × bands, so band b starts at
  // element b * pixels.
  const size_t pixels = static_cast<size_t>(scene.rows) * scene.columns;
  for (int y = 0; y < scene.rows * kZoom; ++y) {
    for (int x = 0; x < scene.columns * kZoom; ++x) {
      // Integer division maps each screen pixel back to one scene pixel, so a kZoom × kZoom block
      // shares a value; with kZoom 3 and 96 rows, screen (x 7, y 4) reads scene row 1, column 2,
      // index 1 + 2 * 96 = 193.
      const size_t pixel = y / kZoom + static_cast<size_t>(x / kZoom) * scene.rows;
      uint8_t* out = image.at(left + x, y);
      for (int k = 0; k < 3; ++k) {
        // Linear stretch where low gives 0 and high gives 1; noisy values outside the range are
        // clamped before rounding, so with low 0.1 and high 0.5 a value of 0.3 gives 0.5 and then
        // lround(127.5) = 128.
        const double scaled = (cube[pixel + channels[k] * pixels] - low[k]) / (high[k] - low[k]);
        out[k] = static_cast<uint8_t>(std::lround(255 * std::clamp(scaled, 0.0, 1.0)));
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Exit code 2 means wrong arguments; failures inside the try block return 1.
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s MODULE_DIR OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const std::string moduleDir = argv[1];
  const std::string outputDir = argv[2];
  try {
    const int rows = 96, columns = 96, bands = 48;
    const double sigma = 0.04;
    const SyntheticScene scene = velmar::examples::makeSyntheticScene(rows, columns, bands);
    // A fixed seed, together with the deterministic scene, makes every run see the same noisy
    // cube.
    const std::vector<double> noisy = velmar::examples::withGaussianNoise(scene.cube, sigma, 2024);

    // patchSize, searchRadius, gridStep, iterations, subspaceRank, groupSize,
    // noiseSigma, weightConst, noiseScale
    const double parameters[] = {4, 8, 3, 3, 4, 45, sigma, 1, 1};
    // The cube is the first input, followed by each of the nine parameters as its own scalar, in
    // the order of the parameters array.
    std::vector<velmar::host::ArrayPtr> inputs;
    inputs.push_back(velmar::host::makeArray<double>(
        {static_cast<size_t>(rows), static_cast<size_t>(columns), static_cast<size_t>(bands)},
        noisy));
    for (double value : parameters) inputs.push_back(velmar::host::makeScalar(value));

    // The module is loaded before the clock starts, so the reported time covers only the call.
    auto module = velmar::host::Module::load(moduleDir + "/cubeclean.so");
    const auto start = std::chrono::steady_clock::now();
    const auto results = module->call(1, velmar::host::pointers(inputs));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Only the first result is read; it is compared and painted with the same column-major
    // indexing as the input cube.
    const std::vector<double> denoised = velmar::host::elements<double>(results[0].get());

    std::printf("Synthetic scene %d x %d pixels, %d bands (water, vegetation, soil, concrete),\n"
                "with Gaussian noise of sigma %.2f (reflectance units).\n",
                rows, columns, bands, sigma);
    std::printf("cubeclean(cube, 4, 8, 3, 3, 4, 45, %.2f, 1, 1) took %.2f s\n", sigma, seconds);
    // Both PSNR values are measured against the clean cube, so the gap between them is the gain
    // from denoising.
    std::printf("PSNR before: %6.2f dB\n", velmar::examples::peakSignalToNoise(scene.cube, noisy));
    std::printf("PSNR after:  %6.2f dB\n",
                velmar::examples::peakSignalToNoise(scene.cube, denoised));

    const int channels[3] = {bandAt(scene, 860), bandAt(scene, 660), bandAt(scene, 560)};
    double low[3], high[3];
    // The stretch limits come from the clean cube and are shared by all three panels, so noisy,
    // denoised and clean use one colour scale and any noise beyond it is clamped.
    const size_t pixels = static_cast<size_t>(rows) * columns;
    for (int k = 0; k < 3; ++k) {
      const auto band = scene.cube.begin() + channels[k] * pixels;
      const auto [lowest, highest] = std::minmax_element(band, band + pixels);
      low[k] = *lowest;
      high[k] = *highest;
    }
    const int gap = 8;
    const int width = columns * kZoom;
    // Three panels plus two gaps; the fill value 255 leaves the gaps white.
    RgbImage image(3 * width + 2 * gap, rows * kZoom, 255);
    paint(image, 0, scene, noisy, channels, low, high);
    paint(image, width + gap, scene, denoised, channels, low, high);
    // Panels start at 0, width + gap and 2 * (width + gap): with 96 columns that is 0, 296 and 592
    // in an image 880 wide.
    paint(image, 2 * (width + gap), scene, scene.cube, channels, low, high);
    const std::string path = outputDir + "/cubeclean_before_after.png";
    velmar::examples::writePng(path, image);
    std::printf("False colour (860, 660, 560 nm as R, G, B): noisy | denoised | clean in %s\n",
                path.c_str());
  } catch (const velmar::host::HostError& e) {
    // A HostError is reported with its identifier; any other exception falls to the next handler
    // with its message only.
    std::fprintf(stderr, "error: %s: %s\n", e.identifier().c_str(), e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
