// strictpipe and quickpipe bound to the recording pipeline library: a copy
// of each module is loaded from a temporary folder that holds the recording
// library under the name the module looks for, so the tests see every
// descriptor and scalar an entry receives, and when the library is loaded
// and unloaded.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pipeline_recorder.h"
#include "pipewrap_test_support.h"

namespace velmar::pipewrap::testing {
namespace {

using host::ArrayPtr;
using host::HostError;
using host::Module;

// Copies the fields of one halide_buffer_t that the tests check. The dimension array is copied as
// well, so the record stays valid after the entry returns.
struct RecordedBuffer {
  uint64_t device;
  const void* deviceInterface;
  const void* host;
  uint64_t flags;
  int code;
  int bits;
  int lanes;
  std::vector<halide_dimension_t> dims;
};

// One entry call in the order it happened: the entry's name, its buffers in parameter order with
// the result last, and its four doubles.
struct RecordedCall {
  std::string entry;
  std::vector<RecordedBuffer> buffers;
  std::vector<double> scalars;
};

// What the recording library reported; reset by each test.
struct Recorder {
  std::vector<RecordedCall> calls;
  // Counts calls of pipewrapRecordLoad: loads counts true, unloads counts false.
  int loads = 0;
  int unloads = 0;
  int status = 0;  // returned by every entry call
} recorder;

}  // namespace
}  // namespace velmar::pipewrap::testing

using velmar::pipewrap::testing::recorder;

// Found by the recording library through dlsym(RTLD_DEFAULT, ...), so it must be exported with
// default visibility and keep this exact C name. Everything is copied because the descriptors are
// only borrowed for the length of the call.
extern "C" __attribute__((visibility("default"))) int pipewrapRecordCall(
    const char* entry, int count, const halide_buffer_t* const* buffers, const double* scalars) {
  // The header passes exactly four doubles, so scalars + 4 is the end of the range.
  velmar::pipewrap::testing::RecordedCall call{entry, {}, {scalars, scalars + 4}};
  for (int i = 0; i < count; ++i) {
    const halide_buffer_t& b = *buffers[i];
    // b.dim holds b.dimensions entries. A 4 x 5 x 3 buffer gives three entries.
    call.buffers.push_back({b.device, b.device_interface, b.host, b.flags, b.type.code,
                            b.type.bits, b.type.lanes, {b.dim, b.dim + b.dimensions}});
  }
  recorder.calls.push_back(std::move(call));
  // The recorded status becomes the entry's return value. A test can set it nonzero to make the
  // pipeline fail.
  return recorder.status;
}

extern "C" __attribute__((visibility("default"))) void pipewrapRecordLoad(bool loaded) {
  // The conditional picks which counter to increment: loads when true, unloads when false.
  ++(loaded ? recorder.loads : recorder.unloads);
}

namespace velmar::pipewrap::testing {
namespace {

namespace fs = std::filesystem;

class RecordingModuleTest : public ::testing::TestWithParam<ModuleSettings> {
 protected:
  void SetUp() override {
    // The recorder is one global shared by every test and both parameters, so it is cleared before
    // anything loads.
    recorder = Recorder();
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array; after the
    // call it holds the new folder's name.
    char pattern[] = "/tmp/pipewrap_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    // The module copy and the recording library are placed side by side in the temporary folder.
    fs::copy_file(GetParam().modulePath(), modulePath());
    installRecordingLibrary();
    module_ = Module::load(modulePath());
  }

  void TearDown() override {
    // The module is released before its folder is deleted, so its library unloads while its file
    // still exists.
    module_.reset();
    fs::remove_all(folder_);
  }

  // For example /tmp/pipewrap_test_ab12cd/strictpipe.so.
  std::string modulePath() const { return (folder_ / GetParam().name).string() + ".so"; }

  // Installed as lib<name>.so, for example libquickpipe.so. The library exports both the ref_ and
  // approx_ entries, so one build serves both modules.
  void installRecordingLibrary() const {
    fs::copy_file(PIPEWRAP_RECORDING_LIBRARY,
                  folder_ / (std::string("lib") + GetParam().name + ".so"));
  }

  // Calls the module with `array(k)` as the k-th array the pipeline reads
  // and returns the result.
  ArrayPtr call(const std::function<ArrayPtr(int)>& array,
                const std::array<double, 4>& scalars = {0, 0, 0, 0}) {
    // The inputs are kept in a member so they outlive the call; tests then compare data addresses
    // or replace one input and call again.
    inputs_ = makeInputs(GetParam(), array, scalars);
    // Asks for one output; at(0) throws if none comes back.
    auto results = module_->call(1, host::pointers(inputs_));
    return std::move(results.at(0));
  }

