// The parts of the boot processor the driver touches directly: the
// interrupt flag (cli/sti) and the breakpoint instruction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qor::emu {

// Reset state: interrupt flag set (DXE code runs with interrupts enabled),
// no cli/sti executed, no breakpoint taken.
//
// The flag is only what cli and sti (and their save/restore around a
// critical section) leave in it. The emulated firmware does not tie it to
// the task priority level: raising the TPL to TPL_HIGH_LEVEL does not clear
// it here, so what the flag shows is the driver's own doing. No interrupt is
// ever delivered.
class VirtualCpu {
 public:
  static constexpr std::size_t kBreakpointTimeLimit = 4096;

  [[nodiscard]] bool interruptFlag() const { return interruptFlag_; }
  // cli (false) or sti (true).
  void setInterruptFlag(bool enabled);
  [[nodiscard]] std::uint64_t cliCount() const { return cliCount_; }
  [[nodiscard]] std::uint64_t stiCount() const { return stiCount_; }

  void breakpoint(std::uint64_t nowNs);
  [[nodiscard]] std::uint32_t breakpoints() const { return breakpoints_; }
  // Virtual times of the breakpoints (the first kBreakpointTimeLimit).
  [[nodiscard]] const std::vector<std::uint64_t>& breakpointTimes() const { return breakpointTimes_; }

 private:
  bool interruptFlag_ = true;
  std::uint64_t cliCount_ = 0;
  std::uint64_t stiCount_ = 0;
  std::uint32_t breakpoints_ = 0;
  std::vector<std::uint64_t> breakpointTimes_;
};

}  // namespace qor::emu
