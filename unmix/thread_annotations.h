// Happens-before edges for ThreadSanitizer where the synchronisation lives
// in code the tool does not see (libtbb, and TBB's inline headers, which
// the sanitizer builds leave uninstrumented: see tsan_ignorelist.txt).
// happensBefore(token) on one thread and a later happensAfter(token) on
// another order everything before the first call before everything after
// the second.  No code in other builds.
#ifndef VELMAR_UNMIX_THREAD_ANNOTATIONS_H_
#define VELMAR_UNMIX_THREAD_ANNOTATIONS_H_

#if defined(__SANITIZE_THREAD__)
#define VELMAR_UNMIX_ANNOTATE_THREADS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELMAR_UNMIX_ANNOTATE_THREADS 1
#endif
#endif

#ifdef VELMAR_UNMIX_ANNOTATE_THREADS
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace velmar::unmix {

inline void happensBefore([[maybe_unused]] const void* token) {
#ifdef VELMAR_UNMIX_ANNOTATE_THREADS
  __tsan_release(const_cast<void*>(token));
#endif
}

inline void happensAfter([[maybe_unused]] const void* token) {
#ifdef VELMAR_UNMIX_ANNOTATE_THREADS
  __tsan_acquire(const_cast<void*>(token));
#endif
}

}  // namespace velmar::unmix

#endif  // VELMAR_UNMIX_THREAD_ANNOTATIONS_H_