  static ArrayPtr doubles(const std::vector<size_t>& dims) {
    return makeArrayOfClass(qaDOUBLE_CLASS, dims);
  }

  fs::path folder_;
  std::unique_ptr<Module> module_;
  std::vector<ArrayPtr> inputs_;  // of the last call
};

// The expected Halide type code and bit width for one host class, with the class name that becomes
// the entry's suffix.
struct ClassDescription {
  qaClassID classID;
  const char* name;
  int code;
  int bits;
};

// Only input 1 takes the class under test and every other array is a 1 x 1 double. The entry and
// the result's type must therefore follow input 1 alone.
TEST_P(RecordingModuleTest, DescribesEachClassByTheTypeTable) {
  const ClassDescription kClasses[] = {
      {qaDOUBLE_CLASS, "double", halide_type_float, 64},
      {qaSINGLE_CLASS, "single", halide_type_float, 32},
      {qaINT8_CLASS, "int8", halide_type_int, 8},
      {qaUINT8_CLASS, "uint8", halide_type_uint, 8},
      {qaINT16_CLASS, "int16", halide_type_int, 16},
      {qaUINT16_CLASS, "uint16", halide_type_uint, 16},
      {qaINT32_CLASS, "int32", halide_type_int, 32},
      {qaUINT32_CLASS, "uint32", halide_type_uint, 32},
      {qaINT64_CLASS, "int64", halide_type_int, 64},
      {qaUINT64_CLASS, "uint64", halide_type_uint, 64},
      {qaLOGICAL_CLASS, "logical", halide_type_uint, 8},
      {qaCHAR_CLASS, "char", halide_type_uint, 16},  // UTF-16 code units
  };
  for (const ClassDescription& c : kClasses) {
    SCOPED_TRACE(c.name);
    recorder.calls.clear();
    const ArrayPtr result =
        call([&](int k) { return k == 0 ? makeArrayOfClass(c.classID, {2, 3}) : doubles({1, 1}); });

    ASSERT_EQ(recorder.calls.size(), 1u);
    const RecordedCall& recorded = recorder.calls[0];
    EXPECT_EQ(recorded.entry, std::string(GetParam().prefix) + c.name);
    EXPECT_EQ(qaGetClassID(result.get()), c.classID);
    // Index 0 is input 1 and the last buffer is the result, so the result is described with input
    // 1's type.
    for (size_t i : {size_t{0}, recorded.buffers.size() - 1}) {  // input 1, result
      EXPECT_EQ(recorded.buffers[i].code, c.code);
      EXPECT_EQ(recorded.buffers[i].bits, c.bits);
      EXPECT_EQ(recorded.buffers[i].lanes, 1);
    }
    // The second array is always a double, whatever input 1's class is.
    EXPECT_EQ(recorded.buffers[1].code, halide_type_float);
    EXPECT_EQ(recorded.buffers[1].bits, 64);
  }
}

struct ShapeCase {
  std::vector<size_t> dims;
  std::vector<int32_t> extents;
  std::vector<int32_t> strides;
};

// Strides are column-major products of the extents. For 4 x 5 x 3 they are 1, 4 and 4·5 = 20; for
// the empty 0 x 5 array the second stride is 1·0 = 0.
TEST_P(RecordingModuleTest, DescribesShapesAsDenseColumnMajor) {
  const ShapeCase kShapes[] = {
      {{4, 5, 3}, {4, 5, 3}, {1, 4, 20}},
      {{4, 5}, {4, 5}, {1, 4}},
      {{1, 1}, {1, 1}, {1, 1}},  // a scalar
      {{7}, {7, 1}, {1, 7}},     // padded to 7 x 1
      {{0, 5}, {0, 5}, {1, 0}},  // empty
  };
  for (const ShapeCase& shape : kShapes) {
    SCOPED_TRACE(::testing::PrintToString(shape.dims));
    recorder.calls.clear();
    call([&](int k) { return k == 0 ? doubles(shape.dims) : doubles({1, 1}); });

    ASSERT_EQ(recorder.calls.size(), 1u);
    const auto& buffers = recorder.calls[0].buffers;
    // The result is expected to have input 1's shape, so it gets the same check.
    for (const RecordedBuffer* buffer : {&buffers.front(), &buffers.back()}) {
      std::vector<int32_t> extents, strides;
      for (const halide_dimension_t& dim : buffer->dims) {
        EXPECT_EQ(dim.min, 0);
        extents.push_back(dim.extent);
        strides.push_back(dim.stride);
      }
      EXPECT_EQ(extents, shape.extents);
      EXPECT_EQ(strides, shape.strides);
      // Even an empty array gets a host pointer: a null one would make a
      // Halide pipeline answer a bounds query instead of running.
      EXPECT_NE(buffer->host, nullptr);
    }
  }
}

TEST_P(RecordingModuleTest, PassesBuffersAndScalarsInOrder) {
  const ModuleSettings& settings = GetParam();
  // Every array has a size of its own; the scalars are read as doubles from
  // the first element of any class.
  const std::array<double, 4> scalars = {1.5, -2, 3.25, 7};
  const ArrayPtr result =
      call([](int k) { return doubles({static_cast<size_t>(k) + 1, 2}); }, scalars);
  // Index arraysBeforeScalars + 3 is the fourth scalar, for example index 23 (input 24) in
  // strictpipe. Its first element, -9, should arrive as -9.0.
  host::ArrayPtr int16Scalar = host::makeArray<int16_t>({2, 2}, {-9, 4, 5, 6});
  inputs_[settings.arraysBeforeScalars + 3] = std::move(int16Scalar);
  module_->call(1, host::pointers(inputs_));

  ASSERT_EQ(recorder.calls.size(), 2u);
  const RecordedCall& first = recorder.calls[0];
  // The arrays read plus the result: for strictpipe 20 + 1 + 1 = 22.
  ASSERT_EQ(first.buffers.size(), static_cast<size_t>(settings.arraysBeforeScalars + 2));
  for (int k = 0; k < settings.arrayCount(); ++k) {
    SCOPED_TRACE("array " + std::to_string(k));
    const RecordedBuffer& buffer = first.buffers[k];
    // Equal addresses show each input's data is lent to the pipeline, not copied. For strictpipe,
    // k = 20 maps to input 25, at index 24.
    EXPECT_EQ(buffer.host, qaGetData(inputs_[settings.inputNumberOfArray(k) - 1].get()));
    // The array at k was made with k + 1 rows, so its first extent shows which array landed in
    // this position.
    EXPECT_EQ(buffer.dims.at(0).extent, k + 1);
    EXPECT_EQ(buffer.flags, 0u);
    EXPECT_EQ(buffer.device, 0u);
    EXPECT_EQ(buffer.deviceInterface, nullptr);
  }
  EXPECT_EQ(first.buffers.back().host, qaGetData(result.get()));
  EXPECT_EQ(first.scalars, std::vector<double>(scalars.begin(), scalars.end()));
  EXPECT_EQ(recorder.calls[1].scalars, (std::vector<double>{1.5, -2, 3.25, -9}));
}

TEST_P(RecordingModuleTest, BuildsTheBinderOnceAndReleasesItAtUnload) {
  // Forty calls but one load: the library is loaded once and kept until the module goes away.
  for (int i = 0; i < 40; ++i) call([](int) { return doubles({2, 2}); });
  EXPECT_EQ(recorder.calls.size(), 40u);
  EXPECT_EQ(recorder.loads, 1);
  EXPECT_EQ(recorder.unloads, 0);

  module_.reset();
  EXPECT_EQ(recorder.unloads, 1);
}

TEST_P(RecordingModuleTest, ReportsAFailingPipelineWithItsCode) {
  // -7 comes back as the entry's status and must appear in the error text.
  recorder.status = -7;
  try {
    call([](int) { return doubles({2, 2}); });
    FAIL() << "no error raised";
  } catch (const HostError& e) {
    EXPECT_EQ(e.identifier(), std::string(GetParam().name) + ":pipelineFailed");
    EXPECT_NE(std::string(e.what()).find("error code -7"), std::string::npos) << e.what();
  }
}

TEST_P(RecordingModuleTest, MissingLibraryIsAnErrorAndTheNextCallTriesAgain) {
  const std::string library = std::string("lib") + GetParam().name + ".so";
  module_.reset();
  // The module is released first so the library is unloaded before its file is removed; the fresh
  // load then finds no library.
  fs::remove(folder_ / library);
  module_ = Module::load(modulePath());
  try {
    call([](int) { return doubles({2, 2}); });
    FAIL() << "no error raised";
  } catch (const HostError& e) {
    EXPECT_EQ(e.identifier(), std::string(GetParam().name) + ":libraryNotLoaded");
    EXPECT_NE(std::string(e.what()).find(library), std::string::npos) << e.what();
  }

  // After reinstalling, the next call succeeds. Loads stays 1 and only one call is recorded, so
  // the failed attempt recorded nothing.
  installRecordingLibrary();
  call([](int) { return doubles({2, 2}); });
  EXPECT_EQ(recorder.calls.size(), 1u);
  EXPECT_EQ(recorder.loads, 1);
}

// Each instance is named after its module, for example Modules/RecordingModuleTest.X/strictpipe.
INSTANTIATE_TEST_SUITE_P(Modules, RecordingModuleTest,
                         ::testing::Values(kStrictpipe, kQuickpipe),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmar::pipewrap::testing
