// A module for the Python package's tests: shows where the data of its
// inputs lies and where its results are made, so the tests can tell a lent
// argument or a shared result from a copy.  Behaviour chosen by input 0:
//   "address", a, b, ...: a 1 x k uint64 row of the inputs' data addresses
//   "buffer", dims: a double array of dimensions `dims` holding 0, 1, 2, ...,
//       and (second result) its data address as a uint64 scalar
//   "echo", a: a copy of a
//   "sleep", seconds: returns after that long, with the scalar 1
// Built a second time as a stand-in posfit.so (PROBE_AS_POSFIT): posfit(A,
// b, tol) returns an n x 1 double array holding the data addresses of A and
// b (then zeros), so a test can see what posfit's fast path lends.
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "velmar/module/classic_entry.h"
#include "velmar/module/qex.h"

QEX_DEFINE_API_VERSION()

#if defined(PROBE_AS_POSFIT)
extern "C" QEX_EXPORT void qexFunction(int /*outputCount*/, qaArray* outputs[], int inputCount,
                                       const qaArray* inputs[]) {
  velmar::runClassicEntry("python_probe", [&] {
    if (inputCount != 3 || qaGetM(inputs[0]) < 2) {
      throw velmar::ModuleError("python_probe:badCall", "Expected A (n >= 2), b and tol.");
    }
    outputs[0] = qaCreateDoubleMatrix(qaGetM(inputs[0]), 1, qaREAL);
    auto* values = static_cast<double*>(qaGetData(outputs[0]));
    for (int i = 0; i < 2; ++i) {
      values[i] = static_cast<double>(reinterpret_cast<uintptr_t>(qaGetData(inputs[i])));
    }
  });
}
#else
namespace {

std::string textOf(const qaArray* array) {
  std::string text;
  const auto* units = static_cast<const char16_t*>(qaGetData(array));
  for (size_t i = 0; i < qaGetNumberOfElements(array); ++i) text.push_back(char(units[i]));
  return text;
}

qaArray* addressScalar(const void* address) {
  const size_t dims[2] = {1, 1};
  qaArray* scalar = qaCreateNumericArray(2, dims, qaUINT64_CLASS, qaREAL);
  *static_cast<uint64_t*>(qaGetData(scalar)) = reinterpret_cast<uintptr_t>(address);
  return scalar;
}

}  // namespace

extern "C" QEX_EXPORT void qexFunction(int outputCount, qaArray* outputs[], int inputCount,
                                       const qaArray* inputs[]) {
  velmar::runClassicEntry("python_probe", [&] {
    if (inputCount < 1 || qaGetClassID(inputs[0]) != qaCHAR_CLASS) {
      throw velmar::ModuleError("python_probe:noCommand", "Input 1 must be a command.");
    }
    const std::string command = textOf(inputs[0]);
    if (command == "address") {
      const size_t dims[2] = {1, static_cast<size_t>(inputCount - 1)};
      outputs[0] = qaCreateNumericArray(2, dims, qaUINT64_CLASS, qaREAL);
      auto* addresses = static_cast<uint64_t*>(qaGetData(outputs[0]));
      for (int i = 1; i < inputCount; ++i) {
        addresses[i - 1] = reinterpret_cast<uintptr_t>(qaGetData(inputs[i]));
      }
    } else if (command == "buffer" && inputCount == 2 &&
               qaGetClassID(inputs[1]) == qaDOUBLE_CLASS) {
      const auto* values = static_cast<const double*>(qaGetData(inputs[1]));
      std::vector<size_t> dims(values, values + qaGetNumberOfElements(inputs[1]));
      qaArray* array = qaCreateNumericArray(dims.size(), dims.data(), qaDOUBLE_CLASS, qaREAL);
      auto* data = static_cast<double*>(qaGetData(array));
      for (size_t i = 0; i < qaGetNumberOfElements(array); ++i) data[i] = static_cast<double>(i);
      outputs[0] = array;
      if (outputCount > 1) outputs[1] = addressScalar(qaGetData(array));
    } else if (command == "echo" && inputCount == 2) {
      outputs[0] = qaDuplicateArray(inputs[1]);
    } else if (command == "sleep" && inputCount == 2) {
      std::this_thread::sleep_for(std::chrono::duration<double>(qaGetScalar(inputs[1])));
      outputs[0] = qaCreateDoubleScalar(1);
    } else {
      throw velmar::ModuleError("python_probe:badCommand", "Unknown command " + command + ".");
    }
  });
}
#endif
