// Whether this build runs under AddressSanitizer, whose quarantine holds
// freed memory (so resident size says nothing about leaks; LeakSanitizer
// reports them instead) and whose run-time must be the first library of a
// process (so libraries cannot be preloaded ahead of it).
#ifndef VELMAR_TESTS_HARDENING_SANITIZER_H_
#define VELMAR_TESTS_HARDENING_SANITIZER_H_

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

#endif  // VELMAR_TESTS_HARDENING_SANITIZER_H_
