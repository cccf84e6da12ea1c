// An ITT collector that tells valgrind's DRD about the happens-before edges
// of TBB's task scheduler.  libtbb reports them through its ITT hooks
// (sync_releasing when a task is spawned or a wait count released,
// sync_acquired when it is taken or the wait completes); DRD cannot see them
// otherwise, since TBB synchronises with atomics and futexes it does not
// model.  Load it with INTEL_LIBITTNOTIFY64=<this library>.
#include <valgrind/drd.h>

#include <cstring>

namespace {

void releasing(void* address) { ANNOTATE_HAPPENS_BEFORE(address); }
void acquired(void* address) { ANNOTATE_HAPPENS_AFTER(address); }

// One entry of the ITT loader's table of entry points.
struct ApiEntry {
  const char* name;
  void** function;
  void* initial;
  void* null;
  int group;
};

// Word of the loader's global block that points to the table (after the
// magic, three version words, three counters, a mutex, the library handle,
// the error handler and the path).
constexpr int kApiListWord = 15;

}  // namespace

extern "C" __attribute__((visibility("default"))) void __itt_api_init(void* global, int) {
  auto* list = static_cast<ApiEntry*>(static_cast<void**>(global)[kApiListWord]);
  if (list == nullptr) return;
  for (ApiEntry* entry = list; entry->name != nullptr; ++entry) {
    if (std::strstr(entry->name, "sync_releasing") != nullptr) {
      *entry->function = reinterpret_cast<void*>(&releasing);
    } else if (std::strstr(entry->name, "sync_acquired") != nullptr) {
      *entry->function = reinterpret_cast<void*>(&acquired);
    }
  }
}

extern "C" __attribute__((visibility("default"))) void __itt_api_fini(void*) {}
