// The serial platform hook, as the machine saw it: the chipset window
// registers and decode register, and the super-I/O's two UART logical
// devices, before the console touches a UART.
#include "DiagnosticSupport.h"

namespace qor::test {
namespace {

// The ten super-I/O writes that give both UART devices their base,
// interrupt line and activation.
const std::vector<std::string> kUartSetup = {
    "out 0x4e 0x07", "out 0x4f 0x03", "out 0x4e 0x60", "out 0x4f 0x03", "out 0x4e 0x61", "out 0x4f 0xf8",
    "out 0x4e 0x70", "out 0x4f 0x04", "out 0x4e 0x30", "out 0x4f 0x01", "out 0x4e 0x07", "out 0x4f 0x02",
    "out 0x4e 0x60", "out 0x4f 0x02", "out 0x4e 0x61", "out 0x4f 0xf8", "out 0x4e 0x70", "out 0x4f 0x03",
    "out 0x4e 0x30", "out 0x4f 0x01",
};

// The activation reads of logical devices 3 and 2.
std::vector<std::string> activationReads(std::uint8_t ldn3, std::uint8_t ldn2) {
  return {"out 0x4e 0x07", "out 0x4f 0x03", "out 0x4e 0x30", fmt::format("in 0x4f {:#04x}", ldn3),
          "out 0x4e 0x07", "out 0x4f 0x02", "out 0x4e 0x30", fmt::format("in 0x4f {:#04x}", ldn2)};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class PlatformHookTest : public ::testing::TestWithParam<std::string> {};

TEST_P(PlatformHookTest, ProgramsWindowDecodeAndSuperIoInOrder) {
  const auto r = bootOn(GetParam(), scenario("[chipset]\nwindow_base = 0xFD000000\nreg_2770 = 0\nreg_2774 = 0\n"));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  const std::vector<std::string> chipset = {
      "out 0xcf8 0x8000f910",         "in 0xcfc 0xfd000000",
      "mmio_read 0xfdef2770 0x00000000", "mmio_write 0xfdef2770 0x00001010",
      "mmio_read 0xfdef2774 0x00000000", "mmio_write 0xfdef2774 0x0000000b",
      "out 0xcf8 0x8000f880",         "out 0xcfc 0x340b1010",
  };
  EXPECT_EQ(hookTranscript(r), concat(concat(chipset, activationReads(0, 0)), kUartSetup));
  EXPECT_EQ(r.machine->pci().lpcRegister80(), 0x340B1010u);
  // The address register is left as the last step put it.
  EXPECT_EQ(r.machine->pci().addressWrites().at(0), 0x8000F910u);
  EXPECT_EQ(r.machine->pci().addressWrites().at(1), 0x8000F880u);
  EXPECT_TRUE(r.record.faults.empty()) << r.record.faults.front();
  expectBothLinesWhole(r);
}

INSTANTIATE_TEST_SUITE_P(Images, PlatformHookTest, ::testing::ValuesIn(images()), imageName);

// ---------------------------------------------------------------------------

struct SuperIoCase {
  std::uint8_t ldn3;
  std::uint8_t ldn2;
  bool setUp;  // the ten set-up writes follow the activation reads
};

void PrintTo(const SuperIoCase& c, std::ostream* os) {
  *os << fmt::format("ldn3 {:#04x} ldn2 {:#04x}", c.ldn3, c.ldn2);
}

class SuperIoDecisionTest : public ::testing::TestWithParam<std::tuple<std::string, SuperIoCase>> {};

TEST_P(SuperIoDecisionTest, OnlyAnActivationByteOfExactlyOneStops) {
  const auto& [image, c] = GetParam();
  const auto r = bootOn(image, scenario(fmt::format("[superio]\nldn3_active = {}\nldn2_active = {}\n", c.ldn3, c.ldn2)));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");

  const auto transcript = hookTranscript(r);
  ASSERT_GE(transcript.size(), 8u);
  const std::vector<std::string> superio(transcript.begin() + 8, transcript.end());
  EXPECT_EQ(superio, c.setUp ? concat(activationReads(c.ldn3, c.ldn2), kUartSetup) : activationReads(c.ldn3, c.ldn2));

  const auto& sio = r.machine->superio();
  const auto& ldn3 = sio.logicalDevice(3);
  const auto& ldn2 = sio.logicalDevice(2);
  if (c.setUp) {
    EXPECT_EQ(ldn3.base(), 0x3F8);
    EXPECT_EQ(ldn3.irq, 4);
    EXPECT_EQ(ldn3.active, 1);
    EXPECT_EQ(ldn2.base(), 0x2F8);
    EXPECT_EQ(ldn2.irq, 3);
    EXPECT_EQ(ldn2.active, 1);
  } else {
    EXPECT_EQ(ldn3.base(), 0);
    EXPECT_EQ(ldn2.base(), 0);
    EXPECT_EQ(ldn3.active, c.ldn3);
    EXPECT_EQ(ldn2.active, c.ldn2);
  }
  // Device 2 stays selected either way.
  EXPECT_EQ(sio.selectedDevice(), 2);
  expectBothLinesWhole(r);
}

const SuperIoCase kSuperIoCases[] = {
    {0x00, 0x00, true},  {0xFF, 0xFF, true},  {0x81, 0x00, true},  {0x00, 0x81, true},
    {0x02, 0x03, true},  {0x01, 0x00, false}, {0x00, 0x01, false}, {0x01, 0x01, false},
    {0x81, 0x01, false}, {0x01, 0xFF, false},
};

INSTANTIATE_TEST_SUITE_P(Activation, SuperIoDecisionTest,
                         ::testing::Combine(::testing::ValuesIn(images()), ::testing::ValuesIn(kSuperIoCases)));

// ---------------------------------------------------------------------------

struct WindowCase {
  std::uint32_t windowBase;  // register 0x10 of 00:1F.1 as it reads
  std::uint32_t reg2770;     // before
  std::uint32_t reg2774;
  std::uint32_t want2770;    // after
  std::uint32_t want2774;
};

void PrintTo(const WindowCase& c, std::ostream* os) {
  *os << fmt::format("base {:#010x} 2770 {:#010x} 2774 {:#010x}", c.windowBase, c.reg2770, c.reg2774);
}

class WindowRegisterTest : public ::testing::TestWithParam<std::tuple<std::string, WindowCase>> {};

TEST_P(WindowRegisterTest, BitsUnderTheMaskTakeTheValueOthersKeepTheirs) {
  const auto& [image, c] = GetParam();
  const auto r = bootOn(image, scenario(fmt::format("[chipset]\nwindow_base = {}\nreg_2770 = {}\nreg_2774 = {}\n",
                                                    c.windowBase, c.reg2770, c.reg2774)));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  const auto& window = r.machine->chipset();
  EXPECT_EQ(window.reg2770(), c.want2770) << fmt::format("{:#010x}", window.reg2770());
  EXPECT_EQ(window.reg2774(), c.want2774) << fmt::format("{:#010x}", window.reg2774());
  EXPECT_EQ(window.writes2770(), 1u);
  EXPECT_EQ(window.writes2774(), 1u);

  // Each register is read, then written once, at W + offset (a 32-bit sum).
  const std::uint32_t w = c.windowBase & 0xFFFFFF00u;
  const std::vector<std::string> expected = {
      fmt::format("in 0xcfc {:#010x}", c.windowBase),
      fmt::format("mmio_read {:#x} {:#010x}", std::uint32_t(w + 0xEF2770u), c.reg2770),
      fmt::format("mmio_write {:#x} {:#010x}", std::uint32_t(w + 0xEF2770u), c.want2770),
      fmt::format("mmio_read {:#x} {:#010x}", std::uint32_t(w + 0xEF2774u), c.reg2774),
      fmt::format("mmio_write {:#x} {:#010x}", std::uint32_t(w + 0xEF2774u), c.want2774),
  };
  const auto transcript = hookTranscript(r);
  ASSERT_GE(transcript.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(transcript.begin() + 1, transcript.begin() + 6), expected);
  EXPECT_TRUE(r.record.faults.empty()) << r.record.faults.front();
}

const WindowCase kWindowCases[] = {
    {0xFD000000, 0x00000000, 0x00000000, 0x00001010, 0x0000000B},
    // Bits 3 and 15 lie outside mask 0x1377: they stay, bits 4 and 12 are set,
    // the rest under the mask cleared.
    {0xFD000000, 0x00008008, 0x00000000, 0x00009018, 0x0000000B},
    {0xFD000000, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFC98, 0xFFFFFFFB},
    {0xFD000000, 0x00001377, 0x12345670, 0x00001010, 0x1234567B},
    // Bits 4 to 31 of the second register keep their value.
    {0xFD000000, 0xA5A5A5A5, 0xA5A5A5A5, 0xA5A5B490, 0xA5A5A5AB},
    // The low byte of the base register is not part of the base.
    {0xFD0000A5, 0x00000000, 0x00000004, 0x00001010, 0x0000000B},
    {0xE0000000, 0x00000001, 0x0000000F, 0x00001010, 0x0000000B},
    // Bits 8 to 23 of the base are part of it: both registers sit at the
    // base masked with 0xFFFFFF00 only (0xFD00A500 + 0xEF2770 = 0xFDEFCC70).
    {0xFD00A500, 0x00008008, 0x00000000, 0x00009018, 0x0000000B},
    {0xFDFFFF00, 0x00000000, 0x00000000, 0x00001010, 0x0000000B},
    {0xFDFFFFFF, 0x00001377, 0x12345670, 0x00001010, 0x1234567B},
    // The addresses are 32-bit sums: W + 0xEF2770 wraps to 0x000F2770.
    {0xFF200000, 0x00008008, 0x00000000, 0x00009018, 0x0000000B},
};

INSTANTIATE_TEST_SUITE_P(ReadModifyWrite, WindowRegisterTest,
                         ::testing::Combine(::testing::ValuesIn(images()), ::testing::ValuesIn(kWindowCases)));

// ---------------------------------------------------------------------------

class AbsentWindowTest : public ::testing::TestWithParam<std::tuple<std::string, std::uint32_t>> {};

TEST_P(AbsentWindowTest, NoWindowLeavesItsRegistersAloneAndTheRestRuns) {
  const auto& [image, base] = GetParam();
  const auto r = bootOn(image, scenario(fmt::format("[chipset]\nwindow_base = {}\n", base)));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  const std::vector<std::string> chipset = {
      "out 0xcf8 0x8000f910",
      fmt::format("in 0xcfc {:#010x}", base),
      "out 0xcf8 0x8000f880",
      "out 0xcfc 0x340b1010",
  };
  EXPECT_EQ(hookTranscript(r), concat(concat(chipset, activationReads(0, 0)), kUartSetup));
  // Not a single MMIO access, so nothing unmapped was touched.
  for (const auto& rec : r.machine->trace()) {
    EXPECT_NE(rec.op, emu::TraceOp::MmioRead) << entryText(rec);
    EXPECT_NE(rec.op, emu::TraceOp::MmioWrite) << entryText(rec);
  }
  EXPECT_EQ(r.machine->faultCount(), 0u);
  EXPECT_EQ(r.machine->pci().lpcRegister80(), 0x340B1010u);
  EXPECT_EQ(r.machine->superio().logicalDevice(3).base(), 0x3F8);
  EXPECT_EQ(r.record.entryStatus, EFI_SUCCESS);
  expectBothLinesWhole(r);
}

INSTANTIATE_TEST_SUITE_P(Bases, AbsentWindowTest,
                         ::testing::Combine(::testing::ValuesIn(images()),
                                            ::testing::Values(0x00000000u, 0x000000FFu, 0xFFFFFF00u, 0xFFFFFFFFu)));

}  // namespace
}  // namespace qor::test
