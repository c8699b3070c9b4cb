// Ending a boot from inside the image: a hang detected by the machine, or a
// crash of the image detected by the trap. The image's frames carry no
// unwind information, so the boot is left with siglongjmp back to the
// boot runner, never with an exception.
#pragma once

#include "Record/Outcome.h"

namespace qor::emu {

// True while an image entry or a consumer call into the image is running.
bool bootInProgress();

// Leaves the running image and returns to the boot runner, which reports
// the boot with the outcome (hung, crashed or exited) and the reason. Only valid while
// bootInProgress(); safe to call from a signal handler running on the
// image's thread. The caller holds no object with a destructor when it
// calls this: the reason is copied before the jump.
[[noreturn]] void abortBoot(OutcomeKind outcome, const char* reason);

// Keeps the image's stack for the frames of the outcome, where a hook of the
// emulator (a port or MMIO access, a breakpoint) stops the boot: called
// just before abortBoot, from inside the hook, with the return address of
// the bridge function the image called (0 when not known).
// Async-signal-safe.
void keepStackOfStopInEmulator(std::uintptr_t returnAddress);

}  // namespace qor::emu
