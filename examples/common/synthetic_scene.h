// A made-up hyperspectral scene for the demos and benchmarks: four materials
// with smooth reflectance spectra (water, vegetation, soil, concrete) mixed
// over a small landscape of a lake, fields, bare soil and a road.
#ifndef VELMAR_EXAMPLES_SYNTHETIC_SCENE_H_
#define VELMAR_EXAMPLES_SYNTHETIC_SCENE_H_

#include <vector>

namespace velmar::examples {

// The scene and what it is made of.  All arrays are column-major.
struct SyntheticScene {
  int rows = 0;
  int columns = 0;
  int bands = 0;
  int materials = 0;
  std::vector<double> wavelengths;  // bands, in nanometres (400 to 2500)
  std::vector<double> endmembers;   // bands × materials reflectances
  std::vector<double> abundances;   // rows × columns × materials, >= 0, summing to 1 per pixel
  std::vector<double> cube;         // rows × columns × bands = endmembers mixed by abundances
};

// The material names, in endmember order.
const std::vector<const char*>& syntheticMaterialNames();

// Builds the scene at the given size (the landscape scales with it).
// Deterministic: the same size gives the same scene.
SyntheticScene makeSyntheticScene(int rows, int columns, int bands);

// `values` plus independent Gaussian noise of standard deviation `sigma`.
std::vector<double> withGaussianNoise(const std::vector<double>& values, double sigma,
                                      unsigned seed);

// Peak signal-to-noise ratio of `estimate` against `reference` in dB, the
// peak being the reference's largest magnitude.
double peakSignalToNoise(const std::vector<double>& reference, const std::vector<double>& estimate);

}  // namespace velmar::examples

#endif  // VELMAR_EXAMPLES_SYNTHETIC_SCENE_H_
