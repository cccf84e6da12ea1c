// The exported entries of a test pipeline library: <prefix><class> for each
// class the library was compiled for.  An entry takes the input buffers, the
// result buffer and four doubles, and runs the compiled pipeline that matches
// the result's dimension count (2 or 3); other counts give Halide's
// bad-dimensions error.  Built once per library with PIPELINE_LIBRARY_FILE,
// PIPELINE_PREFIX (ref_ or approx_) and PIPELINE_INPUT_COUNT (the number of
// input buffers).
#include <HalideRuntime.h>

#include <cstdio>

// Generated for each library: declares the pipelines <prefix><class>_2d and
// _3d and lists the classes as PIPELINE_CLASSES(X), X(class) per class.
#include "compiled_pipelines.h"
#include "entry_parameters.h"

// Halide's runtime reports a failing check here before the pipeline returns
// its error code.  The runtime's own handler aborts the process; this one
// only prints, so the caller gets the code.
extern "C" void halide_error(void* /*user_context*/, const char* message) {
  std::fprintf(stderr, "%s: %s\n", PIPELINE_LIBRARY_FILE, message);
}

#define PIPELINE_ENTRY_NAME(cls) PIPEWRAP_CONCAT(PIPELINE_PREFIX, cls)

#define DEFINE_PIPELINE_ENTRY(cls)                                                        \
  extern "C" __attribute__((visibility("default"))) int PIPELINE_ENTRY_NAME(cls)(        \
      PIPEWRAP_LIST(PIPELINE_INPUT_COUNT, PIPEWRAP_BUFFER_PARAMETER),                   \
      halide_buffer_t * result, double offset, double step0, double step1, double step2) { \
    if (result == nullptr) return halide_error_code_buffer_argument_is_null;            \
    switch (result->dimensions) {                                                       \
      case 2:                                                                           \
        return PIPEWRAP_CONCAT(PIPELINE_ENTRY_NAME(cls), _2d)(                          \
            PIPEWRAP_LIST(PIPELINE_INPUT_COUNT, PIPEWRAP_BUFFER_ARGUMENT), offset, step0, \
            step1, step2, result);                                                      \
      case 3:                                                                           \
        return PIPEWRAP_CONCAT(PIPELINE_ENTRY_NAME(cls), _3d)(                          \
            PIPEWRAP_LIST(PIPELINE_INPUT_COUNT, PIPEWRAP_BUFFER_ARGUMENT), offset, step0, \
            step1, step2, result);                                                      \
      default:                                                                          \
        return halide_error_code_bad_dimensions;                                        \
    }                                                                                   \
  }

PIPELINE_CLASSES(DEFINE_PIPELINE_ENTRY)
