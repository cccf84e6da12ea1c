// Every module called many times in one process, failing calls included, and
// loaded and unloaded again and again: resident memory must stay flat and no
// function object may outlive its module.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sanitizer.h"
#include "velmar/host/host_arrays.h"
#include "velmar/host/module_loader.h"

using velmar::host::ArrayPtr;
using velmar::host::makeArray;
using velmar::host::makeChars;
using velmar::host::makeScalar;

namespace {

// Reads the second field of /proc/self/statm, the resident size in pages, and turns it into bytes
// with the page size; if the file cannot be read, both fields stay zero and the result is 0.
size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// One module invocation: the module's file name without ".so", the inputs it owns, how many
// results to ask for, and whether a HostError is expected instead of results.
struct Call {
  std::string module;
  std::vector<ArrayPtr> inputs;
  int outputCount;
  bool fails;
};

// Fills an array of the product of `dims` elements with values in [0.1, 0.9], so that different
// seeds give different data. Example: dims {6, 5} gives 30 values; empty dims give a single value.
ArrayPtr doubles(std::vector<size_t> dims, double seed) {
  size_t count = 1;
  for (size_t d : dims) count *= d;
  std::vector<double> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = 0.5 + 0.4 * std::sin(seed + 0.37 * i);
  return makeArray<double>(dims, values);
}

// Moves each argument into the vector in argument order; a braced initializer list would need
// copyable elements.
template <class... Arrays>
std::vector<ArrayPtr> list(Arrays&&... arrays) {
  std::vector<ArrayPtr> out;
  (out.push_back(std::move(arrays)), ...);
  return out;
}

// Arrays before the scalars, four scalars, the array after them.
std::vector<ArrayPtr> pipelineInputs(int arraysBefore) {
  // Example: 20 arrays before gives 25 inputs, namely 20 arrays with seeds 0 to 19, the scalars 0,
  // 1, 2 and 3, and a last array with seed 99.
  std::vector<ArrayPtr> inputs;
  for (int i = 0; i < arraysBefore; ++i) inputs.push_back(doubles({6, 5}, i));
  for (int i = 0; i < 4; ++i) inputs.push_back(makeScalar(i));
  inputs.push_back(doubles({6, 5}, 99));
  return inputs;
}

std::vector<Call> everyModuleCall() {
  const std::string savedModel = ::testing::TempDir() + "/empty_saved_model.pb";
  std::ofstream(savedModel).close();  // an empty file is a valid, empty SavedModel
  // Calls come in pairs where possible: one that must succeed, then one with a wrong argument
  // count, shape or path that must raise a HostError.
  std::vector<Call> calls;
  calls.push_back({"graphport", list(makeChars("saved_model"), makeChars(savedModel)), 1, false});
  calls.push_back({"graphport", list(makeChars("saved_model"), makeChars("/no/such/file")), 1, true});
  // The checkpoint index does not exist, so this call must fail even though it asks for two
  // results.
  calls.push_back({"graphport", list(makeChars("checkpoint"), makeChars("/no/such.index"),
                                     makeScalar(0)), 2, true});
  calls.push_back({"cubeclean", list(doubles({12, 12, 8}, 1), makeScalar(4), makeScalar(2),
                                     makeScalar(2), makeScalar(2), makeScalar(3), makeScalar(15),
                                     makeScalar(0.05), makeScalar(1), makeScalar(0.1)),
                   1, false});
  // Only two of the ten arguments of the successful cubeclean call are passed.
  calls.push_back({"cubeclean", list(doubles({12, 12, 8}, 1), makeScalar(40)), 1, true});
  // The matrix is diagonal (2 and 3) with a 2x1 right-hand side, so the fit succeeds; the next
  // call passes a 2x3 matrix and a zero tolerance and must fail.
  calls.push_back({"posfit", list(makeArray<double>({2, 2}, {2, 0, 0, 3}), doubles({2, 1}, 2),
                                  makeScalar(1e-9)), 1, false});
  calls.push_back({"posfit", list(doubles({2, 3}, 1), doubles({2, 1}, 2), makeScalar(0)), 1, true});
  calls.push_back({"sumfit", list(doubles({20, 3}, 3), doubles({20, 50}, 4)), 1, false});
  // Two bands and three endmembers: fewer rows than columns, unlike the 20x3 case before it.
  calls.push_back({"sumfit", list(doubles({2, 3}, 3), doubles({2, 5}, 4)), 1, true});
  calls.push_back({"strictpipe", pipelineInputs(20), 1, false});
  calls.push_back({"quickpipe", pipelineInputs(18), 1, false});
  // An int32 array made without values, in place of the pipeline's 25 inputs.
  calls.push_back({"quickpipe", list(makeArray<int32_t>({2, 2})), 1, true});
  // Twelve calls in all; callAll pairs call k with modules[k], so the module list must be built
  // from this same vector.
  return calls;
}

// Makes every call once; checks that each fails or succeeds as expected.
void callAll(std::vector<Call>& calls,
             const std::vector<std::unique_ptr<velmar::host::Module>>& modules) {
  // An ASSERT here returns only from callAll, which ends that round early, while the caller's loop
  // goes on to the next round.
  for (size_t k = 0; k < calls.size(); ++k) {
    Call& call = calls[k];
    try {
      // The results are dropped at the end of this statement, so a result the host fails to free
      // shows up as resident growth.
      modules[k]->call(call.outputCount, velmar::host::pointers(call.inputs));
      ASSERT_FALSE(call.fails) << call.module << " call " << k << " did not fail";
    } catch (const velmar::host::HostError& e) {
      ASSERT_TRUE(call.fails) << call.module << " call " << k << ": " << e.what();
    }
  }
}

// Loads one Module per call, not one per module name, so graphport is loaded three times and the
// indices line up with callAll.
std::vector<std::unique_ptr<velmar::host::Module>> loadFor(const std::vector<Call>& calls) {
  std::vector<std::unique_ptr<velmar::host::Module>> modules;
  for (const Call& call : calls) {
    modules.push_back(velmar::host::Module::load(std::string(VELMAR_MODULE_DIR) + "/" +
                                                 call.module + ".so"));
  }
  return modules;
}

// Checks that resident memory grew by less than `limit` since `before`.
void expectFlat(size_t before, size_t limit) {
  if (kAddressSanitizer) return;  // LeakSanitizer checks at exit instead
  const size_t after = residentBytes();
  // Clamped at zero because the size_t subtraction would wrap if memory shrank.
  const size_t growth = after > before ? after - before : 0;
  EXPECT_LT(growth, limit) << "resident memory grew by " << growth << " bytes";
}

}  // namespace

