// The C++ side of the Python benchmark: one module call through the loader
// on arrays read from .npy files, measured as velmar_bench.py measures the
// same call from Python.
//
//   python_bench_loader MODULE_DIR sumfit E.npy B.npy ROUNDS
//       prints the best wall and CPU seconds (all threads) of ROUNDS calls
//   python_bench_loader MODULE_DIR rss cube.npy P1 ... P9
//       calls cubeclean once and prints the rise of resident memory during
//       the call (peak minus resident before, bytes) and its seconds
#include <time.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "npy.h"
#include "velmar/host_arrays.h"
#include "velmar/module_loader.h"

namespace {

using velmar::host::ArrayPtr;
using velmar::host::Module;

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
long long statusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

// Starts a new peak: the kernel sets the peak to the current resident size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// CPU time of all the process's threads: the work done, whatever share of
// the machine the process got.
double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int usage() {
  std::cerr << "usage: python_bench_loader MODULE_DIR (sumfit E.npy B.npy ROUNDS | rss cube.npy "
               "P1..P9)\n";
  return 2;
}

int run(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string moduleDir = argv[1];
  const std::string mode = argv[2];
  if (mode == "sumfit" && argc == 6) {
    auto module = Module::load(Module::locate("sumfit", moduleDir));
    std::vector<ArrayPtr> inputs;
    inputs.push_back(velmar::npy::readNpy(argv[3]));
    inputs.push_back(velmar::npy::readNpy(argv[4]));
    const auto pointers = velmar::host::pointers(inputs);
    double best = 1e300;
    double bestCpu = 1e300;
    std::vector<ArrayPtr> results;
    for (int round = 0; round < std::stoi(argv[5]); ++round) {
      const double cpuStart = processCpuSeconds();
      const auto start = std::chrono::steady_clock::now();
      module->callInto(1, pointers, results);
      best = std::min(best, secondsSince(start));
      bestCpu = std::min(bestCpu, processCpuSeconds() - cpuStart);
    }
    std::printf("%.6f %.6f\n", best, bestCpu);
    return 0;
  }
  if (mode == "rss" && argc == 13) {
    auto module = Module::load(Module::locate("cubeclean", moduleDir));
    std::vector<ArrayPtr> inputs;
    inputs.push_back(velmar::npy::readNpy(argv[3]));
    for (int i = 4; i < 13; ++i) inputs.push_back(velmar::host::makeScalar(std::stod(argv[i])));
    const auto pointers = velmar::host::pointers(inputs);
    resetPeak();
    const long long before = statusBytes("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    std::vector<ArrayPtr> results = module->call(1, pointers);
    const double seconds = secondsSince(start);
    std::printf("%lld %.3f\n", statusBytes("VmHWM") - before, seconds);
    return 0;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const velmar::host::HostError& e) {
    std::cerr << "error: " << e.identifier() << ": " << e.what() << "\n";
    return 1;
  }
}
