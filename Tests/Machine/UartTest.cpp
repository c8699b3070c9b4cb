// 16550 UARTs: line timing of THRE/TEMT, FIFO depth and lost bytes, FIFO
// resets, IIR, DLAB and the divisor, absent and stuck UARTs.
#include "Bus.h"

#include "Machine/Decode.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Register/Uart16550.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace qor::emu {
namespace {

using test::in8;
using test::out8;

constexpr std::uint8_t kThre = B_UART_LSR_TXRDY;
constexpr std::uint8_t kTemt = B_UART_LSR_TEMT;

// Ports of UART 0x3F8 by register.
constexpr std::uint16_t kThr = 0x3F8 + R_UART_TXBUF;
// IIR and FCR share one port: a read gives IIR, a write goes to FCR.
constexpr std::uint16_t kIir = 0x3F8 + R_UART_IIR;
constexpr std::uint16_t kFcr = 0x3F8 + R_UART_FCR;
constexpr std::uint16_t kLcr = 0x3F8 + R_UART_LCR;
constexpr std::uint16_t kLsr = 0x3F8 + R_UART_LSR;

// Presets UART 0x3F8 as earlier firmware would have left it, so a test starts with its line
// settings and FIFO mode in place and spends no port accesses, and thus no clock time, on them.
// The other UART keeps its defaults.
MachineConfig uartConfig(std::uint8_t lcr, std::uint16_t divisor, std::uint8_t fcr) {
  MachineConfig config;
  config.uart(0x3F8).lcr = lcr;
  config.uart(0x3F8).divisor = divisor;
  config.uart(0x3F8).fcr = fcr;
  return config;
}

// Next multiple of the port cost at or after t, which is when a poll can first see an event at t.
// With a cost of 1000, 86806 becomes 87000 and 87000 stays as it is. The cost must not be zero.
std::uint64_t roundUpToPortCost(std::uint64_t t, std::uint64_t cost) { return (t + cost - 1) / cost * cost; }

// Frame times worked out by hand: bits / (115200 / divisor) s, rounded up
// to whole nanoseconds.
struct FrameCase {
  const char* name;
  std::uint8_t lcr;
  std::uint16_t divisor;
  std::uint64_t frameNs;
};

// A frame is a start bit, the data bits, a parity bit if enabled, and the stop bits. Rounding is
// done once for the whole frame: 8N1 at divisor 12 is 10 * 12 / 115200 s = 1041666.7 ns, so
// 1041667, whereas twelve rounded frames of 86806 would give 1041672. The divisor 0 case exceeds
// 32 bits and needs the 64-bit type.
const FrameCase kFrames[] = {
    {"8N1_115200", 0x03, 1, 86806},        // 10 bits
    {"8N1_57600", 0x03, 2, 173612},        // 10 bits
    {"8N1_9600", 0x03, 12, 1041667},       // 10 bits
    {"7N1_115200", 0x02, 1, 78125},        // 9 bits, exact
    {"6N1_115200", 0x01, 1, 69445},        // 8 bits
    {"5N1_115200", 0x00, 1, 60764},        // 7 bits
    {"5N1_9600", 0x00, 12, 729167},        // 7 bits
    {"5N1half_115200", 0x04, 1, 65105},    // 1 + 5 + 1.5 stop bits
    {"8N2_115200", 0x07, 1, 95487},        // 11 bits
    {"8E1_115200", 0x1B, 1, 95487},        // 11 bits
    {"7E2_9600", 0x0E, 12, 1145834},       // 11 bits
    {"8E2_115200", 0x0F, 1, 104167},       // 12 bits
    {"8N1_divisor0", 0x03, 0, 5688888889}, // divisor 0 divides by 65536
};

class UartFrame : public ::testing::TestWithParam<FrameCase> {};

TEST_P(UartFrame, FrameTimeFollowsLineSettings) {
  const FrameCase& c = GetParam();
  EXPECT_EQ(Uart16550::frameTimeNs(c.lcr, c.divisor), c.frameNs);
  EXPECT_EQ(Uart16550::frameTimeNs(static_cast<std::uint8_t>(c.lcr | 0x80), c.divisor), c.frameNs)
      << "DLAB does not change the frame";
}

// Drives the UART model without a machine, passing the time of each access by hand, so the end of
// the frame can be checked to the nanosecond rather than to the next port access.
TEST_P(UartFrame, OneByteEmptiesTheTransmitterExactlyAtTheEndOfItsFrame) {
  const FrameCase& c = GetParam();
  Uart16550 uart(0x3F8, uartConfig(c.lcr, c.divisor, 0x01).uart(0x3F8));
  EXPECT_EQ(uart.read(R_UART_LSR, 0), kThre | kTemt);
  uart.write(R_UART_TXBUF, 'A', 0);
  EXPECT_EQ(uart.read(R_UART_LSR, 0), kThre) << "the byte went straight into the shift register";
  // The end of the frame is the first moment at which TEMT is set: one nanosecond earlier the byte
  // still counts as being on the line.
  EXPECT_EQ(uart.read(R_UART_LSR, c.frameNs - 1), kThre);
  EXPECT_EQ(uart.read(R_UART_LSR, c.frameNs), kThre | kTemt);
  ASSERT_EQ(uart.line().size(), 1u);
  EXPECT_EQ(uart.line()[0].value, 'A');
  EXPECT_EQ(uart.line()[0].startNs, 0u);
  EXPECT_EQ(uart.line()[0].endNs, c.frameNs);
}

INSTANTIATE_TEST_SUITE_P(Frames, UartFrame, ::testing::ValuesIn(kFrames),
                         [](const auto& info) { return std::string(info.param.name); });

// Draining N bytes through the bus: the clock advances only by port
// accesses, so THRE and TEMT are seen at the first poll at or after the
// moment the last byte enters the shift register and leaves the line; the
// same poll whether the machine skips the idle polls or not.
struct DrainCase {
  const char* name;
  std::uint8_t lcr;
  std::uint16_t divisor;
  std::uint8_t fcr;
  // At least 1, since the test computes bytes - 1 unsigned. At most 17 with FIFOs on and 2 with
  // them off, one byte in the shift register and the rest queued; more would be lost and fail the
  // lostBytes check.
  unsigned bytes;
  std::uint64_t frameNs;
};

const DrainCase kDrains[] = {
    {"115200_1", 0x03, 1, 0x01, 1, 86806},      {"115200_16", 0x03, 1, 0x01, 16, 86806},
    {"115200_17", 0x03, 1, 0x01, 17, 86806},    {"9600_3", 0x03, 12, 0x01, 3, 1041667},
    {"9600_16", 0x03, 12, 0x01, 16, 1041667},   {"5bit_115200_8", 0x00, 1, 0x01, 8, 60764},
    {"6bit_115200_8", 0x01, 1, 0x01, 8, 69445}, {"7bit_115200_8", 0x02, 1, 0x01, 8, 78125},
    {"7E2_9600_5", 0x0E, 12, 0x01, 5, 1145834}, {"fifoOff_115200_2", 0x03, 1, 0x00, 2, 86806},
    {"fifoOff_9600_2", 0x03, 12, 0x00, 2, 1041667},
};

// The bool is the machine's idleSkip setting, so every drain runs once with idle polls skipped and
// once with each poll carried out.
class UartDrain : public ::testing::TestWithParam<std::tuple<DrainCase, bool>> {};

TEST_P(UartDrain, ThreAndTemtFollowTheLine) {
  const DrainCase& c = std::get<0>(GetParam());
  MachineConfig config = uartConfig(c.lcr, c.divisor, c.fcr);
  config.idleSkip = std::get<1>(GetParam());
  Machine m(config);
  std::string sent;
  // The first byte enters the shift register at time 0, because an access takes place before its
  // cost is added to the clock. With the default cost even 17 writes end well within the first
  // frame, so the queue does not drain while it is being filled.
  for (unsigned i = 0; i < c.bytes; ++i) {
    sent.push_back(static_cast<char>('a' + i));
    out8(m, kThr, static_cast<std::uint8_t>(sent.back()));
  }
  std::uint64_t threAt = 0;
  std::uint64_t temtAt = 0;
  bool thre = false;
  std::uint64_t polls = 0;
  while (!m.hung()) {
    const std::uint8_t lsr = in8(m, kLsr);
    // The clock has already moved past the read when in8 returns, so one port cost is taken off
    // again.
    const std::uint64_t t = m.nowNs() - config.portCostNs;  // when the read took place
    ++polls;
    if (!thre && (lsr & kThre) != 0) {
      thre = true;
      threAt = t;
    }
    if ((lsr & kTemt) != 0) {
      EXPECT_NE(lsr & kThre, 0) << "TEMT never without THRE";
      temtAt = t;
      break;
    }
  }
  ASSERT_FALSE(m.hung());
  // Without skipping the count grows with the line time: sixteen bytes at 9600 baud take over 16
  // ms, which is more than sixteen thousand polls at 1000 ns each.
  if (config.idleSkip) {
    EXPECT_LE(polls, 4u) << "two polls wait for THRE, two for TEMT";
  }
  const std::uint64_t firstPoll = c.bytes * config.portCostNs;
  // The last byte enters the shift register when all those before it have left, and THRE then
  // sets. For 115200_16 that is 15 * 86806 = 1302090, first seen at 1303000; TEMT follows at 16 *
  // 86806 = 1388896, seen at 1389000. With a single byte this is 0, and the first poll decides
  // instead.
  const std::uint64_t lastEntersShift = (c.bytes - 1) * c.frameNs;
  EXPECT_EQ(threAt, roundUpToPortCost(std::max(firstPoll, lastEntersShift), config.portCostNs));
  EXPECT_EQ(temtAt, roundUpToPortCost(c.bytes * c.frameNs, config.portCostNs));

  const Uart16550& uart = m.uart(0x3F8);
  EXPECT_EQ(uart.text(), sent);
  EXPECT_EQ(uart.lostBytes(), 0u);
  const std::vector<LineByte> line = uart.line();
  ASSERT_EQ(line.size(), c.bytes);
  for (unsigned i = 0; i < c.bytes; ++i) {
    EXPECT_EQ(line[i].value, static_cast<std::uint8_t>(sent[i]));
    EXPECT_EQ(line[i].startNs, i * c.frameNs) << "byte " << i << " follows the previous one back to back";
    EXPECT_EQ(line[i].endNs, (i + 1) * c.frameNs);
  }
}

INSTANTIATE_TEST_SUITE_P(Drains, UartDrain, ::testing::Combine(::testing::ValuesIn(kDrains), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_skip" : "_literal");
                         });

TEST(Uart, ClockAdvancedByScratchReadsDrainsTheTransmitter) {
  Machine m(uartConfig(0x03, 1, 0x01));
  out8(m, kThr, 'x');
  out8(m, kThr, 'y');
  const std::uint64_t end = 2 * 86806;
  // Stops while one more read would pass the end of the second frame. The clock then stands less
  // than one port cost before 173612, so the next read takes place before the end and the one
  // after it at or past the end.
  while (m.nowNs() + m.config().portCostNs <= end) {
    in8(m, 0x3FF);
  }
  EXPECT_LT(m.nowNs(), end);
  EXPECT_EQ(in8(m, kLsr), kThre) << "read before the end of the second frame";
  EXPECT_GE(m.nowNs(), end);
  EXPECT_EQ(in8(m, kLsr), kThre | kTemt);
}

TEST(Uart, LineSettingsTakeEffectForTheNextByteIntoTheShiftRegister) {
  Machine m(uartConfig(0x03, 1, 0x01));
  out8(m, kThr, '1');
  out8(m, kThr, '2');
  // LCR 0x80 also clears the word length bits, so 0x03 has to be back before '1' leaves the line,
  // or '2' would go out as a 5-bit frame. All four writes are over a few microseconds into the
  // first frame of 86806 ns.
  out8(m, kLcr, 0x80);  // DLAB, while '1' is still on the line
  // With DLAB set this port is DLL: the write sets the low divisor byte to 2 and queues nothing,
  // which is why two bytes are expected on the line.
  out8(m, kThr, 0x02);
  out8(m, 0x3F9, 0x00);
  out8(m, kLcr, 0x03);
  while ((in8(m, kLsr) & kTemt) == 0 && !m.hung()) {
  }
  const auto line = m.uart(0x3F8).line();
  ASSERT_EQ(line.size(), 2u);
  EXPECT_EQ(line[0].endNs - line[0].startNs, 86806u);
  EXPECT_EQ(line[1].startNs, line[0].endNs);
  EXPECT_EQ(line[1].endNs - line[1].startNs, 173612u) << "the second byte runs at divisor 2";
}

struct OverflowCase {
  const char* name;
  // Preset in the configuration. Only bit 0 changes the depth here: 0x21 accepts as many bytes as
  // 0x01.
  std::uint8_t fcr;
  unsigned written;
  unsigned accepted;
};

class UartOverflow : public ::testing::TestWithParam<OverflowCase> {};

TEST_P(UartOverflow, ByteIntoAFullFifoIsLost) {
  const OverflowCase& c = GetParam();
  Machine m(uartConfig(0x03, 1, c.fcr));
  std::string written;
  // Even forty writes at the default 1000 ns take 40 us, less than the first frame of 86.8 us, so
  // no room appears during the loop and the accepted count is exactly the transmitter's capacity.
  for (unsigned i = 0; i < c.written; ++i) {
    written.push_back(static_cast<char>('A' + i));
    out8(m, kThr, static_cast<std::uint8_t>(written.back()));
  }
  const Uart16550& uart = m.uart(0x3F8);
  EXPECT_EQ(uart.acceptedBytes(), c.accepted);
  EXPECT_EQ(uart.lostBytes(), c.written - c.accepted);
  // Two separate counts: a lost byte was refused on arrival, a discarded one was accepted and
  // later dropped by a FIFO reset.
  EXPECT_EQ(uart.discardedBytes(), 0u);
  EXPECT_EQ(uart.text(), written.substr(0, c.accepted)) << "lost bytes are not queued";
  EXPECT_EQ(in8(m, kLsr) & (kThre | kTemt), 0) << "FIFO still full";
  while ((in8(m, kLsr) & kTemt) == 0 && !m.hung()) {
  }
  EXPECT_EQ(uart.line().size(), c.accepted);
}

// One byte sits in the shift register, the FIFO (or the holding register)
// holds the rest.
INSTANTIATE_TEST_SUITE_P(Overflows, UartOverflow,
                         ::testing::Values(OverflowCase{"fifo16", 0x01, 20, 17}, OverflowCase{"fifoExact", 0x01, 17, 17},
                                           OverflowCase{"fifo64BitStill16", 0x21, 40, 17},
                                           OverflowCase{"holdingRegister", 0x00, 3, 2},
                                           OverflowCase{"holdingRegisterExact", 0x00, 2, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FcrCase {
  const char* name;
  std::uint8_t initialFcr;
  unsigned written;
  std::uint8_t fcrWrite;
  // Bytes dropped from the queue. Of ten written one is already in the shift register, so a
  // transmit reset drops nine; with FIFOs off and two written, only the one in the holding
  // register can go.
  unsigned discarded;
};

class UartFifoReset : public ::testing::TestWithParam<FcrCase> {};

TEST_P(UartFifoReset, TransmitResetDiscardsTheQueueButNotTheShiftRegister) {
  const FcrCase& c = GetParam();
  Machine m(uartConfig(0x03, 1, c.initialFcr));
  std::string written;
  for (unsigned i = 0; i < c.written; ++i) {
    written.push_back(static_cast<char>('0' + i));
    out8(m, kThr, static_cast<std::uint8_t>(written.back()));
  }
  out8(m, kFcr, c.fcrWrite);
  const Uart16550& uart = m.uart(0x3F8);
  EXPECT_EQ(uart.discardedBytes(), c.discarded);
  EXPECT_EQ(uart.lostBytes(), 0u);
  // The value is kept as written, reset bits included: after 0x07 it is 0x07, not 0x01.
  EXPECT_EQ(uart.fcr(), c.fcrWrite);
  EXPECT_EQ(uart.text(), written) << "text keeps every accepted byte";
  while ((in8(m, kLsr) & kTemt) == 0 && !m.hung()) {
  }
  std::string onLine;
  for (const auto& b : uart.line()) {
    onLine.push_back(static_cast<char>(b.value));
  }
  // The shift register holds the oldest byte and the reset drops everything queued behind it, so
  // what reaches the line is a prefix: ten written with nine discarded leaves "0".
  EXPECT_EQ(onLine, written.substr(0, c.written - c.discarded));
}

INSTANTIATE_TEST_SUITE_P(
    Resets, UartFifoReset,
    ::testing::Values(FcrCase{"transmitReset", 0x01, 10, 0x07, 9},      // strict-mode write of the console
                      FcrCase{"transmitResetOnly", 0x01, 10, 0x05, 9},  //
                      FcrCase{"receiveResetOnly", 0x01, 10, 0x03, 0},   //
                      FcrCase{"fifoOffClears", 0x01, 10, 0x00, 9},      // leaving FIFO mode empties it
                      FcrCase{"resetBitsNeedEnable", 0x00, 2, 0x06, 0}, // FIFOs off: bits 1 and 2 do nothing
                      FcrCase{"fifoOnClearsHolding", 0x00, 2, 0x01, 1}, // entering FIFO mode empties it
                      FcrCase{"emptyFifoReset", 0x01, 1, 0x07, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct IirCase {
  std::uint8_t initialFcr;
  std::uint8_t fcrWrite;
  std::uint8_t iir;
};

class UartIir : public ::testing::TestWithParam<IirCase> {};

TEST_P(UartIir, FifoBitsFollowFcrBit0) {
  const IirCase& c = GetParam();
  Machine m(uartConfig(0x03, 1, c.initialFcr));
  // 0xC0 is the pair of FIFO bits and 0x01 means no interrupt pending. The configured FCR must
  // already show here, before the test writes the register.
  EXPECT_EQ(in8(m, kIir), (c.initialFcr & 0x01) != 0 ? 0xC1 : 0x01) << "reset state from earlier firmware";
  out8(m, kFcr, c.fcrWrite);
  EXPECT_EQ(in8(m, kIir), c.iir);
  EXPECT_EQ(m.uart(0x3F8).fcr(), c.fcrWrite);
  EXPECT_EQ(m.uart(0x3F8).fifoEnabled(), (c.iir & 0xC0) == 0xC0);
}

// Every value with bit 0 clear gives 0x01, even 0x06 and 0x20 where other bits are set, and every
// value with bit 0 set gives 0xC1.
INSTANTIATE_TEST_SUITE_P(Iirs, UartIir,
                         ::testing::Values(IirCase{0x00, 0x00, 0x01}, IirCase{0x00, 0x01, 0xC1},
                                           IirCase{0x00, 0x07, 0xC1}, IirCase{0x00, 0x21, 0xC1},
                                           IirCase{0x00, 0x06, 0x01}, IirCase{0x01, 0x00, 0x01},
                                           IirCase{0x21, 0x20, 0x01}, IirCase{0x01, 0x01, 0xC1}));

TEST(Uart, DivisorLatchThroughDlab) {
  Machine m(uartConfig(0x03, 12, 0x01));
  // 0x83 is 8N1 with DLAB, which turns the ports at offsets 0 and 1 into the low and high divisor
  // bytes; 12 therefore reads as 12 and 0.
  out8(m, kLcr, 0x83);
  EXPECT_EQ(in8(m, kThr), 12) << "DLL from earlier firmware";
  EXPECT_EQ(in8(m, 0x3F9), 0) << "DLM";
  out8(m, 0x3F9, 0x12);
  out8(m, kThr, 0x34);
  EXPECT_EQ(m.uart(0x3F8).divisor(), 0x1234);
  EXPECT_EQ(in8(m, kThr), 0x34);
  EXPECT_EQ(in8(m, 0x3F9), 0x12);
  EXPECT_TRUE(m.uart(0x3F8).text().empty()) << "DLL writes are not transmitted";
  out8(m, kLcr, 0x03);
  EXPECT_EQ(m.uart(0x3F8).lcr(), 0x03);
  EXPECT_EQ(in8(m, kLcr), 0x03);
  EXPECT_EQ(in8(m, kThr), 0x00) << "RBR: nothing received";
  EXPECT_EQ(in8(m, 0x3F9), 0x00) << "IER";
  // The same port took DLM while DLAB was set. Now it must reach IER alone, keep the low four bits
  // and leave the divisor at 0x1234.
  out8(m, 0x3F9, 0xFF);
  EXPECT_EQ(in8(m, 0x3F9), 0x0F) << "IER has four bits";
  EXPECT_EQ(m.uart(0x3F8).ier(), 0x0F);
  EXPECT_EQ(m.uart(0x3F8).divisor(), 0x1234) << "IER write leaves the divisor";
}

TEST(Uart, ModemControlAndScratch) {
  MachineConfig config = uartConfig(0x03, 1, 0x01);
  config.uart(0x3F8).mcr = 0x0B;
  Machine m(config);
  EXPECT_EQ(in8(m, 0x3FC), 0x0B);
  out8(m, 0x3FC, 0xFF);
  EXPECT_EQ(m.uart(0x3F8).mcr(), 0x1F) << "MCR has five bits";
  out8(m, 0x3FF, 0xA5);
  EXPECT_EQ(in8(m, 0x3FF), 0xA5);
  // CTS 0x10, DSR 0x20 and DCD 0x80 add up to 0xB0. The value is the same with all five MCR bits
  // set, as they are at this point.
  EXPECT_EQ(in8(m, 0x3FE), 0xB0) << "MSR: CTS, DSR, DCD";
}

TEST(Uart, TheTwoUartsAreIndependent) {
  MachineConfig config = uartConfig(0x03, 1, 0x01);
  config.uart(0x2F8).lcr = 0x03;
  config.uart(0x2F8).divisor = 12;
  Machine m(config);
  out8(m, kThr, 'a');
  out8(m, 0x2F8, 'b');
  out8(m, 0x2F8, 'c');
  EXPECT_EQ(m.uart(0x3F8).text(), "a");
  EXPECT_EQ(m.uart(0x2F8).text(), "bc");
  // The write of 'a' took place at 0 and cost 1000 ns, so 'b' starts at 1000. It does not wait for
  // 'a', since each UART has its own line, and its frame uses its own divisor of 12.
  EXPECT_EQ(m.uart(0x2F8).line()[0].startNs, 1000u);
  EXPECT_EQ(m.uart(0x2F8).line()[0].endNs, 1000u + 1041667u);
  EXPECT_EQ(m.trace()[0].device, "uart0x3F8");
  EXPECT_EQ(m.trace()[1].device, "uart0x2F8");
  // No UART is configured at this base, and asking for one throws rather than returning an empty
  // device.
  EXPECT_THROW(m.uart(0x3E8), std::out_of_range);
}

TEST(Uart, AbsentUartReadsAllOnesAndIgnoresWrites) {
  MachineConfig config;
  config.uart(0x2F8).present = false;
  Machine m(config);
  // Both DLAB states are tried: neither may bring a divisor or any other register to light on an
  // absent UART.
  for (const std::uint8_t lcr : {0x03, 0x83}) {
    out8(m, 0x2FB, lcr);
    for (std::uint16_t port = 0x2F8; port <= 0x2FF; ++port) {
      EXPECT_EQ(in8(m, port), 0xFF) << "port 0x" << std::hex << port;
    }
  }
  out8(m, 0x2F8, 'z');
  EXPECT_TRUE(m.uart(0x2F8).text().empty());
  // The two LCR writes above changed nothing; the configured value is still there.
  EXPECT_EQ(m.uart(0x2F8).lcr(), config.uart(0x2F8).lcr);
  EXPECT_EQ(m.trace().back().device, "none");
  EXPECT_EQ(in8(m, kLsr), kThre | kTemt) << "the other UART is there";
}

TEST(Uart, StuckLsrNeverEmpties) {
  MachineConfig config = uartConfig(0x03, 1, 0x01);
  config.uart(0x3F8).stuckLsr = true;
  Machine m(config);
  EXPECT_EQ(in8(m, kLsr), 0x00) << "even at reset";
  for (int i = 0; i < 20; ++i) {
    out8(m, kThr, 'q');
  }
  // At least 1 ms of clock time at the default port cost, more than eleven frames, in which a
  // working transmitter would have sent bytes and set THRE or TEMT.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(in8(m, kLsr), 0x00);
  }
  const Uart16550& uart = m.uart(0x3F8);
  EXPECT_TRUE(uart.line().empty());
  // 16 and not the usual 17: a stuck transmitter never moves a byte into the shift register, so
  // only the FIFO takes bytes and four of the twenty are lost.
  EXPECT_EQ(uart.acceptedBytes(), 16u) << "the FIFO fills";
  EXPECT_EQ(uart.lostBytes(), 4u);
  EXPECT_EQ(in8(m, kIir), 0xC1) << "other registers answer normally";
}

// The register at each offset for a read and a write, with DLAB clear and
// set, as the 16550's register map names it: the trace of the machine names
// the register so, and the register table gives the same register back.
struct RegisterCase {
  std::uint8_t offset;
  bool dlab;
  const char* read;
  const char* write;
};

// Offsets 0 and 1 change with DLAB, and offsets 0 and 2 also differ between read and write. The
// rows with DLAB set at offsets 2 and 3 show that it changes nothing there.
const RegisterCase kRegisterMap[] = {
    {0, false, "RBR", "THR"}, {1, false, "IER", "IER"}, {2, false, "IIR", "FCR"}, {3, false, "LCR", "LCR"},
    {4, false, "MCR", "MCR"}, {5, false, "LSR", "LSR"}, {6, false, "MSR", "MSR"}, {7, false, "SCR", "SCR"},
    {0, true, "DLL", "DLL"},  {1, true, "DLM", "DLM"},  {2, true, "IIR", "FCR"},  {3, true, "LCR", "LCR"},
};

TEST(Uart, EachRegisterHasOneNameForTheModelTheTraceAndTheDecoder) {
  for (const RegisterCase& c : kRegisterMap) {
    for (const bool isRead : {true, false}) {
      const std::string expected = isRead ? c.read : c.write;
      SCOPED_TRACE(fmt::format("offset {} dlab {} {}", c.offset, c.dlab, isRead ? "read" : "write"));
      // Expected names are checked along two ways: first the static register table in both
      // directions, name to register and back, then a real access on a machine, whose trace record
      // and decoded form must use the same name.
      const UartRegister reg = Uart16550::registerAt(c.offset, isRead, c.dlab);
      EXPECT_EQ(Uart16550::registerName(reg), expected);
      EXPECT_EQ(Uart16550::registerNamed(expected), reg);

      Machine m(MachineConfig{});
      // A new machine for each access, with LCR written first so that DLAB is in the state the row
      // asks for.
      out8(m, 0x3FB, c.dlab ? B_UART_LCR_DLAB : 0x00);
      const auto port = static_cast<std::uint16_t>(0x3F8 + c.offset);
      if (isRead) {
        in8(m, port);
      } else {
        // A write that keeps DLAB as it is where the access is to LCR.
        out8(m, port, c.offset == 3 ? (c.dlab ? B_UART_LCR_DLAB : 0x00) : 0x00);
      }
      EXPECT_EQ(m.trace().back().reg, expected);
      EXPECT_EQ(describe(m.trace().back()).reg, expected);
    }
  }
  // A name the decoder uses for PCI is not a UART register, so the lookup yields no value.
  EXPECT_EQ(Uart16550::registerNamed("CONFIG_DATA"), std::nullopt);
}

// The UARTs are what the configuration lists: one more is a device of the
// machine like the others, in the address map, the trace, the decoder, the
// end-of-boot checks and the snapshot, in the configuration's order.
TEST(Uart, AConfiguredUartIsADeviceOfTheMachine) {
  MachineConfig config;
  // FCR is left at its default, with FIFOs off, and the stuck transmitter never empties the
  // holding register. One byte fills it, and the second is lost.
  config.uarts.push_back(UartConfig{.base = 0x3E8, .lcr = 0x03, .divisor = 1, .stuckLsr = true});
  Machine m(config);
  for (int i = 0; i < 2; ++i) {
    out8(m, 0x3E8, 'A');  // the holding register takes one, the next is lost
  }
  EXPECT_EQ(m.uart(0x3E8).text(), "A");
  EXPECT_EQ(m.trace().back().device, "uart0x3E8");
  EXPECT_EQ(describe(m.trace().back()).text, "uart 0x3E8 THR 0x41 'A'");
  // A UART covers eight ports, 0x3E8 to 0x3EF; the next address belongs to no region and gives a
  // null pointer.
  EXPECT_EQ(m.regionAt(AddressSpace::Io, 0x3EF)->title, "UART 0x3E8");
  EXPECT_EQ(m.regionAt(AddressSpace::Io, 0x3F0), nullptr);
  // Marks how much text each UART has accepted so far. 'A' came before it and 'b' comes after, so
  // the snapshot shows 1 for UART 0x3E8 and 0 for 0x3F8.
  m.breakpoint();
  out8(m, 0x3F8, 'b');
  // Adds its findings to the machine's faults. The matcher demands exactly one, so neither 'b' on
  // the healthy UART nor the accepted 'A' may be reported as lost.
  m.checkEndOfBoot();
  EXPECT_THAT(m.faults(), ::testing::ElementsAre("1 bytes lost on the line of UART 0x3E8"));

  const MachineSnapshot s = m.snapshot();
  // The default configuration lists 0x3F8 and 0x2F8, and the added UART comes last, so the indexes
  // below depend on that order.
  ASSERT_EQ(s.uarts.size(), 3u);
  EXPECT_EQ(s.uarts[0].base, 0x3F8);
  EXPECT_EQ(s.uarts[0].text, "b");
  EXPECT_EQ(s.uarts[0].textAtFirstBreakpoint, 0u);
  EXPECT_EQ(s.uarts[1].base, 0x2F8);
  EXPECT_EQ(s.uarts[2].base, 0x3E8);
  EXPECT_EQ(s.uarts[2].lostBytes, 1u);
  EXPECT_EQ(s.uarts[2].textAtFirstBreakpoint, 1u);
  EXPECT_EQ(s.uarts[2].lsr, 0x00) << "stuck";
}

}  // namespace
}  // namespace qor::emu
