// The serial platform hook (Library/SerialPlatformHookLib) run on the
// emulated machine through the emulator's bridge, as the host image runs
// it: the port and MMIO transcript it produces is the fixture's
// (Tests/Fixtures/transcripts), and the chipset, PCI decode register and
// super-I/O are left as the hook programs them.
//
// Host headers first: the kit's macros must not reach the standard library.
#include "Boot/Bridge.h"
#include "Bus.h"
#include "Machine/Machine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <Base.h>
#include <Library/PlatformHookLib.h>

namespace qor::emu {
namespace {

// "out 0xcf8 0x8000f910", "in 0x4f 0x00", "mmio_write 0xfdef2770 0x00009018".
std::vector<std::string> transcriptOf(const Machine& m) {
  std::vector<std::string> lines;
  for (const TraceRecord& r : m.trace()) {
    const std::string value = r.width == 4   ? fmt::format("{:#010x}", r.value)
                              : r.width == 2 ? fmt::format("{:#06x}", r.value)
                                             : fmt::format("{:#04x}", r.value);
    for (std::uint64_t n = 0; n < r.repeat; ++n) {
      lines.push_back(fmt::format("{} {:#x} {}", traceOpName(r.op), r.location, value));
    }
  }
  return lines;
}

// The entries of a transcript fixture: one a line; '#' starts a comment.
std::vector<std::string> fixtureTranscript(const std::string& name) {
  std::ifstream in(std::string(QOR_FIXTURE_DIR) + "/transcripts/" + name);
  EXPECT_TRUE(in.good()) << "no transcript fixture " << name;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    line = line.substr(0, line.find('#'));
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

struct HookCase {
  const char* name;
  std::uint32_t windowBase;  // what 00:1F.1 register 0x10 reads
  std::uint32_t reg2770;     // the window registers at reset
  std::uint32_t reg2774;
  std::uint8_t ldn3Active;   // activation registers of the UART devices at reset
  std::uint8_t ldn2Active;
  const char* transcript;    // the fixture
  std::uint32_t reg2770After;
  std::uint32_t reg2774After;
  bool uartsSetUp;           // both UART devices given base, interrupt and activation
};

void PrintTo(const HookCase& c, std::ostream* os) { *os << c.name; }

class SerialPlatformHookTest : public ::testing::TestWithParam<HookCase> {};

TEST_P(SerialPlatformHookTest, ProducesTheTranscriptOfItsFixture) {
  const HookCase& c = GetParam();
  MachineConfig config;
  config.chipset.windowBase = c.windowBase;
  config.chipset.windowReg2770 = c.reg2770;
  config.chipset.windowReg2774 = c.reg2774;
  config.superio.ldn3Active = c.ldn3Active;
  config.superio.ldn2Active = c.ldn2Active;
  Machine m(config);

  setBridgeMachine(&m);
  const RETURN_STATUS status = PlatformHookSerialPortInitialize();
  setBridgeMachine(nullptr);

  EXPECT_EQ(status, RETURN_SUCCESS);
  EXPECT_EQ(transcriptOf(m), fixtureTranscript(c.transcript));
  EXPECT_TRUE(m.faults().empty()) << m.faults().front();
  EXPECT_EQ(m.chipset().reg2770(), c.reg2770After);
  EXPECT_EQ(m.chipset().reg2774(), c.reg2774After);
  EXPECT_EQ(m.pci().lpcRegister80(), 0x340B1010u);
  EXPECT_EQ(m.pci().address(), 0x8000F880u) << "the hook leaves CONFIG_ADDRESS as its last step put it";

  // What the UART devices hold afterwards, read as the driver would.
  struct Device {
    std::uint8_t number;
    std::uint8_t active;
    std::uint16_t base;
    std::uint8_t irq;
  };
  const Device expected[] = {
      {3, c.uartsSetUp ? std::uint8_t{1} : c.ldn3Active, 0x3F8, 4},
      {2, c.uartsSetUp ? std::uint8_t{1} : c.ldn2Active, 0x2F8, 3},
  };
  for (const Device& d : expected) {
    SCOPED_TRACE(fmt::format("logical device {}", d.number));
    EXPECT_EQ(test::superIoRead(m, d.number, 0x30), d.active);
    if (c.uartsSetUp) {
      const auto base = static_cast<std::uint16_t>(test::superIoRead(m, d.number, 0x60) << 8 |
                                                   test::superIoRead(m, d.number, 0x61));
      EXPECT_EQ(base, d.base);
      EXPECT_EQ(test::superIoRead(m, d.number, 0x70), d.irq);
    }
  }
}

const HookCase kHookCases[] = {
    // The window's low byte is not part of its base; the bits the hook
    // does not own keep their values.
    {"uarts_inactive", 0xFD000004, 0x00008008, 0xFFFF0000, 0x00, 0x00, "serial-platform-hook-uarts-inactive.txt",
     0x00009018, 0xFFFF000B, true},
    // Earlier firmware activated the device at 0x3F8: it owns the set-up.
    {"uart_3f8_active", 0xFD000000, 0x00000000, 0x00000000, 0x01, 0x00, "serial-platform-hook-uart-active.txt",
     0x00001010, 0x0000000B, false},
    // No window decoded (the base reads all ones): the window registers
    // are not touched; only the value 1 counts as active.
    {"no_window", 0xFFFFFFFF, 0x00000000, 0x00000000, 0x03, 0x00, "serial-platform-hook-no-window.txt", 0x00000000,
     0x00000000, true},
};

INSTANTIATE_TEST_SUITE_P(Platforms, SerialPlatformHookTest, ::testing::ValuesIn(kHookCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qor::emu
