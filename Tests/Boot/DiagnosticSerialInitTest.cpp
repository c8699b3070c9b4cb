// SerialPortInitialize on both UARTs: which UART counts as already set up
// (line control bits 0x3F and the divisor for CMOS 0x6F bits 0x06), what is
// reprogrammed and in which order, and what a set-up UART keeps.
#include "DiagnosticSupport.h"

#include <algorithm>

namespace qor::test {
namespace {

struct UartState {
  std::uint8_t lcr;
  std::uint16_t divisor;
  std::uint8_t fcr;
  std::uint8_t mcr;
};

std::string uartToml(std::uint16_t base, const UartState& s) {
  return fmt::format("[uart.0x{:X}]\nlcr = {}\ndivisor = {}\nfcr = {}\nmcr = {}\n", base, s.lcr, s.divisor, s.fcr,
                     s.mcr);
}

// The accesses SerialPortInitialize makes to one UART: the set-up test, the
// divisor read between two LCR updates (LCR read afresh each time), the
// CMOS baud read, and, when the UART is not set up, the programming.
std::vector<std::string> expectedInit(std::uint16_t base, const UartState& before, std::uint8_t cmos6F,
                                      bool reprogram, std::uint16_t divisor) {
  const auto port = [&](unsigned offset) { return base + offset; };
  const std::uint8_t withDlab = static_cast<std::uint8_t>(before.lcr | 0x80);
  std::vector<std::string> t = {
      fmt::format("in {:#x} {:#04x}", port(3), before.lcr),
      fmt::format("in {:#x} {:#04x}", port(3), before.lcr),
      fmt::format("out {:#x} {:#04x}", port(3), withDlab),
      fmt::format("in {:#x} {:#04x}", port(1), before.divisor >> 8),
      fmt::format("in {:#x} {:#04x}", port(0), before.divisor & 0xFF),
      fmt::format("in {:#x} {:#04x}", port(3), withDlab),
      fmt::format("out {:#x} {:#04x}", port(3), withDlab & 0x7F),
      "out 0x70 0x6f",
      fmt::format("in 0x71 {:#04x}", cmos6F),
  };
  if (reprogram) {
    const std::vector<std::string> program = {
        fmt::format("wait {:#x} 0x60", port(5)),
        fmt::format("out {:#x} 0x80", port(3)),
        fmt::format("out {:#x} {:#04x}", port(1), divisor >> 8),
        fmt::format("out {:#x} {:#04x}", port(0), divisor & 0xFF),
        fmt::format("out {:#x} 0x03", port(3)),
        fmt::format("out {:#x} 0x00", port(2)),
        fmt::format("out {:#x} 0x01", port(2)),
        fmt::format("out {:#x} 0x00", port(4)),
    };
    t.insert(t.end(), program.begin(), program.end());
  }
  return t;
}

struct InitCase {
  const char* name;
  UartState before;  // both UARTs
  std::uint8_t cmos6F;
  bool reprogram;
  UartState after;
};

void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

class SerialInitTest : public ::testing::TestWithParam<std::tuple<std::string, InitCase>> {};

TEST_P(SerialInitTest, ReprogramsOnlyAUartNotAtTheLineSettingsAndRate) {
  const auto& [image, c] = GetParam();
  const auto r = bootOn(image, scenario(fmt::format("[cmos]\n0x6F = {}\n", c.cmos6F) + uartToml(0x3F8, c.before) +
                                        uartToml(0x2F8, c.before)));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  for (std::uint16_t base : {std::uint16_t{0x3F8}, std::uint16_t{0x2F8}}) {
    SCOPED_TRACE(fmt::format("UART {:#x}", base));
    EXPECT_EQ(initTranscript(r, base), expectedInit(base, c.before, c.cmos6F, c.reprogram, c.after.divisor));
    const auto& u = uart(r, base);
    EXPECT_EQ(u.lcr(), c.after.lcr);
    EXPECT_EQ(u.divisor(), c.after.divisor);
    EXPECT_EQ(u.fcr(), c.after.fcr);
    EXPECT_EQ(u.mcr(), c.after.mcr);
  }
  // CMOS 0x6F once per UART.
  EXPECT_EQ(cmosReads(r, 0x6F), 2u);
  EXPECT_EQ(r.record.entryStatus, EFI_SUCCESS);
  expectBothLinesWhole(r);
}

const InitCase kInitCases[] = {
    // Already at 8-N-1 and the CMOS rate: not reprogrammed; FIFO and modem
    // control keep what earlier firmware left.
    {"set_up_115200", {0x03, 1, 0x01, 0x0B}, 0x00, false, {0x03, 1, 0x01, 0x0B}},
    {"set_up_9600", {0x03, 12, 0x07, 0x03}, 0x06, false, {0x03, 12, 0x07, 0x03}},
    // Only bits 0x3F of LCR are compared: 0x83 counts as set up and ends at
    // 0x03 (DLAB cleared); 0x43 keeps its break bit.
    {"lcr_0x83_set_up", {0x83, 1, 0x01, 0x00}, 0x00, false, {0x03, 1, 0x01, 0x00}},
    {"lcr_0x43_set_up", {0x43, 2, 0x01, 0x00}, 0x02, false, {0x43, 2, 0x01, 0x00}},
    // The right divisor, other line settings: reprogrammed.
    {"lcr_0x1b", {0x1B, 1, 0x00, 0x0B}, 0x00, true, {0x03, 1, 0x01, 0x00}},
    {"lcr_0x00", {0x00, 1, 0x07, 0x00}, 0x00, true, {0x03, 1, 0x01, 0x00}},
    // The right line settings, another divisor: reprogrammed.
    {"wrong_divisor", {0x03, 12, 0x00, 0x0B}, 0x00, true, {0x03, 1, 0x01, 0x00}},
    {"wrong_divisor_high_byte", {0x03, 0x0101, 0x01, 0x00}, 0x00, true, {0x03, 1, 0x01, 0x00}},
    // Only bits 0x06 of CMOS 0x6F select the rate.
    {"cmos_0x09_is_115200", {0x00, 12, 0x00, 0x00}, 0x09, true, {0x03, 1, 0x01, 0x00}},
    {"cmos_0x02_is_57600", {0x00, 12, 0x00, 0x00}, 0x02, true, {0x03, 2, 0x01, 0x00}},
    {"cmos_0x04_is_19200", {0x00, 12, 0x00, 0x00}, 0x04, true, {0x03, 6, 0x01, 0x00}},
    {"cmos_0x06_is_9600", {0x00, 1, 0x00, 0x00}, 0x06, true, {0x03, 12, 0x01, 0x00}},
    {"cmos_0xf9_is_115200", {0x00, 12, 0x00, 0x00}, 0xF9, true, {0x03, 1, 0x01, 0x00}},
    {"cmos_0xfb_is_57600", {0x03, 1, 0x00, 0x00}, 0xFB, true, {0x03, 2, 0x01, 0x00}},
};

INSTANTIATE_TEST_SUITE_P(States, SerialInitTest,
                         ::testing::Combine(::testing::ValuesIn(images()), ::testing::ValuesIn(kInitCases)),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + std::get<1>(info.param).name;
                         });

// ---------------------------------------------------------------------------

class SerialInitOrderTest : public ::testing::TestWithParam<std::string> {};

// Each UART is judged on its own; 0x3F8 is always done first.
TEST_P(SerialInitOrderTest, EachUartIsJudgedOnItsOwnFirstUartFirst) {
  const UartState setUp{0x03, 2, 0x01, 0x0B};
  const UartState fresh{0x00, 12, 0x00, 0x00};
  for (const bool firstSetUp : {true, false}) {
    SCOPED_TRACE(firstSetUp ? "0x3F8 set up" : "0x2F8 set up");
    const UartState& first = firstSetUp ? setUp : fresh;
    const UartState& second = firstSetUp ? fresh : setUp;
    const auto r = bootOn(GetParam(), scenario("[cmos]\n0x6F = 0x02\n" + uartToml(0x3F8, first) + uartToml(0x2F8, second)));
    ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");

    // The whole of SerialPortInitialize's UART and CMOS traffic, from its
    // first UART access on: 0x3F8 first, then 0x2F8.
    const auto before = beforeFirstWrite(r);
    const auto firstUart = std::find_if(before.begin(), before.end(), [](const emu::TraceRecord& rec) {
      return isDevice(rec, {"uart0x3F8", "uart0x2F8"});
    });
    const auto records = filtered({firstUart, before.end()}, [](const emu::TraceRecord& rec) {
      return isDevice(rec, {"uart0x3F8", "uart0x2F8", "cmos"});
    });
    auto expected = expectedInit(0x3F8, first, 0x02, !firstSetUp, 2);
    const auto second2F8 = expectedInit(0x2F8, second, 0x02, firstSetUp, 2);
    expected.insert(expected.end(), second2F8.begin(), second2F8.end());
    EXPECT_EQ(transcriptOf(records), expected);

    // The set-up UART keeps its modem control; the other one gets 0x00.
    EXPECT_EQ(uart(r, 0x3F8).mcr(), firstSetUp ? 0x0B : 0x00);
    EXPECT_EQ(uart(r, 0x2F8).mcr(), firstSetUp ? 0x00 : 0x0B);
    EXPECT_EQ(uart(r, 0x3F8).divisor(), 2);
    EXPECT_EQ(uart(r, 0x2F8).divisor(), 2);
    expectBothLinesWhole(r);
  }
}

// The console runs after the platform hook: the first UART access follows
// the super-I/O set-up.
TEST_P(SerialInitOrderTest, PlatformHookRunsFirst) {
  const auto r = bootOn(GetParam(), emu::defaultScenario());
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  const auto& trace = r.machine->trace();
  std::size_t lastHook = 0;
  std::size_t firstUart = trace.size();
  for (std::size_t i = 0; i < trace.size(); ++i) {
    if (isDevice(trace[i], {"superio", "chipset"})) {
      lastHook = i;
    }
    if (firstUart == trace.size() && isDevice(trace[i], {"uart0x3F8", "uart0x2F8"})) {
      firstUart = i;
    }
  }
  ASSERT_LT(firstUart, trace.size());
  EXPECT_LT(lastHook, firstUart);
  EXPECT_EQ(trace[firstUart].location, 0x3FBu);
}

INSTANTIATE_TEST_SUITE_P(Images, SerialInitOrderTest, ::testing::ValuesIn(images()), imageName);

}  // namespace
}  // namespace qor::test
