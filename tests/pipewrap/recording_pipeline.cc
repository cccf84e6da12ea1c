// A pipeline library for tests: every entry hands the descriptors and
// doubles it receives to the test program (see pipeline_recorder.h) and
// returns the status the test program chooses.  It exports ref_<class> with
// strictpipe's 22 buffers and approx_<class> with quickpipe's 20 buffers for
// every host class, so a copy named libstrictpipe.so or libquickpipe.so
// stands in for either pipeline library.
#include <dlfcn.h>

#include "entry_parameters.h"
#include "pipeline_recorder.h"

namespace {

int record(const char* entry, int count, const halide_buffer_t* const* buffers,
           const double* scalars) {
  auto sink = reinterpret_cast<PipewrapRecordCallFn>(
      dlsym(RTLD_DEFAULT, PIPEWRAP_RECORD_CALL_SYMBOL));
  return sink != nullptr ? sink(entry, count, buffers, scalars) : halide_error_code_generic_error;
}

void reportLoad(bool loaded) {
  auto sink = reinterpret_cast<PipewrapRecordLoadFn>(
      dlsym(RTLD_DEFAULT, PIPEWRAP_RECORD_LOAD_SYMBOL));
  if (sink != nullptr) sink(loaded);
}

__attribute__((constructor)) void onLoad() { reportLoad(true); }
__attribute__((destructor)) void onUnload() { reportLoad(false); }

}  // namespace

#define DEFINE_RECORDING_ENTRY(prefix, count, cls)                                             \
  extern "C" __attribute__((visibility("default"))) int prefix##cls(                         \
      PIPEWRAP_LIST(count, PIPEWRAP_BUFFER_PARAMETER), double s0, double s1, double s2,      \
      double s3) {                                                                           \
    const halide_buffer_t* const buffers[] = {PIPEWRAP_LIST(count, PIPEWRAP_BUFFER_ARGUMENT)}; \
    const double scalars[] = {s0, s1, s2, s3};                                               \
    return record(#prefix #cls, count, buffers, scalars);                                    \
  }

#define DEFINE_RECORDING_ENTRIES(cls)      \
  DEFINE_RECORDING_ENTRY(ref_, 22, cls)    \
  DEFINE_RECORDING_ENTRY(approx_, 20, cls)

DEFINE_RECORDING_ENTRIES(double)
DEFINE_RECORDING_ENTRIES(single)
DEFINE_RECORDING_ENTRIES(int8)
DEFINE_RECORDING_ENTRIES(uint8)
DEFINE_RECORDING_ENTRIES(int16)
DEFINE_RECORDING_ENTRIES(uint16)
DEFINE_RECORDING_ENTRIES(int32)
DEFINE_RECORDING_ENTRIES(uint32)
DEFINE_RECORDING_ENTRIES(int64)
DEFINE_RECORDING_ENTRIES(uint64)
DEFINE_RECORDING_ENTRIES(logical)
DEFINE_RECORDING_ENTRIES(char)
