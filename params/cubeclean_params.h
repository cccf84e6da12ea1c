// The cubeclean parameters as the fronts offer them (the Python package and
// velmar-scene): one table of names, defaults, limits and units, so every
// front documents and defaults them alike, and the rule that fits the rank
// schedule to a cube with few bands.  Plain data and pure functions: any
// thread may call them.
#ifndef VELMAR_PARAMS_CUBECLEAN_PARAMS_H_
#define VELMAR_PARAMS_CUBECLEAN_PARAMS_H_

#include <string>
#include <vector>

namespace velmar::params {

// The settings of one cubeclean call besides the cube and sigma, in the
// module's argument order (after the cube: patch, radius, step, iterations,
// rank, group, sigma, weight, scale).
struct CubecleanSettings {
  int patchSize = 0;
  int searchRadius = 0;
  int gridStep = 0;
  int iterations = 0;
  int subspaceRank = 0;
  int groupSize = 0;
  double weight = 0.0;
  double noiseScale = 0.0;
};

// One row of the table.  `name` is the keyword (Python) and, with '_' as
// '-', the option (velmar-scene: --patch-size).
struct CubecleanParameter {
  const char* name;
  double defaultValue;
  double minimum;      // smallest accepted value
  bool integral;       // an integer count
  const char* unit;    // "pixels", "patch positions", ...
  const char* meaning;
};

// The table, in the module's argument order (sigma excluded: it has no
// default).
const std::vector<CubecleanParameter>& cubecleanParameters();

// The defaults of the table as settings.
CubecleanSettings cubecleanDefaults();

// Settings from one value per table row, in the table's order (as a front
// collects them by name).  Throws std::invalid_argument for another count.
CubecleanSettings settingsFromTableValues(const std::vector<double>& values);

// The rank reached in the last iteration: rank + (iterations-1)*iterations.
int finalRank(const CubecleanSettings& settings);

// Fits `settings` to a cube of `bands` bands: the rank grows by t*(t+1)
// over the iterations, so with few bands the number of iterations is
// lowered (never below 1) and then the first rank, until the final rank
// fits.  Returns the settings unchanged when they already fit.
CubecleanSettings fitRankSchedule(CubecleanSettings settings, int bands);

}  // namespace velmar::params

#endif  // VELMAR_PARAMS_CUBECLEAN_PARAMS_H_
