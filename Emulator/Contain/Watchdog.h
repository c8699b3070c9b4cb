// The host-time watchdog of a boot.
//
// The virtual clock only advances on port and MMIO accesses, so an image
// that spins without touching the bus (jmp $, an int3 or cli loop) never
// reaches the simulated-time budget. The watchdog bounds a boot in host
// time instead: a POSIX timer on the boot thread's CPU clock (user and
// system time, the kernel's trap deliveries included) signals the thread
// (SIGALRM) when the limit has passed. CPU time rather than the wall clock,
// so that a loaded machine does not cut a slow boot short; what does not
// use the CPU (a process blocked for good) is the parent's to bound, with
// wallLimitMs(). The handler looks at where the thread was interrupted:
//  - inside the image's code: nothing of the host is half done, so the
//    boot is stopped there (the inImage hook leaves with siglongjmp and
//    names the instruction);
//  - anywhere else (the emulator serving the image, the trap's handler):
//    it only marks the watchdog expired and fires again shortly; the boot
//    runner stops at its next safe point (after a bus access, a breakpoint,
//    cli/sti) when it sees expired();
//  - still not stopped a grace period later: the stuck hook (installed by a
//    contained child) reports the hang and ends the process; without one
//    the watchdog keeps marking.
// One watchdog at a time per process.
#pragma once

#include <cstdint>

namespace qor::emu {

struct WatchdogHooks {
  // True when the interrupted instruction lies in the image's code.
  // Called in the signal handler: must be async-signal-safe.
  bool (*inImage)(std::uintptr_t pc) = nullptr;
  // Stops the boot at an image instruction (its stack pointer beside it,
  // for the image's frames); must not return.
  void (*stopInImage)(std::uintptr_t pc, std::uintptr_t sp) = nullptr;
};

class Watchdog {
 public:
  // Arms the watchdog for `limitMs` of host time (0: never fires).
  Watchdog(std::uint64_t limitMs, const WatchdogHooks& hooks);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // The limit passed and the boot has not been stopped yet.
  [[nodiscard]] static bool expired();
  [[nodiscard]] static std::uint64_t limitMs();

  // The limit of a boot that names none: 10 s of CPU time, past the
  // slowest legitimate boot (the 9600-baud serial boot polled poll by poll
  // takes 1.3 s on the efi image); four times that in a sanitizer build,
  // which runs the same boot about four times slower (5.4 s).
  [[nodiscard]] static std::uint64_t defaultLimitMs();

  // Host time to wait past the limit before the stuck hook runs.
  static constexpr std::uint64_t kGraceMs = 500;

  // The wall-clock limit a parent gives a process whose boot has a
  // watchdog of `limitMs` (0: none): generous, a machine may be loaded.
  [[nodiscard]] static std::uint64_t wallLimitMs(std::uint64_t limitMs) {
    return limitMs == 0 ? 0 : 4 * limitMs + kGraceMs + 2000;
  }

  // Installed by a contained process: called (in the signal handler) when
  // the boot could not be stopped within the grace period; must not return.
  static void setStuckHook(void (*stuck)(std::uintptr_t pc));
};

}  // namespace qor::emu
