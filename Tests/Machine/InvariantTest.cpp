// Invariants the machine checks on every boot.
#include "Machine/Machine.h"

#include <gtest/gtest.h>

namespace qor::emu {
namespace {

bool anyFaultContains(const Machine& m, const std::string& text) {
  for (const auto& f : m.faults()) {
    if (f.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A configuration read that saves and restores 0xCF8 with interrupts masked.
void pciRead8(Machine& m, std::uint32_t address, bool restore) {
  m.setInterruptFlag(false);
  const std::uint32_t saved = m.portRead(0xCF8, 4);
  m.portWrite(0xCF8, 4, address);
  (void)m.portRead(0xCFC, 1);
  if (restore) {
    m.portWrite(0xCF8, 4, saved);
  }
  m.setInterruptFlag(true);
}

TEST(MachineInvariantTest, ConfigAddressRestoredAcrossMaskedAccess) {
  Machine m{MachineConfig{}};
  m.portWrite(0xCF8, 4, 0x8000F880);
  pciRead8(m, 0x800000FC, true);
  m.checkEndOfBoot();
  EXPECT_TRUE(m.faults().empty()) << m.faults().front();
}

TEST(MachineInvariantTest, ConfigAddressNotRestoredIsAFault) {
  Machine m{MachineConfig{}};
  m.portWrite(0xCF8, 4, 0x8000F880);
  pciRead8(m, 0x800000FC, false);
  EXPECT_TRUE(anyFaultContains(m, "0xCF8 holds 0x800000FC when interrupts come back on")) << m.faults().size();
}

TEST(MachineInvariantTest, InterruptsLeftOffIsAFault) {
  Machine m{MachineConfig{}};
  m.setInterruptFlag(false);
  m.checkEndOfBoot();
  EXPECT_TRUE(anyFaultContains(m, "interrupts left disabled"));
}

TEST(MachineInvariantTest, LostBytesAreAFault) {
  MachineConfig config;
  config.uart(0x3F8).lcr = 0x03;
  config.uart(0x3F8).divisor = 12;
  Machine m{config};
  // Seventeen bytes into a holding register with the FIFOs off: one fits,
  // one is shifting, the rest are lost.
  for (int i = 0; i < 17; ++i) {
    m.portWrite(0x3F8, 1, 'x');
  }
  m.checkEndOfBoot();
  EXPECT_TRUE(anyFaultContains(m, "bytes lost on the line of UART 0x3F8"));
}

}  // namespace
}  // namespace qor::emu
