// The boot process's side of a boot run under gdb (qorvr boot --gdb).
//
// gdb attaches to the boot process from outside. The process meets it half
// way with plain data at addresses the parent knows (a forked child has the
// parent's addresses): once the image is loaded, waitForDebugger()
// publishes where it lies and spins, without a system call, until gdb has
// loaded the image's symbols and clears the wait.
//
// The firmware image's port I/O, cli/sti and chipset-window MMIO fault, and
// the trap performs them in its SIGSEGV/SIGBUS handler, which returns past
// the instruction. gdb cannot step over such an instruction through the
// handler (it expects a handler to return where the signal came from, so a
// `next` would run on or stop inside the emulator). Under gdb the signal is
// therefore never delivered for a trapped access: gdb catches it and calls
// QorvrDebuggerPerform() in the boot process with the image's registers,
// which runs the trap's own handler on them; gdb writes the registers back
// and goes on stepping, or running, without the signal. A fault the trap
// does not perform (a real fault of the image) is not performed here
// either: gdb stops on it, at the image's instruction, and passes it on
// when told to continue, so the boot then ends crashed as it would without
// a debugger. An access that ends the boot (the virtual-time budget, the
// watchdog) ends it when gdb resumes, through QorvrDebuggerAbort().
#pragma once

#include "Loader/Image.h"
#include "Record/Outcome.h"

#include <cstddef>
#include <cstdint>

namespace qor::emu::debug {

// What the boot process publishes for gdb: plain data, read by gdb with
// memory reads (the offsets are part of the contract with the prologue the
// parent writes; see GdbSession.cpp).
struct DebugHandshake {
  volatile std::uint64_t waiting;       // 1 while the process waits for gdb
  volatile std::uint64_t release;       // gdb writes 1: the boot goes on
  volatile std::uint64_t loadAddress;   // the image's load address
  volatile std::uint64_t imageSize;
  volatile std::uint64_t entry;         // the image's entry address
  volatile std::uint64_t peImage;       // 1: PE32+ (symbols added by gdb), 0: host library
  volatile std::uint64_t stackTop;      // the top of the boot thread's stack (gdb keeps a stop's stack up to it)
};

// One trapped access handed over by gdb: the registers as the fault left
// them (the ucontext's general registers, in REG_* order), the signal and
// its si_code and si_addr. QorvrDebuggerPerform() leaves the registers as
// the trap's handler left them.
inline constexpr std::size_t kTrapRegisters = 23;
struct DebugTrapCall {
  std::uint64_t registers[kTrapRegisters];
  std::int64_t signal;
  std::int64_t code;
  std::uint64_t address;
};

// What QorvrDebuggerPerform() answers.
enum DebugTrapAnswer : int {
  kTrapPerformed = 1,  // the access was performed; resume at the new RIP without the signal
  kTrapRealFault = 0,  // not the trap's: a fault of the image, to be shown and passed on
  kTrapEndsBoot = 2,   // performed, and it ends the boot: resume at QorvrDebuggerAbort
};

// The handshake, the trap call's buffer and the functions gdb uses, by address.
DebugHandshake* handshake();
DebugTrapCall* trapCall();
std::uintptr_t pollAddress();
std::uintptr_t performAddress();
std::uintptr_t abortAddress();

// Publishes the image and the boot thread's stack top, and waits until
// gdb releases the boot.
void waitForDebugger(const LoadedImage& image, std::uintptr_t stackTop);

// Called first by abortBoot(): while QorvrDebuggerPerform() runs the trap's
// handler, the boot is not ended from inside gdb's call; the call returns
// instead (the boot ends when gdb resumes it). Returns otherwise.
void interceptAbort(OutcomeKind outcome, const char* reason);

}  // namespace qor::emu::debug
