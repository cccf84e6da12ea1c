// Per-call cost of the pipeline wrapper against calling the same compiled
// pipeline directly on the same buffers, for a 1 x 1 array (nothing but
// overhead) and a 64 x 64 x 3 image, all with strictpipe's 22 descriptors:
//
//   direct  the pipeline entry on descriptors built once
//   core    descriptors built and the entry looked up on every call, then run
//   module  strictpipe through the loader: arguments read, result created,
//           module folder asked for, entry looked up, descriptors built, run
//
// and, to attribute the module's extra time, the host's module location
// service alone (the module asks for its folder on every call).
//
// After the Google Benchmark table it prints the extra CPU time per call of
// core and module over direct, measured in the same run.
#include <benchmark/benchmark.h>
#include <array>
#include <dlfcn.h>

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline_buffers.h"
#include "pipeline_entry_call.h"
#include "velmar/host/host_arrays.h"
#include "velmar/host/module_loader.h"
#include "velmar/module/module_location.h"

namespace {

using velmar::host::ArrayPtr;
using velmar::pipewrap::ArrayLayout;
using velmar::pipewrap::PipelineBuffers;

constexpr int kInputCount = 25;
constexpr int kArraysBeforeScalars = 20;
constexpr size_t kBufferCount = kArraysBeforeScalars + 2;
constexpr std::array<double, 4> kScalars = {1, 0.5, 0.25, 0.125};

const std::vector<size_t>& shapeOf(int index) {
  static const std::array<std::vector<size_t>, 2> shapes = {{{1, 1}, {64, 64, 3}}};
  return shapes.at(index);
}

// strictpipe's inputs for one shape and a result to write, with their layouts
// in descriptor order.
struct Call {
  std::vector<ArrayPtr> inputs;
  ArrayPtr result;
  std::array<ArrayLayout, kBufferCount> layouts;

  explicit Call(const std::vector<size_t>& dims) {
    const ArrayPtr shaped = velmar::host::makeArray<double>(dims);
    for (int i = 0; i < kInputCount; ++i) {
      const bool scalar = i >= kArraysBeforeScalars && i < kArraysBeforeScalars + 4;
      inputs.emplace_back(scalar ? velmar::host::makeScalar(kScalars[i - kArraysBeforeScalars])
                                 : ArrayPtr(qaDuplicateArray(shaped.get())));
    }
    result.reset(qaDuplicateArray(shaped.get()));
    for (size_t k = 0; k < kBufferCount; ++k) {
      const qaArray* array = k < kArraysBeforeScalars ? inputs[k].get()
                             : k == kArraysBeforeScalars ? inputs.back().get()
                                                         : result.get();
      layouts[k] = ArrayLayout{qaGetClassID(array), qaGetData(array), qaGetDimensions(array),
                               qaGetNumberOfDimensions(array)};
    }
  }
};

// libstrictpipe.so, opened the way the binder opens it.
struct PipelineLibrary {
  void* handle = nullptr;
  PipelineLibrary() {
    const std::string path = std::string(VELMAR_MODULE_DIR) + "/libstrictpipe.so";
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw std::runtime_error(dlerror());
  }
  ~PipelineLibrary() { dlclose(handle); }
};

PipelineLibrary& library() {
  static PipelineLibrary instance;
  return instance;
}

void BM_Direct(benchmark::State& state) {
  Call call(shapeOf(state.range(0)));
  void* entry = dlsym(library().handle, "ref_double");
  PipelineBuffers buffers(call.layouts.data(), call.layouts.size());
  for (auto _ : state) {
    if (velmar::pipewrap::callPipelineEntry<kBufferCount>(entry, buffers, kScalars) != 0) {
      state.SkipWithError("pipeline failed");
    }
  }
}

void BM_Core(benchmark::State& state) {
  Call call(shapeOf(state.range(0)));
  for (auto _ : state) {
    void* entry = qaPipelineLibraryEntry(library().handle, "ref_", "double");
    PipelineBuffers buffers(call.layouts.data(), call.layouts.size());
    if (velmar::pipewrap::callPipelineEntry<kBufferCount>(entry, buffers, kScalars) != 0) {
      state.SkipWithError("pipeline failed");
    }
  }
}

void BM_Module(benchmark::State& state) {
  Call call(shapeOf(state.range(0)));
  auto module = velmar::host::Module::load(std::string(VELMAR_MODULE_DIR) + "/strictpipe.so");
  const std::vector<const qaArray*> inputs = velmar::host::pointers(call.inputs);
  for (auto _ : state) benchmark::DoNotOptimize(module->call(1, inputs));
}

void BM_ModuleLocation(benchmark::State& state) {
  auto module = velmar::host::Module::load(std::string(VELMAR_MODULE_DIR) + "/strictpipe.so");
  void* handle = dlopen(module->path().c_str(), RTLD_NOW | RTLD_NOLOAD);
  const void* address = dlsym(handle, "qexFunction");
  for (auto _ : state) {
    benchmark::DoNotOptimize(velmar::removeLastPathComponent(
        velmar::toNativePath(velmar::moduleFilePath(address))));
  }
  dlclose(handle);
}

BENCHMARK(BM_ModuleLocation);
BENCHMARK(BM_Direct)->Arg(0)->Arg(1);
BENCHMARK(BM_Core)->Arg(0)->Arg(1);
BENCHMARK(BM_Module)->Arg(0)->Arg(1);

// The console table, plus the mean CPU time per call of every run for the
// summary (CPU time, because the machine may be shared).
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      nanoseconds_[run.benchmark_name()] = run.cpu_accumulated_time * 1e9 / run.iterations;
    }
  }

  void printSummary() const {
    std::printf("\nExtra CPU time per call over the direct pipeline call (same run):\n");
    std::printf("%-12s %10s %10s %10s %14s %14s\n", "shape", "direct ns", "core ns", "module ns",
                "core extra ns", "module extra ns");
    const char* shapes[] = {"1x1", "64x64x3"};
    for (int i = 0; i < 2; ++i) {
      const double direct = lookup("BM_Direct", i);
      const double core = lookup("BM_Core", i);
      const double module = lookup("BM_Module", i);
      std::printf("%-12s %10.0f %10.0f %10.0f %14.0f %14.0f\n", shapes[i], direct, core, module,
                  core - direct, module - direct);
    }
    std::printf("module location service alone: %.0f ns\n", lookup("BM_ModuleLocation", -1));
  }

 private:
  double lookup(const std::string& name, int arg) const {
    const auto found = nanoseconds_.find(arg < 0 ? name : name + "/" + std::to_string(arg));
    return found != nanoseconds_.end() ? found->second : 0;
  }
  std::map<std::string, double> nanoseconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printSummary();
  benchmark::Shutdown();
  return 0;
}
