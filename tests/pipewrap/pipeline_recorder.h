// The interface between the recording pipeline library and the test program
// that loads it.  The test program defines and exports these functions; the
// library finds them at run time in the global scope.
#ifndef VELMAR_TESTS_PIPEWRAP_PIPELINE_RECORDER_H_
#define VELMAR_TESTS_PIPEWRAP_PIPELINE_RECORDER_H_

#include <HalideRuntime.h>

extern "C" {

// Receives one entry call: the entry's name, its `count` buffers in parameter
// order and its four doubles.  Returns the status the entry gives back.
using PipewrapRecordCallFn = int (*)(const char* entry, int count,
                                     const halide_buffer_t* const* buffers,
                                     const double* scalars);
// Told true when the library is loaded and false when it is unloaded.
using PipewrapRecordLoadFn = void (*)(bool loaded);

}  // extern "C"

#define PIPEWRAP_RECORD_CALL_SYMBOL "pipewrapRecordCall"
#define PIPEWRAP_RECORD_LOAD_SYMBOL "pipewrapRecordLoad"

#endif  // VELMAR_TESTS_PIPEWRAP_PIPELINE_RECORDER_H_
