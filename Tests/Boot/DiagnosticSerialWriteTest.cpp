// SerialPortWrite on both UARTs, as the image's assertions drive it: bursts
// of one FIFO with one transmitter-empty wait per burst and UART, each byte
// to 0x3F8 and then to 0x2F8, the IIR test before every burst, and strict
// mode's FIFO reset that waits for the previous write to leave the FIFO.
#include "DiagnosticSupport.h"

namespace qor::test {
namespace {

// The configuration address the platform hook leaves behind; the console's
// PCI read saves and restores it.
constexpr std::uint32_t kHookAddress = 0x8000F880u;

constexpr const char* kLoadErrorMessage = "\nASSERT_EFI_ERROR (Status = Load Error)\n";

// The strict-platform test at the start of every write: PciRead8 of
// 00:00.0 byte 0xFC with CONFIG_ADDRESS saved and restored.
std::vector<std::string> strictProbe(bool strict) {
  return {fmt::format("in 0xcf8 {:#010x}", kHookAddress), "out 0xcf8 0x800000fc",
          fmt::format("in 0xcfc {:#04x}", strict ? 4 : 0), fmt::format("out 0xcf8 {:#010x}", kHookAddress)};
}

// One burst: the IIR test of the first UART, the FIFO state of the second,
// one wait on each UART, then each byte to 0x3F8 and to 0x2F8.
void appendBurst(std::vector<std::string>& t, std::string_view bytes) {
  t.push_back("in 0x3fa 0xc1");
  t.push_back("in 0x2fa 0xc1");
  t.push_back("wait 0x3fd 0x60");
  t.push_back("wait 0x2fd 0x60");
  for (unsigned char b : bytes) {
    t.push_back(fmt::format("out 0x3f8 {:#04x}", b));
    t.push_back(fmt::format("out 0x2f8 {:#04x}", b));
  }
}

// Sizes of the bursts of one write: the THR writes to 0x3F8 between two
// IIR reads.
std::vector<std::size_t> burstSizes(const std::vector<emu::TraceRecord>& write) {
  std::vector<std::size_t> sizes;
  for (const auto& rec : write) {
    if (rec.op == emu::TraceOp::In && rec.location == 0x3FA) {
      sizes.push_back(0);
    } else if (rec.op == emu::TraceOp::Out && rec.location == 0x3F8 && !sizes.empty()) {
      ++sizes.back();
    }
  }
  return sizes;
}

struct RateCase {
  const char* name;
  std::uint8_t cmos6F;
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class SerialWriteBurstTest : public ::testing::TestWithParam<std::tuple<std::string, RateCase>> {};

// The EFI-error assertion's message, 40 bytes, goes out as 16, 16 and 8.
TEST_P(SerialWriteBurstTest, FortyBytesGoOutAsSixteenSixteenEight) {
  const auto& [image, c] = GetParam();
  const auto r = bootOn(image, scenario(fixtureText("diag-driver-install-fails.toml") +
                                        fmt::format("[cmos]\n0x6F = {}\n0x7D = 0x80\n", c.cmos6F)));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  const std::string message = kLoadErrorMessage;
  ASSERT_EQ(message.size(), 40u);

  const auto write = writeRecords(r, 0);
  EXPECT_EQ(burstSizes(write), (std::vector<std::size_t>{16, 16, 8}));

  auto expected = strictProbe(false);
  appendBurst(expected, std::string_view(message).substr(0, 16));
  appendBurst(expected, std::string_view(message).substr(16, 16));
  appendBurst(expected, std::string_view(message).substr(32));
  EXPECT_EQ(transcriptOf(write), expected);

  EXPECT_EQ(serialText(r, 0x3F8).substr(0, message.size()), message);
  expectBothLinesWhole(r);
}

// Every write of a boot, bursts of 16 and the rest, whatever the rate.
TEST_P(SerialWriteBurstTest, EveryWriteOfTheBootFollowsTheBurstPattern) {
  const auto& [image, c] = GetParam();
  const auto r = bootOn(image, scenario(fixtureText("diag-driver-install-fails.toml") +
                                        fixtureText("diag-already-installed.toml") +
                                        fmt::format("[cmos]\n0x6F = {}\n0x7D = 0x80\n", c.cmos6F)));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  const std::string text = serialText(r, 0x3F8);
  // The three messages of the boot, in order, on both UARTs.
  const int installedLine = sourceLine("Feature/QorCpuVrDxe/QorCpuVrDxe.cpp", "ASSERT_PROTOCOL_ALREADY_INSTALLED");
  const int errorLine = sourceLine("Feature/QorCpuVrDxe/QorCpuVrDxe.cpp", "ASSERT_EFI_ERROR (Status);");
  const std::vector<std::string> messages = {
      fmt::format("ASSERT Feature/QorCpuVrDxe/QorCpuVrDxe.cpp({}): &gQorCpuVrDxeProtocolGuid already installed in "
                  "database\n",
                  installedLine),
      kLoadErrorMessage,
      fmt::format("ASSERT Feature/QorCpuVrDxe/QorCpuVrDxe.cpp({}): !EFI_ERROR (Status)\n", errorLine),
  };
  ASSERT_EQ(writeStarts(r.machine->trace()).size(), messages.size());
  std::string all;
  for (std::size_t n = 0; n < messages.size(); ++n) {
    SCOPED_TRACE(fmt::format("write {}", n));
    auto expected = strictProbe(false);
    for (std::size_t at = 0; at < messages[n].size(); at += 16) {
      appendBurst(expected, std::string_view(messages[n]).substr(at, 16));
    }
    EXPECT_EQ(transcriptOf(writeRecords(r, n)), expected);
    all += messages[n];
  }
  EXPECT_EQ(text, all);
  expectBothLinesWhole(r);
}

const RateCase kRates[] = {{"baud_115200", 0x00}, {"baud_57600", 0x02}, {"baud_9600", 0x06}};

INSTANTIATE_TEST_SUITE_P(Rates, SerialWriteBurstTest,
                         ::testing::Combine(::testing::ValuesIn(images()), ::testing::ValuesIn(kRates)),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + std::get<1>(info.param).name;
                         });

// ---------------------------------------------------------------------------

class SerialWriteFifoTest : public ::testing::TestWithParam<std::string> {};

// The first UART already set up with its FIFOs off: initialisation leaves
// them off, and outside strict mode every write stops at the IIR test and
// sends nothing, though the assertions were raised.
TEST_P(SerialWriteFifoTest, FifosOffOnTheFirstUartSendNothing) {
  const auto r = bootOn(GetParam(), scenario(fixtureText("diag-driver-install-fails.toml") +
                                             fixtureText("diag-already-installed.toml") +
                                             "[uart.0x3F8]\nlcr = 0x03\ndivisor = 1\nfcr = 0x00\n"));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  EXPECT_EQ(r.machine->breakpoints(), 2u);
  EXPECT_FALSE(uart(r, 0x3F8).fifoEnabled());
  EXPECT_EQ(serialText(r, 0x3F8), "");
  EXPECT_EQ(serialText(r, 0x2F8), "");
  const auto starts = writeStarts(r.machine->trace());
  ASSERT_EQ(starts.size(), 3u);
  for (std::size_t n = 0; n < starts.size(); ++n) {
    SCOPED_TRACE(fmt::format("write {}", n));
    auto expected = strictProbe(false);
    expected.push_back("in 0x3fa 0x01");
    EXPECT_EQ(transcriptOf(writeRecords(r, n)), expected);
  }
  expectBothLinesWhole(r);
}

// ---------------------------------------------------------------------------
// Strict mode: byte 0xFC of 00:00.0 reads 4.

TEST_P(SerialWriteFifoTest, StrictModeResetsTheFifosAfterTheTransmitterEmpties) {
  const auto r = bootOn(GetParam(), scenario(fixtureText("diag-driver-install-fails.toml") +
                                             "[chipset]\nstrict = true\n[cmos]\n0x7D = 0x80\n"));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  const std::string message = kLoadErrorMessage;
  const int errorLine = sourceLine("Feature/QorCpuVrDxe/QorCpuVrDxe.cpp", "ASSERT_EFI_ERROR (Status);");
  const std::string assertion =
      fmt::format("ASSERT Feature/QorCpuVrDxe/QorCpuVrDxe.cpp({}): !EFI_ERROR (Status)\n", errorLine);

  ASSERT_EQ(writeStarts(r.machine->trace()).size(), 2u);
  const std::vector<std::string> texts = {message, assertion};
  for (std::size_t n = 0; n < texts.size(); ++n) {
    const std::string& text = texts[n];
    SCOPED_TRACE(fmt::format("write {}", n));
    auto expected = strictProbe(true);
    expected.push_back("wait 0x3fd 0x60");
    expected.push_back("out 0x3fa 0x07");
    for (std::size_t at = 0; at < text.size(); at += 16) {
      appendBurst(expected, std::string_view(text).substr(at, 16));
    }
    EXPECT_EQ(transcriptOf(writeRecords(r, n)), expected);
  }
  // The second write's reset came after the first write's last burst had
  // left the FIFO: nothing discarded, every byte on both lines.
  EXPECT_EQ(serialText(r, 0x3F8), message + assertion);
  EXPECT_EQ(uart(r, 0x3F8).fcr(), 0x07);
  expectBothLinesWhole(r);
}

// Strict mode turns the first UART's FIFOs on with its reset, so a UART left
// with them off still sends.
TEST_P(SerialWriteFifoTest, StrictModeSendsThoughEarlierFirmwareLeftTheFifosOff) {
  const auto r = bootOn(GetParam(), scenario(fixtureText("diag-already-installed.toml") +
                                             "[chipset]\nstrict = true\n"
                                             "[uart.0x3F8]\nlcr = 0x03\ndivisor = 1\nfcr = 0x00\n"));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  const int line = sourceLine("Feature/QorCpuVrDxe/QorCpuVrDxe.cpp", "ASSERT_PROTOCOL_ALREADY_INSTALLED");
  EXPECT_EQ(serialText(r, 0x3F8),
            fmt::format("ASSERT Feature/QorCpuVrDxe/QorCpuVrDxe.cpp({}): &gQorCpuVrDxeProtocolGuid already installed "
                        "in database\n",
                        line));
  EXPECT_TRUE(uart(r, 0x3F8).fifoEnabled());
  expectBothLinesWhole(r);
}

INSTANTIATE_TEST_SUITE_P(Images, SerialWriteFifoTest, ::testing::ValuesIn(images()), imageName);

}  // namespace
}  // namespace qor::test
