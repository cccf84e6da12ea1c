// Shared pieces of the pipeline wrapper tests: the two modules' settings,
// building their argument lists, and arrays of any class.
#ifndef VELMAR_TESTS_PIPEWRAP_PIPEWRAP_TEST_SUPPORT_H_
#define VELMAR_TESTS_PIPEWRAP_PIPEWRAP_TEST_SUPPORT_H_

#include <array>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "velmar/host/host_arrays.h"
#include "velmar/host/module_loader.h"

namespace velmar::pipewrap::testing {

// How a wrapper module lays out its inputs.
struct ModuleSettings {
  const char* name;
  const char* prefix;
  int inputCount;
  int arraysBeforeScalars;

  std::string modulePath() const { return std::string(VELMAR_MODULE_DIR) + "/" + name + ".so"; }
  // Arrays the pipeline reads: the ones before the scalars and the last input.
  int arrayCount() const { return arraysBeforeScalars + 1; }
  // Input number (from 1) of the k-th array the pipeline reads (k from 0).
  int inputNumberOfArray(int k) const { return k < arraysBeforeScalars ? k + 1 : inputCount; }
};

inline const ModuleSettings kStrictpipe{"strictpipe", "ref_", 25, 20};
inline const ModuleSettings kQuickpipe{"quickpipe", "approx_", 23, 18};

inline std::ostream& operator<<(std::ostream& out, const ModuleSettings& settings) {
  return out << settings.name;
}

// An array of any class with the given sizes, zero-filled.
inline host::ArrayPtr makeArrayOfClass(qaClassID classID, const std::vector<size_t>& dims) {
  return host::ArrayPtr(qaCreateNumericArray(dims.size(), dims.data(), classID, qaREAL));
}

// The argument list of one call: `array(k)` gives the k-th array the
// pipeline reads (k from 0), the scalars fill their four places.
inline std::vector<host::ArrayPtr> makeInputs(const ModuleSettings& settings,
                                              const std::function<host::ArrayPtr(int)>& array,
                                              const std::array<double, 4>& scalars) {
  std::vector<host::ArrayPtr> inputs(settings.inputCount);
  for (int k = 0; k < settings.arrayCount(); ++k) {
    inputs[settings.inputNumberOfArray(k) - 1] = array(k);
  }
  for (int i = 0; i < 4; ++i) {
    inputs[settings.arraysBeforeScalars + i] = host::makeScalar(scalars[i]);
  }
  return inputs;
}

}  // namespace velmar::pipewrap::testing

#endif  // VELMAR_TESTS_PIPEWRAP_PIPEWRAP_TEST_SUPPORT_H_
