#include "cubeclean_params.h"

#include <algorithm>

namespace velmar::params {

// The defaults were measured against seven other parameter sets on Jasper
// Ridge and a synthetic 128 x 128 x 31 scene with added noise 0.02 and 0.05
// (bench/scene/denoise_bench.py params): on Jasper Ridge they were best or
// within 0.1 dB of the best; on the synthetic scene a search radius of 10
// with groups of 60 gained 0.8 dB at 1.6 times the time, and a first rank
// of 3 gained at noise 0.05 but lost 1.5 to 2.2 dB on Jasper Ridge.
const std::vector<CubecleanParameter>& cubecleanParameters() {
  using S = CubecleanSettings;
  static const std::vector<CubecleanParameter> table = {
      {"patch_size", 4, 1, true, "pixels", "side of the square spatial patch", &S::patchSize,
       nullptr},
      {"search_radius", 8, 0, true, "patch positions",
       "half-width of the block-matching window around a key patch", &S::searchRadius, nullptr},
      {"grid_step", 3, 1, true, "pixels", "spacing of the grid of key patches", &S::gridStep,
       nullptr},
      {"iterations", 3, 1, true, "", "outer iterations", &S::iterations, nullptr},
      {"subspace_rank", 4, 1, true, "bands",
       "rank of the spectral subspace in the first iteration (it grows by t*(t+1))",
       &S::subspaceRank, nullptr},
      {"group_size", 45, 11, true, "patches",
       "similar patches per group before the reduction of 10 every second iteration",
       &S::groupSize, nullptr},
      {"weight", 1, 0, false, "", "constant of the weighted nuclear-norm threshold", nullptr,
       &S::weight},
      {"noise_scale", 1, 0, false, "", "factor of the per-patch noise re-estimation", nullptr,
       &S::noiseScale},
  };
  return table;
}

double parameterValue(const CubecleanSettings& settings, const CubecleanParameter& parameter) {
  return parameter.count != nullptr ? settings.*parameter.count : settings.*parameter.real;
}

void setParameterValue(CubecleanSettings& settings, const CubecleanParameter& parameter,
                       double value) {
  if (parameter.count != nullptr) {
    settings.*parameter.count = static_cast<int>(value);
  } else {
    settings.*parameter.real = value;
  }
}

CubecleanSettings cubecleanDefaults() {
  CubecleanSettings settings;
  for (const CubecleanParameter& parameter : cubecleanParameters()) {
    setParameterValue(settings, parameter, parameter.defaultValue);
  }
  return settings;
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
