// Ending a boot from inside the image: a hang detected by the machine, or a
// crash of the image detected by the trap. The image's frames carry no
// unwind information, so the boot is left with siglongjmp back to the
// boot runner, never with an exception.
#pragma once


namespace qor::emu {

enum class AbortKind { Hang, Crash, Exit };

// True while an image entry or a consumer call into the image is running.
bool bootInProgress();

// Leaves the running image and returns to the boot runner, which reports
// the boot as hung or crashed with the reason. Only valid while
// bootInProgress(); safe to call from a signal handler running on the
// image's thread. The caller holds no object with a destructor when it
// calls this: the reason is copied before the jump.
[[noreturn]] void abortBoot(AbortKind kind, const char* reason);

}  // namespace qor::emu
