// The boot process's side of a boot run under gdb (see DebuggerStop.h).
#include "Boot/DebuggerStop.h"

#include "Boot/BootAbort.h"

#include <signal.h>
#include <ucontext.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace qor::emu::debug {

namespace {

constinit DebugHandshake gHandshake{};
constinit DebugTrapCall gTrapCall{};

// While QorvrDebuggerPerform() runs the trap's handler.
bool gPerforming = false;
sigjmp_buf gPerformJump;
// The end of the boot an access asked for, kept for QorvrDebuggerAbort().
OutcomeKind gPendingOutcome = OutcomeKind::Crashed;
char gPendingReason[512] = {};

}  // namespace

}  // namespace qor::emu::debug

using namespace qor::emu::debug;

// gdb breaks here while the process waits; kept out of line.
extern "C" __attribute__((noinline, used)) void QorvrDebuggerPoll() { asm volatile("" ::: "memory"); }

// Called by gdb: runs the trap's handler of the signal on the registers of
// gTrapCall as the kernel would have delivered it.
extern "C" __attribute__((noinline, used)) int QorvrDebuggerPerform() {
  struct sigaction current {};
  const int signal = static_cast<int>(gTrapCall.signal);
  if (::sigaction(signal, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) == 0 ||
      current.sa_sigaction == nullptr) {
    return kTrapRealFault;
  }
  siginfo_t info;
  std::memset(&info, 0, sizeof(info));
  info.si_signo = signal;
  info.si_code = static_cast<int>(gTrapCall.code);
  info.si_addr = reinterpret_cast<void*>(gTrapCall.address);
  ucontext_t context;
  std::memset(&context, 0, sizeof(context));
  ::getcontext(&context);  // the signal mask and a valid extended-state pointer
  for (std::size_t i = 0; i < kTrapRegisters; ++i) {
    context.uc_mcontext.gregs[i] = static_cast<greg_t>(gTrapCall.registers[i]);
  }
  gPerforming = true;
  if (sigsetjmp(gPerformJump, 1) != 0) {
    gPerforming = false;
    return gPendingOutcome == qor::emu::OutcomeKind::Crashed ? kTrapRealFault : kTrapEndsBoot;
  }
  current.sa_sigaction(signal, &info, &context);
  gPerforming = false;
  for (std::size_t i = 0; i < kTrapRegisters; ++i) {
    gTrapCall.registers[i] = static_cast<std::uint64_t>(context.uc_mcontext.gregs[i]);
  }
  return kTrapPerformed;
}

// gdb resumes the boot here when an access ended it.
extern "C" __attribute__((noinline, used)) void QorvrDebuggerAbort() {
  qor::emu::abortBoot(gPendingOutcome, gPendingReason);
}

namespace qor::emu::debug {

DebugHandshake* handshake() { return &gHandshake; }

DebugTrapCall* trapCall() { return &gTrapCall; }

std::uintptr_t pollAddress() { return reinterpret_cast<std::uintptr_t>(&QorvrDebuggerPoll); }

std::uintptr_t performAddress() { return reinterpret_cast<std::uintptr_t>(&QorvrDebuggerPerform); }

std::uintptr_t abortAddress() { return reinterpret_cast<std::uintptr_t>(&QorvrDebuggerAbort); }

void waitForDebugger(const LoadedImage& image, std::uintptr_t stackTop) {
  gHandshake.stackTop = stackTop;
  gHandshake.loadAddress = image.loadAddress();
  gHandshake.imageSize = image.imageSize();
  gHandshake.entry = reinterpret_cast<std::uintptr_t>(image.entry());
  gHandshake.peImage = image.kind() == "efi" ? 1 : 0;
  gHandshake.waiting = 1;
  // A spin rather than a blocking call: the contained process makes no
  // system call the boot would not make anyway. The watchdog is not armed
  // yet, so the wait costs the boot nothing.
  while (gHandshake.release == 0) {
    QorvrDebuggerPoll();
    asm volatile("pause" ::: "memory");
  }
  gHandshake.waiting = 0;
}

void interceptAbort(OutcomeKind outcome, const char* reason) {
  if (!gPerforming) {
    return;
  }
  gPerforming = false;
  gPendingOutcome = outcome;
  std::snprintf(gPendingReason, sizeof(gPendingReason), "%s", reason);
  siglongjmp(gPerformJump, 1);
}

}  // namespace qor::emu::debug
