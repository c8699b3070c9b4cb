// Idle skipping of spin-waits: which reads are skipped, what the trace
// shows, and the hang budget.
#include "Bus.h"

#include <gtest/gtest.h>

#include <Register/Uart16550.h>

#include <vector>

namespace qor::emu {
namespace {

using test::in8;
using test::out8;

constexpr std::uint16_t kLsr = 0x3F8 + R_UART_LSR;

MachineConfig fastUart(bool idleSkip) {
  MachineConfig config;
  config.idleSkip = idleSkip;
  config.uart(0x3F8).lcr = 0x03;  // 8N1
  config.uart(0x3F8).divisor = 1;  // 115200 baud: 86806 ns a frame
  config.uart(0x3F8).fcr = B_UART_FCR_FIFOE;
  return config;
}

// The wait of the driver's burst loop: until TEMT.
std::uint64_t waitForTemt(Machine& m) {
  std::uint64_t polls = 0;
  while (!m.hung() && (in8(m, kLsr) & B_UART_LSR_TEMT) == 0) {
    ++polls;
  }
  return polls + 1;
}

TEST(IdleSkip, SecondIdenticalReadAnswersTheChangeAndFoldsTheWaitIntoOneRecord) {
  Machine m(fastUart(true));
  out8(m, 0x3F8, 'A');  // on the line until 86806 ns
  EXPECT_EQ(waitForTemt(m), 2u) << "one read sees THRE only, the second sees the frame end";
  ASSERT_EQ(m.trace().size(), 3u);
  const TraceRecord& wait = m.trace()[1];
  EXPECT_EQ(wait.tNs, 1000u);
  EXPECT_EQ(wait.value, B_UART_LSR_TXRDY);
  EXPECT_EQ(wait.repeat, 1u) << "the guest made one read of the unchanged value";
  EXPECT_EQ(wait.skipped, 85u) << "polls at 2 us .. 86 us were not made";
  EXPECT_EQ(wait.idleNs, 85'000u);
  const TraceRecord& seen = m.trace()[2];
  EXPECT_EQ(seen.tNs, 87'000u) << "the first poll at or after the frame end, as poll by poll";
  EXPECT_EQ(seen.value, B_UART_LSR_TXRDY | B_UART_LSR_TEMT);
  EXPECT_EQ(m.nowNs(), 88'000u);
  EXPECT_EQ(m.traceLog().accesses(), 3u);
  EXPECT_EQ(m.traceLog().skipped(), 85u);
}

TEST(IdleSkip, FifoDrainSkipsToTheLastByteEnteringTheShiftRegister) {
  for (const bool skip : {false, true}) {
    SCOPED_TRACE(skip);
    Machine m(fastUart(skip));
    for (int i = 0; i < 16; ++i) {
      out8(m, 0x3F8, static_cast<std::uint8_t>('a' + i));
    }
    while ((in8(m, kLsr) & B_UART_LSR_TXRDY) == 0) {
    }
    // The 16th byte enters the shift register at 15 frames: 1302090 ns.
    EXPECT_EQ(m.nowNs() - m.config().portCostNs, 1'303'000u);
    out8(m, 0x3F8, 'z');
    EXPECT_EQ(m.uart(0x3F8).text(), "abcdefghijklmnopz");
  }
}

// Only a read repeated with nothing in between is a spin-wait; any other
// access, cli/sti or a breakpoint between two reads keeps both.
TEST(IdleSkip, AnythingBetweenTwoReadsKeepsThemPolls) {
  struct Between {
    const char* name;
    void (*act)(Machine&);
  };
  const Between kBetween[] = {
      {"another register", [](Machine& m) { in8(m, 0x3F8 + R_UART_IIR); }},
      {"a write", [](Machine& m) { out8(m, 0x80, 0); }},
      {"mmio", [](Machine& m) { m.mmioRead32(0xFDEF2770); }},
      {"cli", [](Machine& m) { m.setInterruptFlag(false); }},
      {"breakpoint", [](Machine& m) { m.breakpoint(); }},
  };
  for (const auto& b : kBetween) {
    SCOPED_TRACE(b.name);
    Machine m(fastUart(true));
    out8(m, 0x3F8, 'A');
    for (int i = 0; i < 10; ++i) {
      in8(m, kLsr);
      b.act(m);
    }
    EXPECT_EQ(m.traceLog().skipped(), 0u);
    EXPECT_EQ(m.uart(0x3F8).lsr(), B_UART_LSR_TXRDY) << "the frame is still on the line";
  }
}

// Registers whose next change the device does not announce are polled
// every time: a CMOS byte, IIR.
TEST(IdleSkip, RegistersWithoutAKnownChangeAreNotSkipped) {
  Machine m(fastUart(true));
  for (int i = 0; i < 5; ++i) {
    in8(m, 0x71);
  }
  for (int i = 0; i < 5; ++i) {
    in8(m, 0x3F8 + R_UART_IIR);
  }
  EXPECT_EQ(m.traceLog().skipped(), 0u);
  EXPECT_EQ(m.nowNs(), 10'000u);
}

// A wait that never ends, or ends after the budget, hangs at the same poll
// and time with the same reason as poll by poll.
TEST(IdleSkip, WaitPastTheBudgetHangsAtTheSamePoll) {
  struct Case {
    const char* name;
    bool stuck;
    std::uint16_t divisor;
  };
  for (const Case c : {Case{"stuck", true, 1}, Case{"slow line", false, 0}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint64_t> hungAt;
    std::vector<std::string> reasons;
    std::vector<std::uint64_t> reads;
    for (const bool skip : {false, true}) {
      MachineConfig config = fastUart(skip);
      config.uart(0x3F8).stuckLsr = c.stuck;
      config.uart(0x3F8).divisor = c.divisor;  // 0: 5.7 s a frame
      config.budgetNs = 3'000'500;
      Machine m(config);
      out8(m, 0x3F8, 'A');
      waitForTemt(m);
      EXPECT_TRUE(m.hung());
      hungAt.push_back(m.nowNs());
      reasons.push_back(m.hangReason());
      reads.push_back(m.traceLog().accesses());
    }
    EXPECT_EQ(hungAt[1], hungAt[0]);
    EXPECT_EQ(hungAt[0], 3'001'000u) << "the poll at 3 ms is the first to end past the budget";
    EXPECT_EQ(reasons[1], reasons[0]);
    EXPECT_EQ(reasons[0], "polled LSR of UART 0x3F8 (port 0x3FD) past the 3000500 ns budget");
    EXPECT_EQ(reads[1], 3u) << "the write, one poll, and the poll at the budget";
  }
}

TEST(IdleSkip, OffKeepsEveryPoll) {
  Machine m(fastUart(false));
  out8(m, 0x3F8, 'A');
  EXPECT_EQ(waitForTemt(m), 87u);
  EXPECT_EQ(m.traceLog().skipped(), 0u);
  EXPECT_EQ(m.trace()[1].repeat, 86u);
}

}  // namespace
}  // namespace qor::emu
