// Chipset window registers in the memory map: placement from the BAR,
// read-modify-write, and the absent window.
#include "Bus.h"

#include <gtest/gtest.h>

#include <string>

namespace qor::emu {
namespace {

// Builds a Machine from a window base and two register values, then checks where the registers
// appear in MMIO space, how accesses reach them and what happens when there is no window.
// windowConfig supplies the configuration, the Machine built from it takes the accesses, and its
// chipset state, fault list and trace are inspected afterwards. Each test makes its own Machine,
// so clock, faults and trace start fresh.
MachineConfig windowConfig(std::uint32_t bar, std::uint32_t reg2770 = 0, std::uint32_t reg2774 = 0) {
  MachineConfig config;
  config.chipset.windowBase = bar;
  config.chipset.windowReg2770 = reg2770;
  config.chipset.windowReg2774 = reg2774;
  return config;
}

struct PlacementCase {
  const char* name;
  std::uint32_t bar;
  std::uint64_t address2770;
  std::uint64_t address2774;
};

class WindowPlacement : public ::testing::TestWithParam<PlacementCase> {};

// The low byte of the base is dropped and the sum is cut to 32 bits: 0xFF200000 + 0xEF2770 is
// 0x1000F2770, which lands at 0x000F2770.
TEST_P(WindowPlacement, RegistersSitAtThe32BitSumsOfTheBase) {
  const PlacementCase& c = GetParam();
  Machine m(windowConfig(c.bar, 0x11111111, 0x22222222));
  EXPECT_TRUE(m.chipset().present());
  EXPECT_EQ(m.chipset().reg2770Address(), c.address2770);
  EXPECT_EQ(m.chipset().reg2774Address(), c.address2774);
  EXPECT_EQ(m.mmioRead32(c.address2770), 0x11111111u);
  EXPECT_EQ(m.mmioRead32(c.address2774), 0x22222222u);
  EXPECT_TRUE(m.faults().empty());
  ASSERT_EQ(m.mmioRegisters().size(), 2u);
  EXPECT_EQ(m.mmioRegisters()[0].address, c.address2770);
  EXPECT_EQ(m.mmioRegisters()[1].address, c.address2774);
  EXPECT_EQ(m.trace()[0].device, "chipset");
  EXPECT_EQ(m.trace()[0].op, TraceOp::MmioRead);
  EXPECT_EQ(m.trace()[0].width, 4);
}

INSTANTIATE_TEST_SUITE_P(Bases, WindowPlacement,
                         ::testing::Values(PlacementCase{"typical", 0xFD000000, 0xFDEF2770, 0xFDEF2774},
                                           PlacementCase{"lowByteCleared", 0xFD0000FF, 0xFDEF2770, 0xFDEF2774},
                                           PlacementCase{"wrapsAt4GiB", 0xFF200000, 0x000F2770, 0x000F2774},
                                           PlacementCase{"smallBase", 0x00000100, 0x00EF2870, 0x00EF2874}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChipsetWindow, ReadModifyWriteAsThePlatformHookDoes) {
  Machine m(windowConfig(0xFD000000, 0x8008 | 0x0367, 0xABCDEF07));
  const std::uint64_t a = 0xFDEF2770;
  const std::uint64_t b = 0xFDEF2774;
  // The register starts as 0x836F; clearing 0x1377 leaves 0x8008, and setting 0x1010 gives 0x9018.
  m.mmioWrite32(a, (m.mmioRead32(a) & ~0x1377u) | 0x1010u);
  m.mmioWrite32(b, (m.mmioRead32(b) & ~0x000Fu) | 0x000Bu);
  EXPECT_EQ(m.chipset().reg2770(), 0x9018u) << "bits 3 and 15 kept, 0x1010 set, the rest of the mask cleared";
  EXPECT_EQ(m.chipset().reg2774(), 0xABCDEF0Bu);
  EXPECT_EQ(m.chipset().writes2770(), 1u);
  EXPECT_EQ(m.chipset().writes2774(), 1u);
  EXPECT_EQ(m.mmioRead32(a), 0x9018u);
  // Two reads and two writes in the update plus the check read just above make five accesses.
  EXPECT_EQ(m.nowNs(), 5 * m.config().mmioCostNs) << "MMIO costs mmioCostNs";
  EXPECT_TRUE(m.faults().empty());
}

class WindowAbsent : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(WindowAbsent, NoWindowMeansUnmappedFaults) {
  const std::uint32_t bar = GetParam();
  Machine m(windowConfig(bar, 0x5555AAAA, 0x12345678));
  EXPECT_FALSE(m.chipset().present());
  EXPECT_TRUE(m.mmioRegisters().empty());
  // Where the first register would sit if the window existed. The cast matters for 0xFFFFFF00,
  // whose sum wraps to 0x00EF2670.
  const std::uint64_t where = static_cast<std::uint32_t>((bar & 0xFFFFFF00u) + 0xEF2770u);
  EXPECT_EQ(m.mmioRead32(where), 0xFFFFFFFFu);
  m.mmioWrite32(where, 0);
  EXPECT_EQ(m.chipset().reg2770(), 0x5555AAAAu) << "the write went nowhere";
  ASSERT_EQ(m.faults().size(), 2u);
  EXPECT_NE(m.faults()[0].find("MMIO read of unmapped address"), std::string::npos) << m.faults()[0];
  EXPECT_NE(m.faults()[1].find("MMIO write 0x00000000 to unmapped address"), std::string::npos) << m.faults()[1];
  EXPECT_EQ(m.trace()[0].device, "none");
}

// Without their low byte these four bases reduce to 0 and 0xFFFFFF00, and both mean that no window
// is mapped.
INSTANTIATE_TEST_SUITE_P(Bars, WindowAbsent, ::testing::Values(0x00000000u, 0x000000FFu, 0xFFFFFF00u, 0xFFFFFFFFu));

// The lookup is exact: an address one byte into a register faults, as do the dwords on either side
// of the pair. 0x1FDEF2770 equals the first register only in its low 32 bits, so addresses must be
// compared in full.
TEST(ChipsetWindow, OnlyTheTwoRegistersAreMapped) {
  Machine m(windowConfig(0xFD000000));
  for (const std::uint64_t address :
       {0xFDEF2771ull, 0xFDEF2778ull, 0xFDEF276Cull, 0xFD000000ull, 0x1FDEF2770ull, 0x0ull}) {
    EXPECT_EQ(m.mmioRead32(address), 0xFFFFFFFFu) << std::hex << address;
  }
  EXPECT_EQ(m.faults().size(), 6u);
  EXPECT_EQ(m.faultCount(), 6u);
}

}  // namespace
}  // namespace qor::emu
