// Pipeline libraries for PipelineBinder: lib<name>.so in a folder, loaded
// with local symbol binding so each keeps its own pipeline runtime.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "velmar/host/text.h"
#include "velmar/qa.h"

extern "C" {

void* qaPipelineLibraryOpen(const char* name, const char16_t* directory, size_t length,
                            char* error, size_t capacity) {
  std::string path = velmar::host::utf16ToUtf8(std::u16string(directory, length));
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += "lib" + std::string(name) + ".so";
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr && capacity > 0) {
    const char* reason = dlerror();
    std::snprintf(error, capacity, "Cannot load the pipeline library %s: %s", path.c_str(),
                  reason != nullptr ? reason : "unknown reason");
  }
  return library;
}

void* qaPipelineLibraryEntry(void* library, const char* prefix, const char* className) {
  const std::string symbol = std::string(prefix) + className;
  return dlsym(library, symbol.c_str());
}

void qaPipelineLibraryClose(void* library) {
  if (library != nullptr) dlclose(library);
}

}  // extern "C"
