// Entry points of the host's C array interface, resolved by number on first
// use and kept for the life of the process (why by number: see
// qaResolveEntryPoint in velmar/qa.h).  A failed lookup throws and
// leaves the cache unset, so the next use tries again.
#ifndef VELMAR_MODULE_HOST_ENTRY_H_
#define VELMAR_MODULE_HOST_ENTRY_H_

#include "velmar/module/exceptions.h"
#include "velmar/qa.h"

namespace velmar::detail {

template <qaEntryPoint Number, class Fn>
Fn* hostEntry() {
  // Function-local static: initialised once, under the compiler's guard.
  static Fn* const entry = [] {
    void* address = qaResolveEntryPoint(Number);
    if (address == nullptr) {
      throw engine::Exception("The host offers no entry point number " +
                              std::to_string(static_cast<int>(Number)));
    }
    return reinterpret_cast<Fn*>(address);
  }();
  return entry;
}

#define VELMAR_HOST_ENTRY(number, function) \
  (::velmar::detail::hostEntry<number, decltype(function)>())

}  // namespace velmar::detail

#endif  // VELMAR_MODULE_HOST_ENTRY_H_
