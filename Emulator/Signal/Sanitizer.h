// Whether this build runs under AddressSanitizer, for the few places that
// touch memory the sanitizer does not know about: the firmware image's, and
// the alternate signal stack a handler left with siglongjmp; and for the
// code that runs in a signal handler of a contained process.
//
// QOR_ASAN is defined in an AddressSanitizer build (g++ and clang alike);
// QOR_NO_SANITIZE_ADDRESS marks a function whose accesses the sanitizer
// must not check.
//
// QOR_LEAVES_SIGNAL_HANDLER marks a function that may run in a signal
// handler, on the alternate signal stack, and there calls a function that
// does not return (_exit, siglongjmp, abortBoot). Before such a call the
// sanitizer inserts its reset of the stack's shadow, and on the alternate
// stack that reset asks the C library for the bounds of the thread's own
// stack, which reads /proc/self/maps: the system-call filter of a
// contained process refuses the open, and the refusal, raised inside the
// C library's lock, deadlocks the handler that reports it. A function so
// marked is left without that reset; whoever leaves the alternate stack
// for the thread's stack does it there (leaveSignalHandler, Signals.h).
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

#if defined(QOR_ASAN)
#define QOR_LEAVES_SIGNAL_HANDLER __attribute__((no_sanitize_address))
#else
#define QOR_LEAVES_SIGNAL_HANDLER
#endif
