// Memory accesses that may fault, for a signal handler that touches memory
// it cannot vouch for (the trap performing a string port instruction on the
// image's buffer).
//
// Each access is one instruction of a small routine the dispatcher knows:
// when it faults (SIGSEGV, SIGBUS), the dispatcher resumes the routine at
// its failure exit instead of offering the signal to any handler, and the
// access reports the fault as the processor raised it. Nothing is changed
// by a faulting access. The dispatcher must be installed for the signal
// (addSignalHandler), as the trap's filter has it for both.
//
// Async-signal-safe; the accesses are not instrumented by the sanitizers.
#pragma once

#include <signal.h>
#include <ucontext.h>

#include <cstdint>

namespace qor::emu {

// The fault of a guarded access.
struct GuardedFault {
  int signal = 0;             // SIGSEGV or SIGBUS
  int code = 0;               // its si_code
  std::uintptr_t address = 0;  // its si_addr: the address the access faulted on
};

// The segment a guarded read goes through: flat (base 0), or FS or GS with
// the thread's base of that register.
enum class GuardedSegment { kFlat, kFs, kGs };

// Reads the `width` (1, 2 or 4) bytes at `address` (an offset into
// `segment`), little-endian, into `value`; false when the read faulted
// (`fault` then says how, with the linear address).
bool guardedRead(std::uintptr_t address, unsigned width, std::uint32_t& value, GuardedFault& fault,
                 GuardedSegment segment = GuardedSegment::kFlat) noexcept;

// Writes the low `width` (1, 2 or 4) bytes of `value` at `address`; false
// when the write faulted (`fault` then says how; nothing was written).
bool guardedWrite(std::uintptr_t address, unsigned width, std::uint32_t value, GuardedFault& fault) noexcept;

// Called by the dispatcher for a fault signal: when the fault is one of a
// guarded access, records it, moves the context to the access's failure
// exit and returns true.
bool recoverGuardedAccess(int signal, const siginfo_t* info, ucontext_t* context) noexcept;

}  // namespace qor::emu
