// SerialPortWrite of the dual serial console on its own, for what a boot of
// the image never drives: a NULL buffer, a count of 0 (the flush), the IIR
// test answering differently from one burst to the next, strict mode with
// only one FIFO bit, and a second UART whose FIFOs come and go.
//
// The UARTs, CMOS and PCI configuration space are the scripted port bus
// behind IoLib and PciCf8Lib: each test says what every register it lets
// the console read answers, and compares the accesses made, in order.
#include "PortBus.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <Base.h>
#include <Library/SerialPortLib.h>
#include <Register/Uart16550.h>

namespace qor::test {
namespace {

constexpr std::uint16_t kFirst = 0x3F8;
constexpr std::uint16_t kSecond = 0x2F8;
constexpr std::uint16_t kFirstIir = kFirst + R_UART_IIR;
constexpr std::uint16_t kFirstFcr = kFirst + R_UART_FCR;
constexpr std::uint16_t kFirstLsr = kFirst + R_UART_LSR;
constexpr std::uint16_t kSecondIir = kSecond + R_UART_IIR;
constexpr std::uint16_t kSecondLsr = kSecond + R_UART_LSR;
static_assert(kFirstLsr == 0x3FD && kSecondIir == 0x2FA);

// LSR of an idle transmitter, and IIR with both FIFOs on and no interrupt.
constexpr std::uint32_t kIdle = B_UART_LSR_TXRDY | B_UART_LSR_TEMT;
constexpr std::uint32_t kFifosOn = B_UART_IIR_FIFOS | B_UART_IIR_NOINT;
static_assert(kIdle == 0x60 && kFifosOn == 0xC1);

// A folded wait for an idle transmitter, as PortBus::transcript shows it.
std::string waitIdle(std::uint16_t lsr) { return fmt::format("wait {:#x} {:#04x}", lsr, kIdle); }
std::string thr(std::uint16_t base, unsigned char b) { return fmt::format("out {:#x} {:#04x}", base + R_UART_TXBUF, b); }

// What CONFIG_ADDRESS holds when a write starts (the platform hook's last
// register); the strict-mode read saves and restores it.
constexpr std::uint32_t kSavedAddress = 0x8000F880u;

// 40 bytes: bursts of 16, 16 and 8.
constexpr std::string_view kMessage = "0123456789abcdefghijklmnopqrstuvwxyz!?#\n";
static_assert(kMessage.size() == 40);

// The strict-mode test at the start of a write: PciRead8 of 00:00.0 byte
// 0xFC, with CONFIG_ADDRESS saved and restored around it.
std::vector<std::string> strictProbe(bool strict) {
  return {fmt::format("in 0xcf8 {:#010x}", kSavedAddress), "out 0xcf8 0x800000fc",
          fmt::format("in 0xcfc {:#04x}", strict ? 4 : 0), fmt::format("out 0xcf8 {:#010x}", kSavedAddress)};
}

// Strict mode's FIFO reset of the first UART, once its transmitter is empty.
std::vector<std::string> strictReset() {
  return {waitIdle(kFirstLsr),
          fmt::format("out {:#x} {:#04x}", kFirstFcr, B_UART_FCR_FIFOE | B_UART_FCR_RXRST | B_UART_FCR_TXRST)};
}

// One burst as a folded transcript shows it: the IIR test of the first
// UART, the FIFO state of the second, one wait on each transmitter, then
// each byte to 0x3F8 and to 0x2F8 (after a wait for the second UART's
// holding register when its FIFOs are off).
void appendBurst(std::vector<std::string>& t, std::string_view bytes, std::uint32_t firstIir, std::uint32_t secondIir) {
  t.push_back(fmt::format("in {:#x} {:#04x}", kFirstIir, firstIir));
  t.push_back(fmt::format("in {:#x} {:#04x}", kSecondIir, secondIir));
  t.push_back(waitIdle(kFirstLsr));
  t.push_back(waitIdle(kSecondLsr));
  for (unsigned char b : bytes) {
    t.push_back(thr(kFirst, b));
    if ((secondIir & B_UART_IIR_FIFOS) == 0) {
      t.push_back(waitIdle(kSecondLsr));
    }
    t.push_back(thr(kSecond, b));
  }
}

// A write that stops at the IIR test: the read, and nothing after it.
void appendStop(std::vector<std::string>& t, std::uint32_t firstIir) {
  t.push_back(fmt::format("in {:#x} {:#04x}", kFirstIir, firstIir));
}

class SerialPortWriteTest : public ::testing::Test {
 protected:
  void SetUp() override { bus().reset(); }
  // The bus's answers may refer to the test's own objects.
  void TearDown() override { bus().reset(); }

