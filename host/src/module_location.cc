// The module location service: the file of a loaded object that holds an
// address, from the dynamic loader.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>

#include "utf16.h"
#include "velmar/qa.h"

extern "C" size_t qaModuleFilePath(const void* address, char16_t* buffer, size_t capacity) {
  Dl_info info;
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return 0;
  // The loader reports the name it was given; make it absolute.
  std::unique_ptr<char, decltype(&free)> resolved(realpath(info.dli_fname, nullptr), &free);
  const std::u16string path =
      velmar::host::utf8ToUtf16(resolved ? resolved.get() : info.dli_fname);
  std::copy_n(path.begin(), std::min(capacity, path.size()), buffer);
  return path.size();
}
