// The unmix part of the demo: unmixes a noisy synthetic hyperspectral scene
// with sumfit (all pixels in one call) and posfit (one call per pixel, on
// the normal equations), through the real modules; prints the abundance
// errors against the known truth and writes the abundance maps as a PNG.
//   unmix_demo MODULE_DIR OUTPUT_DIR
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
using velmar::host::makeArray;

constexpr int kZoom = 2;  // screen pixels per scene pixel
constexpr int kGap = 4;   // screen pixels between tiles

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Errors {
  double rmse = 0, worst = 0, sumDeviation = 0;  // worst |sum - 1| over pixels
};

// `estimate` is p*N (a column per pixel); `truth` is N*p (a column per material).
Errors compare(const std::vector<double>& estimate, const std::vector<double>& truth, size_t p) {
  const size_t pixels = truth.size() / p;
  Errors errors;
  for (size_t j = 0; j < pixels; ++j) {
    double sum = 0;
    for (size_t i = 0; i < p; ++i) {
      const double difference = estimate[i + j * p] - truth[j + i * pixels];
      errors.rmse += difference * difference;
      errors.worst = std::max(errors.worst, std::fabs(difference));
      sum += estimate[i + j * p];
    }
    errors.sumDeviation = std::max(errors.sumDeviation, std::fabs(sum - 1));
  }
  errors.rmse = std::sqrt(errors.rmse / static_cast<double>(pixels * p));
  return errors;
}

// Paints one abundance map (p*N layout, material i) as grey levels 0..1 at (left, top).
void paintMap(RgbImage& image, int left, int top, const SyntheticScene& scene,
              const std::vector<double>& abundances, size_t stride, size_t offset) {
  for (int y = 0; y < scene.rows * kZoom; ++y) {
    for (int x = 0; x < scene.columns * kZoom; ++x) {
      const size_t pixel = y / kZoom + static_cast<size_t>(x / kZoom) * scene.rows;
      const double value = std::clamp(abundances[offset + pixel * stride], 0.0, 1.0);
      uint8_t* out = image.at(left + x, top + y);
      out[0] = out[1] = out[2] = static_cast<uint8_t>(std::lround(255 * value));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s MODULE_DIR OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const std::string moduleDir = argv[1];
  const std::string outputDir = argv[2];
  try {
    const int rows = 96, columns = 96, bands = 120;
    const double sigma = 0.01;
    const SyntheticScene scene = velmar::examples::makeSyntheticScene(rows, columns, bands);
    const std::vector<double> noisy = velmar::examples::withGaussianNoise(scene.cube, sigma, 7);
    const size_t N = static_cast<size_t>(rows) * columns, L = bands, p = scene.materials;

    // The cube is N*L (a column per band); the modules take one spectrum per column.
    std::vector<double> pixels(L * N);
    for (size_t j = 0; j < N; ++j) {
      for (size_t b = 0; b < L; ++b) pixels[b + j * L] = noisy[j + b * N];
    }

    auto sumfit = velmar::host::Module::load(moduleDir + "/sumfit.so");
    auto posfit = velmar::host::Module::load(moduleDir + "/posfit.so");

    std::vector<velmar::host::ArrayPtr> inputs;
    inputs.push_back(makeArray<double>({L, p}, scene.endmembers));
    inputs.push_back(makeArray<double>({L, N}, pixels));
    auto start = std::chrono::steady_clock::now();
    const std::vector<double> fullyConstrained =
        velmar::host::elements<double>(sumfit->call(1, velmar::host::pointers(inputs))[0].get());
    const double sumfitSeconds = seconds(start);

    // posfit: A = E'E once, b = E'y per pixel.
    std::vector<double> A(p * p, 0.0);
    for (size_t i = 0; i < p; ++i) {
      for (size_t k = 0; k < p; ++k) {
        for (size_t b = 0; b < L; ++b) {
          A[i + k * p] += scene.endmembers[b + i * L] * scene.endmembers[b + k * L];
        }
      }
    }
    const velmar::host::ArrayPtr matrix = makeArray<double>({p, p}, A);
    const velmar::host::ArrayPtr tol = velmar::host::makeScalar(1e-9);
    std::vector<double> nonNegative(p * N);
    std::vector<double> rhs(p);
    start = std::chrono::steady_clock::now();
    for (size_t j = 0; j < N; ++j) {
      for (size_t i = 0; i < p; ++i) {
        rhs[i] = 0;
        for (size_t b = 0; b < L; ++b) rhs[i] += scene.endmembers[b + i * L] * pixels[b + j * L];
      }
      const velmar::host::ArrayPtr b = makeArray<double>({p, 1}, rhs);
      const auto x = velmar::host::elements<double>(
          posfit->call(1, {matrix.get(), b.get(), tol.get()})[0].get());
      std::copy(x.begin(), x.end(), nonNegative.begin() + j * p);
    }
    const double posfitSeconds = seconds(start);

    std::printf("Scene: %dx%d pixels, %d bands, %zu materials, noise sigma %.3f\n", rows, columns,
                bands, p, sigma);
    std::printf("%-8s %10s %12s %16s %10s\n", "module", "RMSE", "worst error", "worst |sum - 1|",
                "seconds");
    const struct {
      const char* name;
      const std::vector<double>& estimate;
      double seconds;
    } results[] = {{"sumfit", fullyConstrained, sumfitSeconds},
                   {"posfit", nonNegative, posfitSeconds}};
    for (const auto& result : results) {
      const Errors errors = compare(result.estimate, scene.abundances, p);
      std::printf("%-8s %10.5f %12.5f %16.2e %10.3f\n", result.name, errors.rmse, errors.worst,
                  errors.sumDeviation, result.seconds);
    }

    // Rows: truth, sumfit, posfit; columns: the materials.
    const int tileWidth = columns * kZoom, tileHeight = rows * kZoom;
    RgbImage image(static_cast<int>(p) * (tileWidth + kGap) - kGap, 3 * (tileHeight + kGap) - kGap,
                   255);
    for (size_t i = 0; i < p; ++i) {
      const int left = static_cast<int>(i) * (tileWidth + kGap);
      paintMap(image, left, 0, scene, scene.abundances, 1, i * N);
      paintMap(image, left, tileHeight + kGap, scene, fullyConstrained, p, i);
      paintMap(image, left, 2 * (tileHeight + kGap), scene, nonNegative, p, i);
    }
    const std::string png = outputDir + "/abundance_maps.png";
    velmar::examples::writePng(png, image);
    std::printf("Abundance maps (rows: truth, sumfit, posfit; columns:");
    for (const char* name : velmar::examples::syntheticMaterialNames()) std::printf(" %s", name);
    std::printf(") written to %s\n", png.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unmix demo failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
