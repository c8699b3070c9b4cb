// Absent and odd hardware: the boot goes on (or is reported hung, naming
// the register polled), nothing is lost and nothing outside the machine's
// memory map is touched.
#include "BootSupport.h"

#include <fmt/format.h>

namespace qor::test {
namespace {

// Asserting scenario: the protocol is already in the database, so the entry
// prints an assertion; every debug level passes.
const std::string kAsserting =
    "[firmware]\ninstalled = [\"gQorCpuVrDxeProtocolGuid\"]\n[cmos]\n0x7A = 0xFF\n0x7B = 0xFF\n0x7C = 0xFF\n0x7D = 0xFF\n";
const std::string kAssertText = "&gQorCpuVrDxeProtocolGuid already installed in database\n";

struct HardwareCase {
  const char* name;
  std::string toml;
  bool text3F8;  // the assertion reaches UART 0x3F8
  bool text2F8;
  bool mmio;     // the chipset window registers are accessed
};

void PrintTo(const HardwareCase& c, std::ostream* os) { *os << c.name; }

class AbsentHardwareTest : public ::testing::TestWithParam<std::tuple<std::string, HardwareCase>> {};

TEST_P(AbsentHardwareTest, BootGoesOnAndLosesNothing) {
  const auto& [image, c] = GetParam();
  const auto r = bootOn(image, scenario(kAsserting + c.toml));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  EXPECT_EQ(r.record.entryStatus, EFI_SUCCESS);
  EXPECT_EQ(head(r).setting(), 0xFAF9);
  auto& m = *r.machine;
  const auto has = [&](std::uint16_t base) { return m.uart(base).text().find(kAssertText) != std::string::npos; };
  EXPECT_EQ(has(0x3F8), c.text3F8) << m.uart(0x3F8).text();
  EXPECT_EQ(has(0x2F8), c.text2F8) << m.uart(0x2F8).text();
  EXPECT_EQ(m.uart(0x3F8).lostBytes(), 0u);
  EXPECT_EQ(m.uart(0x2F8).lostBytes(), 0u);
  const bool mmio = std::any_of(m.trace().begin(), m.trace().end(), [](const emu::TraceRecord& t) {
    return t.op == emu::TraceOp::MmioRead || t.op == emu::TraceOp::MmioWrite;
  });
  EXPECT_EQ(mmio, c.mmio);
  EXPECT_EQ(m.breakpoints(), 1u);
  EXPECT_TRUE(r.record.faults.empty()) << r.record.faults.front();
}

const HardwareCase kHardwareCases[] = {
    {"AllPresent", "", true, true, true},
    {"BothUartsAbsent", "[uart.0x3F8]\npresent = false\n[uart.0x2F8]\npresent = false", false, false, true},
    {"SecondUartAbsent", "[uart.0x2F8]\npresent = false", true, false, true},
    // An absent first UART reads IIR 0xFF, which looks like FIFOs on: the
    // second UART still gets every byte.
    {"FirstUartAbsent", "[uart.0x3F8]\npresent = false", false, true, true},
    {"WindowBaseZero", "[chipset]\nwindow_base = 0", true, true, false},
    {"WindowAllOnes", "[chipset]\nwindow_base = 0xFFFFFFFF", true, true, false},
    {"WindowLowByteOnly", "[chipset]\nwindow_base = 0x000000FF", true, true, false},
    {"SuperIoAbsent", "[superio]\npresent = false", true, true, true},
    // Earlier firmware left the first UART set up with its FIFOs off: it is
    // not reprogrammed, so every write reports 0 and sends nothing.
    {"FifosLeftOff", "[uart.0x3F8]\nlcr = 0x03\ndivisor = 1\nfcr = 0x00", false, false, true},
    {"FifosLeftOn", "[uart.0x3F8]\nlcr = 0x03\ndivisor = 1\nfcr = 0x01", true, true, true},
    // The second UART left set up without FIFOs holds one byte at a time:
    // it is fed byte by byte, and every byte of every burst reaches it.
    {"SecondUartFifosLeftOff", "[uart.0x2F8]\nlcr = 0x03\ndivisor = 1\nfcr = 0x00", true, true, true},
    {"SecondUartFifosLeftOffStrict", "[uart.0x2F8]\nlcr = 0x03\ndivisor = 1\nfcr = 0x00\n[chipset]\nstrict = true", true,
     true, true},
};

INSTANTIATE_TEST_SUITE_P(Hardware, AbsentHardwareTest,
                         ::testing::Combine(::testing::ValuesIn(images()), ::testing::ValuesIn(kHardwareCases)),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param).name; });

struct HangCase {
  const char* name;
  std::string toml;
  std::string reason;
};

void PrintTo(const HangCase& c, std::ostream* os) { *os << c.name; }

class StuckUartTest : public ::testing::TestWithParam<std::tuple<std::string, HangCase>> {};

// A transmitter that never empties: the driver's waits are unbounded, so
// the emulator stops the boot at its simulated-time budget and names the
// register polled.
TEST_P(StuckUartTest, ReportedHungNamingTheRegister) {
  const auto& [image, c] = GetParam();
  const auto r = bootOn(image, scenario(c.toml + "\n[machine]\nbudget_ms = 20\n"));
  EXPECT_EQ(r.record.outcome.kind, emu::OutcomeKind::Hung);
  EXPECT_FALSE(r.record.entryStatus.has_value());
  EXPECT_NE(r.record.outcome.reason.value_or("").find(c.reason), std::string::npos) << r.record.outcome.reason.value_or("");
  EXPECT_GE(r.machine->nowNs(), 20'000'000u);
}

const HangCase kHangCases[] = {
    {"FirstUart", "[uart.0x3F8]\nstuck_lsr = true", "LSR of UART 0x3F8 (port 0x3FD)"},
    {"SecondUart", "[uart.0x2F8]\nstuck_lsr = true", "LSR of UART 0x2F8 (port 0x2FD)"},
    // Set up already, so initialisation does not wait: the first write does.
    {"FirstUartWhileWriting",
     "[uart.0x3F8]\nstuck_lsr = true\nlcr = 0x03\ndivisor = 1\nfcr = 0x01\n" + kAsserting,
     "LSR of UART 0x3F8 (port 0x3FD)"},
};

INSTANTIATE_TEST_SUITE_P(Hangs, StuckUartTest,
                         ::testing::Combine(::testing::ValuesIn(images()), ::testing::ValuesIn(kHangCases)),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param).name; });

}  // namespace
}  // namespace qor::test
