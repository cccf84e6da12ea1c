// Child of graphport_bench: exports a SavedModel through the loaded
// graphport module and prints "SECONDS JSON_BYTES".  It links no generated
// message classes, since the module brings its own.
//
//   graphport_bench_module MODULE_FILE MODEL_FILE
#include <chrono>
#include <cstdio>
#include <exception>

#include "velmar/host/host_arrays.h"
#include "velmar/host/module_loader.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s MODULE_FILE MODEL_FILE\n", argv[0]);
    return 2;
  }
  try {
    auto module = velmar::host::Module::load(argv[1]);
    std::vector<velmar::host::ArrayPtr> inputs;
    inputs.push_back(velmar::host::makeChars("saved_model"));
    inputs.push_back(velmar::host::makeChars(argv[2]));
    const auto start = std::chrono::steady_clock::now();
    const auto results = module->call(1, velmar::host::pointers(inputs));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.6f %zu\n", seconds, qaGetNumberOfElements(results.at(0).get()));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "error: %s\n", error.what());
    return 1;
  }
  return 0;
}