  // The platform of a write: the strict-mode byte, the IIR answers of both
  // UARTs (one per read, the last repeating), both transmitters idle.
  static void platform(bool strict, std::vector<std::uint32_t> firstIir = {kFifosOn},
                       std::vector<std::uint32_t> secondIir = {kFifosOn}) {
    bus().answer(0xCF8, {kSavedAddress});
    bus().answer(0xCFC, {strict ? 4u : 0u});
    bus().answer(kFirstIir, std::move(firstIir));
    bus().answer(kSecondIir, std::move(secondIir));
    bus().answer(kFirstLsr, {kIdle});
    bus().answer(kSecondLsr, {kIdle});
  }

  static UINTN write(std::string_view text) {
    std::vector<UINT8> bytes(text.begin(), text.end());
    return SerialPortWrite(bytes.data(), bytes.size());
  }

  // What one UART's transmit holding register was given.
  static std::string sent(std::uint16_t port) {
    const auto bytes = bus().bytesWritten(port);
    return {bytes.begin(), bytes.end()};
  }

  static std::vector<std::string> folded() { return bus().transcript({kFirstLsr, kSecondLsr}); }
};

// A NULL buffer is refused before the strict-mode test: nothing at all is
// touched, whatever the count, a count of 0 included (no flush).
TEST_F(SerialPortWriteTest, NullBufferGivesZeroAndTouchesNothing) {
  for (bool strict : {false, true}) {
    for (UINTN count : {UINTN{0}, UINTN{1}, UINTN{16}, UINTN{40}, UINTN{MAX_UINTN}}) {
      SCOPED_TRACE(fmt::format("strict {}, count {:#x}", strict, count));
      bus().reset();
      platform(strict);
      EXPECT_EQ(SerialPortWrite(nullptr, count), 0u);
      EXPECT_EQ(bus().transcript(), std::vector<std::string>{});
    }
  }
}

// ---------------------------------------------------------------------------
// Count 0: after the strict-mode test, wait until 0x3F8 and then 0x2F8 show
// both the holding register and the transmitter empty (LSR & 0x60 == 0x60);
// no IIR read, no FIFO reset even in strict mode, no byte.

struct FlushCase {
  const char* name;
  std::vector<std::uint32_t> firstLsr;   // answers of 0x3FD in order
  std::size_t firstReads;                // reads of it the wait makes
  std::vector<std::uint32_t> secondLsr;  // answers of 0x2FD in order
  std::size_t secondReads;
};

void PrintTo(const FlushCase& c, std::ostream* os) { *os << c.name; }

class SerialFlushTest : public SerialPortWriteTest, public ::testing::WithParamInterface<FlushCase> {};

TEST_P(SerialFlushTest, CountZeroDrainsFirstThenSecondAndSendsNothing) {
  const FlushCase& c = GetParam();
  for (bool strict : {false, true}) {
    SCOPED_TRACE(fmt::format("strict {}", strict));
    bus().reset();
    platform(strict);
    bus().answer(kFirstLsr, c.firstLsr);
    bus().answer(kSecondLsr, c.secondLsr);

    UINT8 byte = 'x';
    EXPECT_EQ(SerialPortWrite(&byte, 0), 0u);

    auto expected = strictProbe(strict);
    for (std::size_t n = 0; n < c.firstReads; ++n) {
      expected.push_back(fmt::format("in {:#x} {:#04x}", kFirstLsr, c.firstLsr[n]));
    }
    for (std::size_t n = 0; n < c.secondReads; ++n) {
      expected.push_back(fmt::format("in {:#x} {:#04x}", kSecondLsr, c.secondLsr[n]));
    }
    EXPECT_EQ(bus().transcript(), expected);
  }
}

const FlushCase kFlushCases[] = {
    {"both_idle", {0x60}, 1, {0x60}, 1},
    {"holding_register_empty_alone_waits", {0x20, 0x20, 0x60}, 3, {0x20, 0x60}, 2},
    {"transmitter_empty_alone_waits", {0x40, 0x60}, 2, {0x40, 0x00, 0x40, 0x60}, 4},
    {"other_status_bits_do_not_count", {0x9F, 0x01, 0xFF}, 3, {0x1E, 0x7F}, 2},
    {"second_waited_for_only_after_the_first", {0x00, 0x00, 0x00, 0x61}, 4, {0x20, 0xE0}, 2},
};

INSTANTIATE_TEST_SUITE_P(LineStatus, SerialFlushTest, ::testing::ValuesIn(kFlushCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The IIR test before the first burst: bits 0xC0 of the first UART's IIR.
// Both clear stop the write; in strict mode anything but both set does.

struct FifoCase {
  const char* name;
  bool strict;
  std::uint32_t iir;  // of the first UART
  bool sends;
};

void PrintTo(const FifoCase& c, std::ostream* os) { *os << c.name; }

class SerialFifoTest : public SerialPortWriteTest, public ::testing::WithParamInterface<FifoCase> {};

TEST_P(SerialFifoTest, FirstBurstGoesOutOnlyWhenTheIirAllowsIt) {
  const FifoCase& c = GetParam();
  platform(c.strict, {c.iir});
  constexpr std::string_view kText = "ok\n";

  EXPECT_EQ(write(kText), c.sends ? kText.size() : 0u);

  auto expected = strictProbe(c.strict);
  if (c.strict) {
    const auto reset = strictReset();
    expected.insert(expected.end(), reset.begin(), reset.end());
  }
  if (c.sends) {
    appendBurst(expected, kText, c.iir, 0xC1);
  } else {
    appendStop(expected, c.iir);
  }
  EXPECT_EQ(folded(), expected);
  EXPECT_EQ(sent(kFirst), c.sends ? std::string(kText) : "");
  EXPECT_EQ(sent(kSecond), sent(kFirst));
}

const FifoCase kFifoCases[] = {
    {"fifos_on", false, 0xC1, true},
    {"fifos_on_interrupt_pending", false, 0xC4, true},
    {"bit_0x80_alone", false, 0x80, true},
    {"bit_0x40_alone", false, 0x40, true},
    {"fifos_off", false, 0x01, false},
    {"fifos_off_every_low_bit", false, 0x3F, false},
    {"strict_fifos_on", true, 0xC1, true},
    {"strict_fifos_on_interrupt_pending", true, 0xC6, true},
    {"strict_bit_0x80_alone", true, 0x80, false},
    {"strict_bit_0x40_alone", true, 0x40, false},
    {"strict_fifos_off", true, 0x01, false},
};

INSTANTIATE_TEST_SUITE_P(Iir, SerialFifoTest, ::testing::ValuesIn(kFifoCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The IIR test before a later burst: a write that stops there reports 0,
// and the bursts before it went out in full on both UARTs.

struct StopCase {
  const char* name;
  bool strict;
  std::vector<std::uint32_t> firstIir;  // one answer per burst
  std::size_t burstsSent;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class SerialStopTest : public SerialPortWriteTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(SerialStopTest, EarlierBurstsAreSentInFull) {
  const StopCase& c = GetParam();
  platform(c.strict, c.firstIir);
  constexpr std::size_t kBursts = 3;  // 40 bytes: 16, 16, 8

  EXPECT_EQ(write(kMessage), c.burstsSent == kBursts ? kMessage.size() : 0u);

  auto expected = strictProbe(c.strict);
  if (c.strict) {
    const auto reset = strictReset();
    expected.insert(expected.end(), reset.begin(), reset.end());
  }
  for (std::size_t k = 0; k < c.burstsSent; ++k) {
    appendBurst(expected, kMessage.substr(16 * k, 16), c.firstIir[std::min(k, c.firstIir.size() - 1)], 0xC1);
  }
  if (c.burstsSent < kBursts) {
    appendStop(expected, c.firstIir[c.burstsSent]);
  }
  EXPECT_EQ(folded(), expected);
  const std::string whole(kMessage.substr(0, std::min(16 * c.burstsSent, kMessage.size())));
  EXPECT_EQ(sent(kFirst), whole);
  EXPECT_EQ(sent(kSecond), whole);
}

const StopCase kStopCases[] = {
    {"second_burst_fifos_off", false, {0xC1, 0x01}, 1},
    {"third_burst_fifos_off", false, {0xC1, 0xC1, 0x00}, 2},
    {"strict_second_burst_one_fifo_bit", true, {0xC1, 0x41}, 1},
    {"strict_third_burst_one_fifo_bit", true, {0xC1, 0xC1, 0x81}, 2},
    {"every_burst_sent", false, {0xC1, 0x81, 0x41}, 3},
    {"strict_every_burst_sent", true, {0xC1, 0xC0, 0xC7}, 3},
};

INSTANTIATE_TEST_SUITE_P(Bursts, SerialStopTest, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The transmitter waits, read by read.

// Strict mode waits for the first UART's transmitter to empty (bit 0x40;
// an empty holding register alone is not enough) before its FIFO reset,
// so the previous write's bytes leave the FIFO first; the second UART is
// not looked at before the reset.
TEST_F(SerialPortWriteTest, StrictResetWaitsForTheFirstTransmitterToEmpty) {
  platform(true);
  bus().answer(kFirstLsr, {0x20, 0x00, 0x20, 0x40, 0x60});
  EXPECT_EQ(write("A"), 1u);
  auto expected = strictProbe(true);
  const std::vector<std::string> rest = {
      "in 0x3fd 0x20", "in 0x3fd 0x00", "in 0x3fd 0x20", "in 0x3fd 0x40", "out 0x3fa 0x07",
      "in 0x3fa 0xc1", "in 0x2fa 0xc1", "in 0x3fd 0x60", "in 0x2fd 0x60", "out 0x3f8 0x41",
      "out 0x2f8 0x41",
  };
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(bus().transcript(), expected);
}

// Each burst waits once for the first UART's transmitter to empty, then
// once for the second's, on bit 0x40 alone; no byte waits on its own while
// both UARTs have their FIFOs.
TEST_F(SerialPortWriteTest, EachBurstWaitsForBothTransmittersToEmpty) {
  platform(false);
  bus().answer(kFirstLsr, {0x20, 0x00, 0x40, 0x20, 0x40});
  bus().answer(kSecondLsr, {0x00, 0x40, 0x20, 0x20, 0x60});
  EXPECT_EQ(write(kMessage.substr(0, 20)), 20u);

  auto expected = strictProbe(false);
  const std::vector<std::string> firstBurst = {"in 0x3fa 0xc1", "in 0x2fa 0xc1", "in 0x3fd 0x20", "in 0x3fd 0x00",
                                               "in 0x3fd 0x40", "in 0x2fd 0x00", "in 0x2fd 0x40"};
  expected.insert(expected.end(), firstBurst.begin(), firstBurst.end());
  for (unsigned char b : kMessage.substr(0, 16)) {
    expected.push_back(thr(kFirst, b));
    expected.push_back(thr(kSecond, b));
  }
  const std::vector<std::string> secondBurst = {"in 0x3fa 0xc1", "in 0x2fa 0xc1", "in 0x3fd 0x20",
                                                "in 0x3fd 0x40", "in 0x2fd 0x20", "in 0x2fd 0x20",
                                                "in 0x2fd 0x60"};
  expected.insert(expected.end(), secondBurst.begin(), secondBurst.end());
  for (unsigned char b : kMessage.substr(16, 4)) {
    expected.push_back(thr(kFirst, b));
    expected.push_back(thr(kSecond, b));
  }
  EXPECT_EQ(bus().transcript(), expected);
}

// ---------------------------------------------------------------------------
// A second UART without FIFOs holds one byte at a time: the console reads
// its IIR at every burst and, while bits 0xC0 are clear, feeds it each
// byte only once its holding register is empty, so no byte is lost on its
// line; with FIFOs the burst goes to it at once.

// The second UART as its line sees it. Without FIFOs a byte written to its
// holding register stays there for the next kHoldReads reads of its line
// status (THRE and TEMT clear); a byte written meanwhile overwrites it and
// is lost. Its IIR answers one entry of the plan per burst.
class SecondUart {
 public:
  static constexpr int kHoldReads = 2;

  explicit SecondUart(std::vector<std::uint32_t> iirPlan) : plan_(std::move(iirPlan)) {}

  void attach() {
    bus().answer(kSecondIir, [this]() -> std::uint32_t {
      iir_ = plan_[std::min(burst_, plan_.size() - 1)];
      ++burst_;
      return iir_;
    });
    bus().answer(kSecondLsr, [this]() -> std::uint32_t {
      if (holding_ > 0) {
        --holding_;
        return 0x00;
      }
      return 0x60;
    });
    bus().watch(0x2F8, [this](std::uint32_t) {
      if ((iir_ & B_UART_IIR_FIFOS) != 0) {
        return;
      }
      if (holding_ > 0) {
        ++lost_;
      }
      holding_ = kHoldReads;
    });
  }

  [[nodiscard]] int lost() const { return lost_; }

 private:
  std::vector<std::uint32_t> plan_;
  std::size_t burst_ = 0;
  std::uint32_t iir_ = 0xC1;
  int holding_ = 0;
  int lost_ = 0;
};

struct SecondUartCase {
  const char* name;
  std::vector<std::uint32_t> iirPlan;  // the second UART's IIR at each burst
};

void PrintTo(const SecondUartCase& c, std::ostream* os) { *os << c.name; }

class SecondUartTest : public SerialPortWriteTest, public ::testing::WithParamInterface<SecondUartCase> {};

TEST_P(SecondUartTest, NoByteIsLostOnTheSecondLine) {
  const SecondUartCase& c = GetParam();
  platform(false);
  SecondUart second(c.iirPlan);
  second.attach();
  const std::string_view text = kMessage.substr(0, 20);  // bursts of 16 and 4

  EXPECT_EQ(write(text), text.size());

  auto expected = strictProbe(false);
  appendBurst(expected, text.substr(0, 16), 0xC1, c.iirPlan[0]);
  appendBurst(expected, text.substr(16), 0xC1, c.iirPlan[std::min<std::size_t>(1, c.iirPlan.size() - 1)]);
  EXPECT_EQ(folded(), expected);
  EXPECT_EQ(second.lost(), 0);
  EXPECT_EQ(sent(kFirst), std::string(text));
  EXPECT_EQ(sent(kSecond), std::string(text));
}

const SecondUartCase kSecondUartCases[] = {
    {"fifos_off", {0x01}},
    {"fifos_off_interrupt_pending", {0x00}},
    {"fifos_on", {0xC1}},
    // Only both FIFO bits clear count as no FIFOs.
    {"fifo_bit_0x80_alone", {0x81}},
    {"fifo_bit_0x40_alone", {0x41}},
    {"fifos_turned_off_between_bursts", {0xC1, 0x01}},
    {"fifos_turned_on_between_bursts", {0x01, 0xC1}},
};

INSTANTIATE_TEST_SUITE_P(SecondUart, SecondUartTest, ::testing::ValuesIn(kSecondUartCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qor::test
