#include "cubeclean_params.h"

#include <algorithm>
#include <stdexcept>

namespace velmar::params {

// The defaults gave the best PSNR, or within 0.1 dB of it at about half the
// time, over eight parameter sets on the synthetic scene (128 x 128 x 31) and
// Jasper Ridge with added noise 0.02 and 0.05 (bench/scene/denoise_bench.py
// params): a first rank of 3 gains at the highest noise on the synthetic
// scene but loses 1.5 to 2 dB on Jasper Ridge.
const std::vector<CubecleanParameter>& cubecleanParameters() {
  static const std::vector<CubecleanParameter> table = {
      {"patch_size", 4, 1, true, "pixels", "side of the square spatial patch"},
      {"search_radius", 8, 0, true, "patch positions",
       "half-width of the block-matching window around a key patch"},
      {"grid_step", 3, 1, true, "pixels", "spacing of the grid of key patches"},
      {"iterations", 3, 1, true, "", "outer iterations"},
      {"subspace_rank", 4, 1, true, "bands",
       "rank of the spectral subspace in the first iteration (it grows by t*(t+1))"},
      {"group_size", 45, 11, true, "patches",
       "similar patches per group before the reduction of 10 every second iteration"},
      {"weight", 1, 0, false, "", "constant of the weighted nuclear-norm threshold"},
      {"noise_scale", 1, 0, false, "", "factor of the per-patch noise re-estimation"},
  };
  return table;
}

CubecleanSettings settingsFromTableValues(const std::vector<double>& values) {
  if (values.size() != cubecleanParameters().size()) {
    throw std::invalid_argument("settingsFromTableValues: one value per table row expected");
  }
  CubecleanSettings settings;
  settings.patchSize = static_cast<int>(values[0]);
  settings.searchRadius = static_cast<int>(values[1]);
  settings.gridStep = static_cast<int>(values[2]);
  settings.iterations = static_cast<int>(values[3]);
  settings.subspaceRank = static_cast<int>(values[4]);
  settings.groupSize = static_cast<int>(values[5]);
  settings.weight = values[6];
  settings.noiseScale = values[7];
  return settings;
}

CubecleanSettings cubecleanDefaults() {
  std::vector<double> values;
  for (const CubecleanParameter& parameter : cubecleanParameters()) {
    values.push_back(parameter.defaultValue);
  }
  return settingsFromTableValues(values);
}

int finalRank(const CubecleanSettings& settings) {
  const int t = std::max(settings.iterations, 1) - 1;
  return settings.subspaceRank + t * (t + 1);
}

CubecleanSettings fitRankSchedule(CubecleanSettings settings, int bands) {
  while (settings.iterations > 1 && finalRank(settings) > bands) --settings.iterations;
  if (finalRank(settings) > bands) settings.subspaceRank = std::max(bands, 1);
  return settings;
}

}  // namespace velmar::params
