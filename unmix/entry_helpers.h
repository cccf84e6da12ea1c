// Helpers shared by the unmixing modules' classic entries: argument checks,
// each throwing velmar::ModuleError with the identifier "<module>:<reason>"
// and a message naming the offending value, and an owning handle for a
// result array until it is handed to the host.  Call on the entry's thread.
#ifndef VELMAR_UNMIX_ENTRY_HELPERS_H_
#define VELMAR_UNMIX_ENTRY_HELPERS_H_

#include <cmath>
#include <cstddef>
#include <memory>
#include <new>
#include <string>

#include "velmar/array_ptr.h"
#include "velmar/module/classic_entry.h"
#include "velmar/qa.h"

namespace velmar::unmix {

// A result array the entry owns until it stores release() in an output slot.
using HostArray = velmar::ArrayPtr;

// Takes ownership of a freshly created array; null means memory ran out.
inline HostArray ownCreated(qaArray* array) {
  if (array == nullptr) throw std::bad_alloc();
  return HostArray(array);
}

// "3x4x2": the dimensions of `array`.
inline std::string dimensionText(const qaArray* array) {
  std::string text;
  const size_t* dims = qaGetDimensions(array);
  for (size_t i = 0; i < qaGetNumberOfDimensions(array); ++i) {
    if (i > 0) text += 'x';
    text += std::to_string(dims[i]);
  }
  return text;
}

// At most one output, and exactly `expected` inputs named by `names`.
inline void requireCallShape(const char* module, int outputCount, int inputCount, int expected,
                             const char* names) {
  if (inputCount != expected) {
    throw ModuleError(std::string(module) + ":wrongInputCount",
                      std::string(module) + " takes " + std::to_string(expected) + " inputs (" +
                          names + "); it was given " + std::to_string(inputCount) + ".");
  }
  if (outputCount > 1) {
    throw ModuleError(
        std::string(module) + ":wrongOutputCount",
        std::string(module) + " returns one output; " + std::to_string(outputCount) +
            " were requested.");
  }
}

// `array` (the input called `name`) is a real double array.
inline void requireRealDouble(const char* module, const char* name, const qaArray* array) {
  if (qaGetClassID(array) != qaDOUBLE_CLASS || qaIsComplex(array)) {
    throw ModuleError(std::string(module) + ":notRealDouble",
                      std::string(name) + " must be a real double array; it is " +
                          (qaIsComplex(array) ? "complex " : "") + qaGetClassName(array) + ".");
  }
}

// Throws ModuleError `identifier` when one of the first `count` values of
// the input `name` (column-major, `rows` rows) is NaN or infinite, naming
// the first: "E must hold finite values; E(2, 1) is NaN."
inline void requireFinite(const char* identifier, const char* name, const double* values,
                          size_t rows, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!std::isfinite(values[i])) {
      throw ModuleError(identifier, std::string(name) + " must hold finite values; " + name + "(" +
                                        std::to_string(i % rows + 1) + ", " +
                                        std::to_string(i / rows + 1) + ") is " +
                                        (std::isnan(values[i]) ? "NaN" : "infinite") + ".");
    }
  }
}

}  // namespace velmar::unmix

#endif  // VELMAR_UNMIX_ENTRY_HELPERS_H_
