/*
 * Builds a synthetic hyperspectral scene by linear mixing. Four material spectra, sampled at
 * evenly spaced wavelengths, form the endmember matrix. A smooth landscape of lake, fields, soil
 * and road gives each pixel abundances that sum to one, and the cube is their product, band by
 * band. Helpers add seeded Gaussian noise and score an estimate by peak signal-to-noise ratio.
 */
#include "synthetic_scene.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace velmar::examples {

namespace {

double logistic(double x) { return 1 / (1 + std::exp(-x)); }
// A Gaussian of height 1 at centre, falling to 1/e one width away.
double bump(double x, double centre, double width) {
  return std::exp(-std::pow((x - centre) / width, 2));
}

// Reflectance of each material at wavelength `nm`.
double waterReflectance(double nm) { return 0.02 + 0.06 * bump(nm, 520, 90) * (nm < 900); }
double vegetationReflectance(double nm) {
  const double visible = 0.04 + 0.06 * bump(nm, 550, 40);
  const double redEdge = logistic((nm - 715) / 18);
  const double waterBands = 1 - 0.5 * bump(nm, 1450, 60) - 0.6 * bump(nm, 1940, 70);
  // The red edge switches on around 715 nm, and its plateau slopes from 0.45 at 800 nm to 0.30 at
  // 2500 nm.
  return visible + redEdge * (0.45 - 0.15 * (nm - 800) / 1700) * waterBands;
}
double soilReflectance(double nm) {
  return (0.08 + 0.30 * (1 - std::exp(-(nm - 400) / 700))) *
         (1 - 0.25 * bump(nm, 1420, 50) - 0.3 * bump(nm, 1920, 60) - 0.1 * bump(nm, 2200, 40));
}
double concreteReflectance(double nm) { return 0.28 + 0.04 * std::sin(nm / 400); }

}  // namespace

const std::vector<const char*>& syntheticMaterialNames() {
  static const std::vector<const char*> names = {"water", "vegetation", "soil", "concrete"};
  return names;
}

SyntheticScene makeSyntheticScene(int rows, int columns, int bands) {
  SyntheticScene scene;
  scene.rows = rows;
  scene.columns = columns;
  scene.bands = bands;
  scene.materials = 4;
  const size_t pixels = static_cast<size_t>(rows) * columns;

  scene.wavelengths.resize(bands);
  scene.endmembers.resize(static_cast<size_t>(bands) * scene.materials);
  double (*const spectra[])(double) = {waterReflectance, vegetationReflectance, soilReflectance,
                                       concreteReflectance};
  for (int b = 0; b < bands; ++b) {
    // Bands span 400 to 2500 nm inclusive; for example, 3 bands give 400, 1450 and 2500. A single
    // band sits at 1000 nm, which avoids dividing by zero.
    const double nm = bands > 1 ? 400 + 2100.0 * b / (bands - 1) : 1000;
    scene.wavelengths[b] = nm;
    // The endmembers are bands×materials, column-major, so column e is material e's spectrum.
    for (int e = 0; e < scene.materials; ++e) scene.endmembers[b + e * bands] = spectra[e](nm);
  }

  // Landscape over u (down) and v (across), both in [0, 1].
  scene.abundances.resize(pixels * scene.materials);
  for (int c = 0; c < columns; ++c) {
    for (int r = 0; r < rows; ++r) {
      const double u = rows > 1 ? static_cast<double>(r) / (rows - 1) : 0;
      const double v = columns > 1 ? static_cast<double>(c) / (columns - 1) : 0;
      const double lake = logistic(
          (0.09 - std::pow((u - 0.28) / 1.2, 2) - std::pow((v - 0.3) / 0.9, 2)) * 80);
      const double fields = (0.6 + 0.4 * std::sin(14 * u) * std::sin(11 * v)) *
                            logistic((v - 0.45) * 25 + 6 * std::sin(5 * u));
      const double road = bump(u - (0.15 + 0.7 * v), 0, 0.035);
      // The lake weight 3·lake and the soil weight (1−lake)·0.5 cannot both be zero, so the total
      // stays positive and the normalised abundances sum to one.
      double weights[4] = {lake * 3, (1 - lake) * fields * 1.5, (1 - lake) * 0.5, road * 2};
      double total = 0;
      for (double w : weights) total += w;
      for (int e = 0; e < 4; ++e) {
        // Abundances run pixel-fastest with column-major pixels (r + c·rows), and each material's
        // plane lies `pixels` values after the previous one.
        scene.abundances[r + static_cast<size_t>(c) * rows + e * pixels] = weights[e] / total;
      }
    }
  }

  // The cube must start at zero because the loop below accumulates each material's contribution.
  scene.cube.assign(pixels * bands, 0);
  for (int b = 0; b < bands; ++b) {
    for (int e = 0; e < scene.materials; ++e) {
      const double reflectance = scene.endmembers[b + e * bands];
      const double* abundance = scene.abundances.data() + e * pixels;
      double* band = scene.cube.data() + b * pixels;
      for (size_t x = 0; x < pixels; ++x) band[x] += reflectance * abundance[x];
    }
  }
  return scene;
}

std::vector<double> withGaussianNoise(const std::vector<double>& values, double sigma,
                                      unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> normal(0.0, sigma);
  // The input is copied, and the same seed reproduces the same noise.
  std::vector<double> noisy(values);
  for (double& value : noisy) value += normal(random);
  return noisy;
}

double peakSignalToNoise(const std::vector<double>& reference,
                         const std::vector<double>& estimate) {
  double peak = 0;
  double squares = 0;
  for (size_t i = 0; i < reference.size(); ++i) {
    peak = std::max(peak, std::fabs(reference[i]));
    squares += std::pow(estimate[i] - reference[i], 2);
  }
  // The peak is the largest absolute reference value and the mean is taken over reference.size(),
  // so the estimate must be at least that long.
  return 10 * std::log10(peak * peak / (squares / reference.size()));
}

}  // namespace velmar::examples
