// Whether this build runs under AddressSanitizer, for the few places that
// touch memory the sanitizer does not know about: the firmware image's, and
// the alternate signal stack a handler left with siglongjmp.
//
// QOR_ASAN is defined in an AddressSanitizer build (g++ and clang alike);
// QOR_NO_SANITIZE_ADDRESS marks a function whose accesses the sanitizer
// must not check.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define QOR_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QOR_ASAN 1
#endif
#endif

#if defined(QOR_ASAN)
#define QOR_NO_SANITIZE_ADDRESS __attribute__((no_sanitize_address))
#else
#define QOR_NO_SANITIZE_ADDRESS
#endif
