// Fuzzes the .npy reader that velmar-run applies to its arguments.  Every
// input must end in an array no larger than the input, or in NpyError;
// crashes, leaks and allocations beyond the input's size (caught by the
// fuzzer's memory limit) are findings.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "npy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  try {
    const velmar::host::ArrayPtr array = velmar::npy::readNpy(in, size, "input");
    if (qaGetNumberOfElements(array.get()) * qaGetElementSize(array.get()) > size) std::abort();
  } catch (const velmar::npy::NpyError&) {
    // Refusals are fine.
  }
  return 0;
}
