// Interrupt flag and breakpoints of the virtual boot processor.
#include "Machine/VirtualCpu.h"

namespace qor::emu {

void VirtualCpu::setInterruptFlag(bool enabled) {
  if (enabled) {
    ++stiCount_;
  } else {
    ++cliCount_;
  }
  interruptFlag_ = enabled;
}

void VirtualCpu::breakpoint(std::uint64_t nowNs) {
  ++breakpoints_;
  if (breakpointTimes_.size() < kBreakpointTimeLimit) {
    breakpointTimes_.push_back(nowNs);
  }
}

}  // namespace qor::emu
