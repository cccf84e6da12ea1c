// The module location service: where the file of a loaded module lies.
#ifndef VELMAR_MODULE_MODULE_LOCATION_H_
#define VELMAR_MODULE_MODULE_LOCATION_H_

#include <string>

#include "velmar/qa.h"

namespace velmar {

// The UTF-16 path of the loaded file holding `address`; empty when none does.
inline std::u16string moduleFilePath(const void* address) {
  std::u16string path(256, u'\0');
  size_t length = qaModuleFilePath(address, path.data(), path.size());
  if (length > path.size()) {
    path.resize(length);
    length = qaModuleFilePath(address, path.data(), path.size());
  }
  path.resize(length);
  return path;
}

// The native form of a path: separators are '/', runs of them collapse.
inline std::u16string toNativePath(const std::u16string& path) {
  std::u16string native;
  native.reserve(path.size());
  for (char16_t unit : path) {
    const char16_t c = unit == u'\\' ? u'/' : unit;
    if (c == u'/' && !native.empty() && native.back() == u'/') continue;
    native.push_back(c);
  }
  return native;
}

// The path without its last component: "/a/b/m.so" gives "/a/b", "/m.so"
// gives "/", and a path without a separator gives "".
inline std::u16string removeLastPathComponent(const std::u16string& path) {
  const size_t slash = path.find_last_of(u'/');
  if (slash == std::u16string::npos) return std::u16string();
  if (slash == 0) return u"/";
  return path.substr(0, slash);
}

}  // namespace velmar

#endif  // VELMAR_MODULE_MODULE_LOCATION_H_
