// The one owner of the process's signal handling.
//
// Every part of the emulator that handles a signal registers a handler with
// this module instead of installing its own: the trap of the firmware
// image's privileged instructions (a first-chance filter of the fault
// signals: it takes the image's faults and hands every other on), the
// containment of a boot process (the last word on a fatal signal) and the
// host-time watchdog (SIGALRM). For each signal the module installs one
// dispatcher, on the thread's alternate signal stack, that offers the
// signal to the first-chance filters, then to the handlers, in the order
// they registered; the first that takes it ends the chain and the
// interrupted code resumes with the context as that handler left it.
//
// A signal no handler takes goes to the handler that was installed before
// the dispatcher (AddressSanitizer's, a test's), or, when that was the
// default action, the signal is raised again with the default action so the
// process dies of it as it would without the emulator. A registration that
// finds another handler installed over the dispatcher since the last one
// installs the dispatcher again, and that handler becomes the one signals
// no handler takes go to.
//
// The dispatcher is installed with SA_NODEFER: the signal stays unblocked
// while a handler runs, so a handler may leave with siglongjmp whether its
// sigsetjmp saved the signal mask or not. Under AddressSanitizer, a handler
// left with siglongjmp leaves its poisoned frames on the alternate stack;
// the dispatcher clears them before anything reads the new frame.
//
// Before any handler, the dispatcher of SIGSEGV and SIGBUS recovers the
// faults of guarded accesses (GuardedAccess.h).
//
// Handlers run in the signal handler: they must be async-signal-safe.
// Registration is not: it happens before the signals it is for can come.
#pragma once

#include <setjmp.h>
#include <signal.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace qor::emu {

// Where a handler stands in its signal's chain.
enum class SignalStage : unsigned char {
  kFirstChance,  // before every handler (the trap's filter of the image's faults)
  kHandler,      // after the first-chance filters (containment, the watchdog)
};

// A handler of a signal's chain: true when it dealt with the signal (the
// chain ends there and the context is resumed as the handler left it),
// false to hand the signal on. It may also leave with siglongjmp.
using SignalHandler = bool (*)(int signal, siginfo_t* info, ucontext_t* context);

// Adds `handler` to the chain of `signal` at `stage`, unless it is in that
// chain already, and installs the dispatcher for the signal where it is not
// the installed handler now (see above). `extraFlags` are sigaction flags
// the signal is installed with besides SA_SIGINFO, SA_ONSTACK and
// SA_NODEFER (SA_RESTART). Throws std::system_error when the handler cannot
// be read or installed, std::length_error when the chain is full.
void addSignalHandler(int signal, SignalStage stage, SignalHandler handler, int extraFlags = 0);

// Installs the calling thread's alternate signal stack (1 MiB, with a guard
// page below it) unless it is installed: mapped at the thread's first call
// and kept until the thread ends, so later calls (one per boot) reuse it.
// Throws std::system_error.
void useAlternateSignalStack();

// The size of the alternate signal stack.
[[nodiscard]] std::size_t alternateSignalStackSize();

// A place on the calling thread's stack below the caller's frame, where a
// later leaveSignalHandler for a sigsetjmp the caller makes next may run.
// Called just before that sigsetjmp, from the function that makes it.
[[nodiscard]] std::uintptr_t landingBelowCaller();

// siglongjmp(target, 1), from a signal handler or not. `landing` is where
// landingBelowCaller() put it for the sigsetjmp of `target`. Under
// AddressSanitizer a jump from the alternate signal stack is made from
// `landing` on the thread's own stack: there the sanitizer's reset of the
// stack frames the jump leaves knows the stack's bounds without a system
// call (on the alternate stack it would read them from /proc/self/maps).
// Async-signal-safe.
[[noreturn]] void leaveSignalHandler(sigjmp_buf target, std::uintptr_t landing);

// Raises `signal` again with its default action (unblocked), so the
// process dies of it as it would without the emulator's handlers.
// Async-signal-safe.
void raiseWithDefaultAction(int signal);

// "SIGSEGV", "SIGSYS", ... for the signals the emulator handles or reports
// (the fault signals, SIGSYS, SIGABRT, SIGKILL); nullptr for
// others. Async-signal-safe.
[[nodiscard]] const char* knownSignalName(int signal);

// knownSignalName(), and "signal N" for the others.
[[nodiscard]] std::string signalName(int signal);

}  // namespace qor::emu
