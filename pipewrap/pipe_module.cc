// The classic entry of the pipeline wrapper modules.  One source builds both:
// the compile definitions give the module (and pipeline library) name, the
// entry-name prefix, the number of inputs read and how many arrays come
// before the four scalars; one more array follows them.
//
// A call hands the arrays before the scalars, the array after them and a
// result shaped like input 1 to the pipeline entry named <prefix><class of
// input 1>, with the four scalars, and returns the result it wrote.
#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "pipeline_buffers.h"
#include "pipeline_entry_call.h"
#include "velmar/array_ptr.h"
#include "velmar/module/classic_entry.h"
#include "velmar/module/module_location.h"
#include "velmar/module/pipeline_binder.h"
#include "velmar/module/qex.h"

QEX_DEFINE_API_VERSION()

namespace {

using velmar::ModuleError;
using velmar::pipewrap::ArrayLayout;

constexpr const char* kModuleName = PIPEWRAP_MODULE_NAME;
constexpr const char* kEntryPrefix = PIPEWRAP_ENTRY_PREFIX;
constexpr int kInputCount = PIPEWRAP_INPUT_COUNT;
constexpr int kArraysBeforeScalars = PIPEWRAP_ARRAYS_BEFORE_SCALARS;
constexpr int kScalarCount = 4;
// The arrays before the scalars, the one after them, and the result.
constexpr size_t kBufferCount = kArraysBeforeScalars + 2;
static_assert(kInputCount == kArraysBeforeScalars + kScalarCount + 1);

// Largest dimension count of input 1: the result is created from its sizes.
constexpr size_t kMaxResultDimensions = 3;

std::string identifier(const char* reason) { return std::string(kModuleName) + ":" + reason; }

using OwnedArray = velmar::ArrayPtr;

ArrayLayout layoutOf(const qaArray* array) {
  return ArrayLayout{qaGetClassID(array), qaGetData(array), qaGetDimensions(array),
                     qaGetNumberOfDimensions(array)};
}

// The folder holding this module's file, asked for on every call.
std::u16string moduleDirectory() {
  std::u16string path = velmar::moduleFilePath(reinterpret_cast<const void*>(&moduleDirectory));
  if (!path.empty()) path = velmar::toNativePath(path);
  return velmar::removeLastPathComponent(path);
}

// The binder of this module's pipeline library, made by the first call that
// gets here and kept until the module is unloaded.  A failed construction
// leaves it unmade, so the next call tries again.
const velmar::PipelineBinder& pipelineBinder(std::u16string directory) {
  try {
    static const velmar::PipelineBinder binder(kModuleName, std::move(directory));
    return binder;
  } catch (const std::runtime_error& e) {
    throw ModuleError(identifier("libraryNotLoaded"), e.what());
  }
}

// Layouts in descriptor order: the arrays before the scalars and the one
// after them, each checked against the pipeline's 32-bit limits; the last
// place, the result's, is left to the caller.
std::array<ArrayLayout, kBufferCount> inputLayouts(int inputCount, const qaArray* inputs[]) {
  if (inputCount < kInputCount) {
    throw ModuleError(identifier("notEnoughInputs"),
                      std::string(kModuleName) + " needs " + std::to_string(kInputCount) +
                          " inputs; it got " + std::to_string(inputCount) + ".");
  }
  if (qaGetNumberOfDimensions(inputs[0]) > kMaxResultDimensions) {
    throw ModuleError(identifier("tooManyDimensions"),
                      "Input 1 has " + std::to_string(qaGetNumberOfDimensions(inputs[0])) +
                          " dimensions; at most 3 are supported.");
  }
  std::array<ArrayLayout, kBufferCount> arrays;
  for (size_t i = 0; i + 1 < kBufferCount; ++i) {
    const int inputNumber = i < kArraysBeforeScalars ? static_cast<int>(i) + 1 : kInputCount;
    arrays[i] = layoutOf(inputs[inputNumber - 1]);
    if (!velmar::pipewrap::fitsPipelineLimits(arrays[i])) {
      throw ModuleError(identifier("arrayTooLarge"),
                        "Input " + std::to_string(inputNumber) +
                            " is too large for a pipeline: its sizes and strides must fit in "
                            "32-bit signed integers.");
    }
  }
  return arrays;
}

void runPipeline(qaArray* outputs[], int inputCount, const qaArray* inputs[]) {
  std::array<ArrayLayout, kBufferCount> arrays = inputLayouts(inputCount, inputs);

  std::array<double, kScalarCount> scalars;
  for (int i = 0; i < kScalarCount; ++i) scalars[i] = qaGetScalar(inputs[kArraysBeforeScalars + i]);

  const qaArray* first = inputs[0];
  const char* className = qaGetClassName(first);
  OwnedArray result(qaCreateUninitNumericArray(qaGetNumberOfDimensions(first),
                                               qaGetDimensions(first), qaGetClassID(first),
                                               qaREAL));
  if (!result) {
    throw ModuleError(identifier("cannotCreateResult"),
                      std::string("Cannot create a result of class ") + className + ".");
  }
  arrays[kBufferCount - 1] = layoutOf(result.get());

  const velmar::PipelineBinder& binder = pipelineBinder(moduleDirectory());
  void* entry = binder.getMethodPointer(kEntryPrefix, className);
  if (entry == nullptr) {
    throw ModuleError(identifier("noPipeline"),
                      std::string("The pipeline library lib") + kModuleName + ".so has no entry " +
                          kEntryPrefix + className + " for input 1 of class " + className + ".");
  }

  velmar::pipewrap::PipelineBuffers buffers(arrays.data(), arrays.size());
  const int status = velmar::pipewrap::callPipelineEntry<kBufferCount>(entry, buffers, scalars);
  if (status != 0) {
    throw ModuleError(identifier("pipelineFailed"),
                      std::string("The pipeline entry ") + kEntryPrefix + className +
                          " failed with error code " + std::to_string(status) + ".");
  }
  outputs[0] = result.release();
}

}  // namespace

extern "C" QEX_EXPORT void qexFunction(int /*outputCount*/, qaArray* outputs[], int inputCount,
                                       const qaArray* inputs[]) {
  velmar::runClassicEntry(kModuleName, [&] { runPipeline(outputs, inputCount, inputs); });
}
