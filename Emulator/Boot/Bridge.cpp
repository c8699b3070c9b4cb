// The bridge functions, and the hang check after every access.
#include "Boot/Bridge.h"

#include "Boot/BootAbort.h"
#include "Contain/Watchdog.h"
#include "Signal/Sanitizer.h"

#include <fmt/format.h>

#include <EmulatorBridge.h>

#include <cstdio>
#include <string>

namespace qor::emu {

namespace {

Machine* gMachine = nullptr;

// A hang ends the boot from inside the image's access: the virtual budget
// ran out, or the host-time watchdog expired while the emulator was serving
// the image (this is the next safe point). The reason is copied into a
// buffer first: abortBoot leaves by siglongjmp, past destructors.
QOR_LEAVES_SIGNAL_HANDLER void checkHang(std::uintptr_t returnAddress) {
  if (gMachine == nullptr || !bootInProgress()) {
    return;
  }
  if (gMachine->hung() || Watchdog::expired()) {
    char reason[512];
    {
      const std::string text =
          gMachine->hung()
              ? gMachine->hangReason()
              : fmt::format("the host-time watchdog ({} ms) expired while the emulator served the image; last access: {}",
                            Watchdog::limitMs(), gMachine->lastAccessText());
      std::snprintf(reason, sizeof(reason), "%s", text.c_str());
    }
    keepStackOfStopInEmulator(returnAddress);
    abortBoot(OutcomeKind::Hung, reason);
  }
}

}  // namespace

void setBridgeMachine(Machine* machine) { gMachine = machine; }

}  // namespace qor::emu

using qor::emu::checkHang;
using qor::emu::gMachine;

extern "C" uint32_t QorEmuPortRead(uint16_t Port, uint8_t Width) {
  if (gMachine == nullptr) {
    return 0xFFFFFFFFu;
  }
  const uint32_t value = gMachine->portRead(Port, Width);
  checkHang(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
  return value;
}

extern "C" void QorEmuPortWrite(uint16_t Port, uint8_t Width, uint32_t Value) {
  if (gMachine == nullptr) {
    return;
  }
  gMachine->portWrite(Port, Width, Value);
  checkHang(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
}

extern "C" uint32_t QorEmuMmioRead32(uint64_t Address) {
  if (gMachine == nullptr) {
    return 0xFFFFFFFFu;
  }
  const uint32_t value = gMachine->mmioRead32(Address);
  checkHang(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
  return value;
}

extern "C" void QorEmuMmioWrite32(uint64_t Address, uint32_t Value) {
  if (gMachine == nullptr) {
    return;
  }
  gMachine->mmioWrite32(Address, Value);
  checkHang(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
}

extern "C" uint8_t QorEmuGetInterruptFlag(void) { return gMachine != nullptr && gMachine->interruptFlag() ? 1 : 0; }

extern "C" void QorEmuSetInterruptFlag(uint8_t Enabled) {
  if (gMachine != nullptr) {
    gMachine->setInterruptFlag(Enabled != 0);
    checkHang(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
  }
}

extern "C" void QorEmuBreakpoint(void) {
  if (gMachine != nullptr) {
    gMachine->breakpoint();
    checkHang(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
  }
}
