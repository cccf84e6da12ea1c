// The module location service: the file of a loaded object that holds an
// address, from the dynamic loader.  Resolved paths are cached per loaded
// object, since modules ask on every call.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "velmar/host/text.h"
#include "velmar/qa.h"

namespace {

// The absolute UTF-16 path of the object loaded at `base` from `name`.
std::u16string resolvedPath(const void* base, const char* name) {
  static std::mutex mutex;
  static std::map<std::pair<const void*, std::string>, std::u16string> cache;
  std::lock_guard<std::mutex> lock(mutex);
  auto key = std::make_pair(base, std::string(name));
  auto found = cache.find(key);
  if (found != cache.end()) return found->second;
  // The loader reports the name it was given; make it absolute.
  std::unique_ptr<char, decltype(&free)> resolved(realpath(name, nullptr), &free);
  std::u16string path;
  try {
    path = velmar::host::utf8ToUtf16(resolved ? resolved.get() : name);
  } catch (const std::exception&) {
    // A file name that is not UTF-8 has no UTF-16 form: no path.
  }
  cache.emplace(std::move(key), path);
  return path;
}

}  // namespace

extern "C" size_t qaModuleFilePath(const void* address, char16_t* buffer, size_t capacity) {
  Dl_info info;
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return 0;
  const std::u16string path = resolvedPath(info.dli_fbase, info.dli_fname);
  std::copy_n(path.begin(), std::min(capacity, path.size()), buffer);
  return path.size();
}