TEST(ModuleSoak, RepeatedCallsKeepMemoryFlat) {
  std::vector<Call> calls = everyModuleCall();
  auto modules = loadFor(calls);
  for (int round = 0; round < 20; ++round) callAll(calls, modules);  // warm caches and pools
  // The baseline is taken after the warm-up, so caches and pools filled once do not count as
  // growth.
  const size_t before = residentBytes();
  for (int round = 0; round < 300; ++round) callAll(calls, modules);
  // 2 << 20 is 2 MiB, which is 2,097,152 bytes, while 300 x 9 KiB is 2,764,800 bytes.
  expectFlat(before, size_t{2} << 20);  // one result leaked a round: over 300 x 9 KiB
}

TEST(ModuleSoak, ReloadingReleasesEverything) {
  std::vector<Call> calls = everyModuleCall();
  // The count is taken before any module is loaded here, so after the test every function object
  // created by the loads must be gone.
  const long functionObjects = qaLiveFunctionImplCount();
  // The vector from loadFor is a temporary that lives until the end of this statement, so each
  // cycle loads, calls and unloads all twelve modules.
  for (int cycle = 0; cycle < 5; ++cycle) callAll(calls, loadFor(calls));
  const size_t before = residentBytes();
  for (int cycle = 0; cycle < 40; ++cycle) callAll(calls, loadFor(calls));
  // 4 MiB over 40 cycles; the first five cycles above are kept out of the baseline.
  expectFlat(before, size_t{4} << 20);
  EXPECT_EQ(qaLiveFunctionImplCount(), functionObjects);
}
