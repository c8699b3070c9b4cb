// PCI configuration mechanism 1: address decoding, data-port offsets and
// widths, absent functions, writable registers, CONFIG_ADDRESS history.
#include "Bus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor::emu {
namespace {

using test::in16;
using test::in32;
using test::in8;
using test::out16;
using test::out32;
using test::out8;
using test::pciRead32;

// Exercises PCI configuration access through the address port 0xCF8 and the data ports 0xCFC to
// 0xCFF. A dword written to 0xCF8 picks bus, device, function and register, and the data port's
// offset then picks the bytes within that register. The address stays in force until it is written
// again, so each test sets it before using the data ports. Results are checked through the ports
// and through the device's own accessors. The low byte of this BAR is not part of the window base.
constexpr std::uint32_t kWindowBar = 0xFD00000C;

MachineConfig pciConfig(bool strict) {
  MachineConfig config;
  config.chipset.windowBase = kWindowBar;
  config.chipset.strict = strict;
  return config;
}

// Bit 31 is the enable bit. For example, bus 0, device 0x1F, function 1, register 0x10 gives
// 0x8000F910. The arguments are not masked, so one that is too large would spill into the next
// field.
std::uint32_t address(unsigned bus, unsigned device, unsigned function, unsigned reg) {
  return 0x80000000u | (bus << 16) | (device << 11) | (function << 8) | reg;
}

// The width is in bytes, and expected holds the value in its low bits: a word from an absent
// device is 0xFFFF, not 0xFFFFFFFF.
struct ReadCase {
  const char* name;
  std::uint32_t address;
  std::uint16_t port;
  std::uint8_t width;
  std::uint32_t expected;
};

// The host ID dword 0x3C008086 shows the lanes: the word at 0xCFE is 0x3C00 and the byte at 0xCFD
// is 0x80. A register that a present function doesn't implement reads 0, while an absent function
// or a clear enable bit reads all ones.
const ReadCase kReads[] = {
    {"hostIds", address(0, 0, 0, 0x00), 0xCFC, 4, 0x3C008086},
    {"hostVendorWord", address(0, 0, 0, 0x00), 0xCFC, 2, 0x8086},
    {"hostDeviceWord", address(0, 0, 0, 0x00), 0xCFE, 2, 0x3C00},
    {"hostByte1", address(0, 0, 0, 0x00), 0xCFD, 1, 0x80},
    {"hostByte3", address(0, 0, 0, 0x00), 0xCFF, 1, 0x3C},
    {"hostClass", address(0, 0, 0, 0x08), 0xCFC, 4, 0x06000004},
    {"lpcIds", address(0, 0x1F, 0, 0x00), 0xCFC, 4, 0x3C108086},
    {"lpcMultiFunction", address(0, 0x1F, 0, 0x0C), 0xCFE, 1, 0x80},
    {"lpcClass", address(0, 0x1F, 0, 0x08), 0xCFE, 2, 0x0601},
    {"lpcRegister80", address(0, 0x1F, 0, 0x80), 0xCFC, 4, 0x00000000},
    {"windowBar", 0x8000F910, 0xCFC, 4, kWindowBar},
    {"windowBarLowByte", 0x8000F910, 0xCFC, 1, 0x0C},
    {"windowBarHighWord", 0x8000F910, 0xCFE, 2, 0xFD00},
    {"windowIds", address(0, 0x1F, 1, 0x00), 0xCFC, 4, 0x3C118086},
    {"registerBits1to0Ignored", 0x8000F913, 0xCFC, 4, kWindowBar},
    {"enableBitClear", 0x0000F910, 0xCFC, 4, 0xFFFFFFFF},
    {"enableBitClearByte", 0x00000000, 0xCFD, 1, 0xFF},
    {"absentFunction", address(0, 0, 1, 0x00), 0xCFC, 4, 0xFFFFFFFF},
    {"absentDevice", address(0, 2, 0, 0x00), 0xCFC, 2, 0xFFFF},
    {"absentBus", address(1, 0, 0, 0x00), 0xCFC, 4, 0xFFFFFFFF},
    {"absentBusByte", address(1, 0x1F, 1, 0x10), 0xCFF, 1, 0xFF},
    {"absentFunction1F2", address(0, 0x1F, 2, 0x10), 0xCFC, 4, 0xFFFFFFFF},
    {"unimplementedRegister", address(0, 0, 0, 0x40), 0xCFC, 4, 0x00000000},
};

class PciRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(PciRead, DecodesAddressAndDataPortOffset) {
  const ReadCase& c = GetParam();
  Machine m(pciConfig(false));
  out32(m, 0xCF8, c.address);
  EXPECT_EQ(m.portRead(c.port, c.width), c.expected);
  // Holds for each row, even where register bits 1 to 0 are set or the enable bit is clear:
  // decoding ignores those bits, but the stored address keeps them.
  EXPECT_EQ(in32(m, 0xCF8), c.address) << "CONFIG_ADDRESS reads back what was written";
  EXPECT_TRUE(m.faults().empty());
  // Record 0 is the address write, so record 1 is the data read under test.
  EXPECT_EQ(m.trace()[1].device, "pci");
}

INSTANTIATE_TEST_SUITE_P(Reads, PciRead, ::testing::ValuesIn(kReads),
                         [](const auto& info) { return std::string(info.param.name); });

class PciStrict : public ::testing::TestWithParam<bool> {};

TEST_P(PciStrict, HostBridgeByteFcTellsStrictMode) {
  const bool strict = GetParam();
  Machine m(pciConfig(strict));
  out32(m, 0xCF8, address(0, 0, 0, 0xFC));
  EXPECT_EQ(in8(m, 0xCFC), strict ? 4 : 0);
  EXPECT_EQ(in32(m, 0xCFC), strict ? 4u : 0u);
  out32(m, 0xCFC, 0xFFFFFFFF);
  EXPECT_EQ(in8(m, 0xCFC), strict ? 4 : 0) << "host bridge is read-only";
  // configRead takes bus, device, function, register and width directly, so the address in 0xCF8
  // plays no part.
  EXPECT_EQ(m.pci().configRead(0, 0, 0, 0xFC, 1), strict ? 4u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, PciStrict, ::testing::Bool());

TEST(Pci, LpcRegister80TakesDwordWordAndByteWrites) {
  Machine m(pciConfig(false));
  out32(m, 0xCF8, 0x8000F880);
  out32(m, 0xCFC, 0x340B1010);
  EXPECT_EQ(m.pci().lpcRegister80(), 0x340B1010u);
  EXPECT_EQ(in32(m, 0xCFC), 0x340B1010u);
  // A narrow write replaces only its own bytes. The word at 0xCFE changes the upper half, giving
  // 0xBEEF1010, and the byte at 0xCFD then changes bits 8 to 15, giving 0xBEEF7710.
  out16(m, 0xCFE, 0xBEEF);
  EXPECT_EQ(m.pci().lpcRegister80(), 0xBEEF1010u);
  out8(m, 0xCFD, 0x77);
  EXPECT_EQ(m.pci().lpcRegister80(), 0xBEEF7710u);
  EXPECT_EQ(in16(m, 0xCFC), 0x7710);
  out32(m, 0xCF8, 0x8000F884);
  out32(m, 0xCFC, 0x12345678);
  EXPECT_EQ(in32(m, 0xCFC), 0u) << "register 0x84 is not writable";
  EXPECT_EQ(m.pci().lpcRegister80(), 0xBEEF7710u);
}

TEST(Pci, ReadOnlyAndAbsentTargetsIgnoreWrites) {
  Machine m(pciConfig(false));
  out32(m, 0xCF8, 0x8000F910);
  out32(m, 0xCFC, 0x12345678);
  EXPECT_EQ(in32(m, 0xCFC), kWindowBar) << "the window BAR is read-only";
  out32(m, 0xCF8, address(3, 0, 0, 0x80));
  out32(m, 0xCFC, 0x12345678);
  EXPECT_EQ(in32(m, 0xCFC), 0xFFFFFFFFu);
  // This is the address of the writable register 0x80 without bit 31, so only the enable bit can
  // stop the write.
  out32(m, 0xCF8, 0x0000F880);
  out32(m, 0xCFC, 0x12345678);
  EXPECT_EQ(m.pci().lpcRegister80(), 0u) << "enable bit clear: data port writes go nowhere";
  EXPECT_TRUE(m.faults().empty());
}

TEST(Pci, EveryAddressWriteIsRemembered) {
  Machine m(pciConfig(false));
  EXPECT_EQ(m.pci().address(), 0u) << "reset";
  const std::uint32_t saved = 0x80000044;
  out32(m, 0xCF8, saved);
  out32(m, 0xCF8, 0x8000F910);
  in32(m, 0xCFC);
  out32(m, 0xCF8, 0x8000F880);
  out32(m, 0xCFC, 0x340B1010);
  out32(m, 0xCF8, saved);
  EXPECT_EQ(m.pci().address(), saved);
  // The history keeps order and duplicates, so the saved address appears both first and last. The
  // data port accesses in between add nothing to it.
  EXPECT_EQ(m.pci().addressWrites(), (std::vector<std::uint32_t>{saved, 0x8000F910, 0x8000F880, saved}));
  EXPECT_EQ(m.pci().addressWriteCount(), 4u);
}

// A port and width that the PCI ports refuse: anything narrower than a dword in the address
// register, or a data access that would run past 0xCFF.
struct BadAccess {
  const char* name;
  std::uint16_t port;
  std::uint8_t width;
};

class PciBadAccess : public ::testing::TestWithParam<BadAccess> {};

TEST_P(PciBadAccess, IsAFaultAndAnswersAllOnes) {
  const BadAccess& c = GetParam();
  Machine m(pciConfig(false));
  out32(m, 0xCF8, 0x8000F880);
  // Width 4 is handled apart because shifting a 32-bit value by 32 is undefined; width 2 gives
  // 0x10000 - 1 = 0xFFFF.
  const std::uint32_t ones = c.width == 4 ? 0xFFFFFFFFu : (1u << (8 * c.width)) - 1;
  EXPECT_EQ(m.portRead(c.port, c.width), ones);
  m.portWrite(c.port, c.width, 0);
  EXPECT_EQ(m.pci().address(), 0x8000F880u) << "CONFIG_ADDRESS unchanged";
  EXPECT_EQ(m.pci().lpcRegister80(), 0u);
  // One fault comes from the read and one from the write.
  ASSERT_EQ(m.faults().size(), 2u);
  EXPECT_NE(m.faults()[0].find("PCI port"), std::string::npos) << m.faults()[0];
}

INSTANTIATE_TEST_SUITE_P(Accesses, PciBadAccess,
                         ::testing::Values(BadAccess{"addressByte", 0xCF8, 1}, BadAccess{"addressWord", 0xCF8, 2},
                                           BadAccess{"addressByte3", 0xCFB, 1}, BadAccess{"dataDwordAt1", 0xCFD, 4},
                                           BadAccess{"dataWordAt3", 0xCFF, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Pci, DriverHookSequenceReadsTheWindowBase) {
  Machine m(pciConfig(false));
  // Masking off the low byte turns 0xFD00000C into the window base.
  EXPECT_EQ(pciRead32(m, 0x8000F910) & 0xFFFFFF00u, 0xFD000000u);
}

}  // namespace
}  // namespace qor::emu
