// Fuzzes the "saved_model" path: parsing a SavedModel file and printing it as
// JSON.  Every input must end in a JSON text or an exception, never a crash.
#include <cstdint>
#include <exception>

#include <google/protobuf/stubs/logging.h>

#include "graphport/saved_model_json.h"
#include "scratch_file.h"

// Protobuf logs every malformed string it parses; the fuzzer makes many.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = scratchFolder() + "/saved_model.pb";
  writeScratchFile(path, std::string(reinterpret_cast<const char*>(data), size));
  try {
    graphport::savedModelJson(path);
  } catch (const std::exception&) {
    // Refusals are fine; crashes, leaks and hangs are what the fuzzer finds.
  }
  return 0;
}
