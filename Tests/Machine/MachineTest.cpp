// The machine as a whole: the port map, wide accesses, the virtual clock,
// trace folding and its bound, hang detection, faults, the interrupt flag
// and breakpoints (the serial platform hook on the machine is in
// SerialPlatformHookTest.cpp).
#include "Bus.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace qor::emu {
namespace {

using test::in16;
using test::in32;
using test::in8;
using test::out16;
using test::out32;
using test::out8;

// Op, location, width, value, repeat of every record.
using Row = std::tuple<TraceOp, std::uint64_t, unsigned, std::uint32_t, std::uint64_t>;

// Drives whole machines through port, MMIO and CPU-flag calls and checks the effects that cut
// across devices. Each bus access is routed by address, charged to the virtual clock and entered
// in the trace, where equal consecutive reads share a record. When the clock passes the configured
// budget the machine reports a hang and fixes a reason text, but goes on answering. The rows
// helper flattens the trace into tuples so that a whole sequence can be compared at once.
std::vector<Row> rows(const Machine& m) {
  std::vector<Row> result;
  for (const auto& r : m.trace()) {
    result.emplace_back(r.op, r.location, r.width, r.value, r.repeat);
  }
  return result;
}

TEST(Machine, UnclaimedPortsReadAllOnesAtEveryWidth) {
  Machine m(MachineConfig{});
  // The word read at 0xFFFF reaches beyond the last port number and must still give all ones.
  for (const std::uint16_t port : {0x80, 0x3E8, 0x2E8, 0x60, 0x4C, 0x50, 0xCF0, 0xFFFF}) {
    EXPECT_EQ(in8(m, port), 0xFFu) << std::hex << port;
    EXPECT_EQ(in16(m, port), 0xFFFFu) << std::hex << port;
  }
  EXPECT_EQ(in32(m, 0x80), 0xFFFFFFFFu);
  out8(m, 0x80, 0x12);
  EXPECT_EQ(m.trace().back().device, "none");
  EXPECT_TRUE(m.faults().empty()) << "probing absent ports is no fault";
}

TEST(Machine, WideAccessToByteDevicesIsSplitAcrossConsecutivePorts) {
  MachineConfig config;
  config.cmos[0x6F] = 0x06;
  Machine m(config);
  // The low byte goes to the lower port first. That order matters: the index has to be 0x6F before
  // 0x55 reaches the data port.
  out16(m, 0x70, 0x556F);  // index 0x6F at 0x70, data 0x55 at 0x71
  EXPECT_EQ(m.cmos().byte(0x6F), 0x55);
  EXPECT_EQ(in16(m, 0x70), 0x556F);
  // Byte by byte from the low end: MCR, LSR 0x60, MSR 0xB0 and SCR 0x00.
  EXPECT_EQ(in32(m, 0x3FC), 0x00B06000u | config.uart(0x3F8).mcr) << "MCR, LSR, MSR, SCR of UART 0x3F8";
  EXPECT_EQ(in16(m, 0x4D), 0x00FF) << "0x4D decodes nothing, 0x4E is the super-I/O index";
  ASSERT_EQ(m.trace().size(), 4u) << "one record per CPU access";
  EXPECT_EQ(m.trace()[2].width, 4);
  EXPECT_EQ(m.trace()[2].device, "uart0x3F8");
  EXPECT_EQ(m.trace()[3].device, "none") << "the device of the first port";
  EXPECT_EQ(m.nowNs(), 4 * config.portCostNs) << "one port cost per CPU access";
}

// Only widths 1, 2 and 4 are valid here. A 3-byte read answers all ones, an 8-byte write is
// dropped, and each adds one fault.
TEST(Machine, BadWidthIsAFault) {
  Machine m(MachineConfig{});
  EXPECT_EQ(m.portRead(0x70, 3), 0xFFFFFFFFu);
  m.portWrite(0x70, 8, 0x12);
  EXPECT_EQ(m.cmos().index(), 0) << "not performed";
  ASSERT_EQ(m.faults().size(), 2u);
  EXPECT_NE(m.faults()[0].find("3-byte read of port 0x70"), std::string::npos) << m.faults()[0];
}

// With 250 ns a port access and 40 ns an MMIO access, the starts are 0, 250, 500, 540 and 580, and
// the last port write ends at 830. The cli and the breakpoint leave neither time nor a record in
// the trace.
TEST(Machine, ClockChargesEachAccessItsCostAndTracesItsStartTime) {
  MachineConfig config;
  config.portCostNs = 250;
  config.mmioCostNs = 40;
  Machine m(config);
  out8(m, 0x70, 0x10);
  in8(m, 0x71);
  m.mmioRead32(0xFDEF2770);
  m.mmioWrite32(0xFDEF2774, 1);
  m.setInterruptFlag(false);
  m.breakpoint();
  out8(m, 0x80, 0);
  std::vector<std::uint64_t> times;
  for (const auto& r : m.trace()) {
    times.push_back(r.tNs);
  }
  EXPECT_EQ(times, (std::vector<std::uint64_t>{0, 250, 500, 540, 580}));
  EXPECT_EQ(m.nowNs(), 830u) << "cli and int3 cost nothing";
}

TEST(Machine, IdenticalConsecutiveReadsFoldIntoOneRecord) {
  MachineConfig config;
  config.idleSkip = false;  // every poll made
  config.uart(0x3F8).lcr = 0x03;
  config.uart(0x3F8).divisor = 1;
  config.uart(0x3F8).fcr = 0x01;
  Machine m(config);
  out8(m, 0x3F8, 'A');   // LSR now 0x20 until the frame ends at 86806 ns
  // Reads start every 1000 ns from 1000 on. Those up to 86000 see 0x20, which makes 86 of them,
  // and the one at 87000 is the first after the frame end and sees 0x60.
  while ((in8(m, 0x3FD) & 0x40) == 0) {
  }
  in8(m, 0x3FD);  // 0x60 again: folds into the previous read
  out8(m, 0x3FF, 1);
  out8(m, 0x3FF, 1);  // writes never fold
  in8(m, 0x3FF);
  in8(m, 0x3FE);
  in8(m, 0x3FE);
  EXPECT_EQ(rows(m), (std::vector<Row>{
                         {TraceOp::Out, 0x3F8, 1, 'A', 1},
                         {TraceOp::In, 0x3FD, 1, 0x20, 86},  // reads at 1 us .. 86 us
                         {TraceOp::In, 0x3FD, 1, 0x60, 2},
                         {TraceOp::Out, 0x3FF, 1, 1, 1},
                         {TraceOp::Out, 0x3FF, 1, 1, 1},
                         {TraceOp::In, 0x3FF, 1, 1, 1},
                         {TraceOp::In, 0x3FE, 1, 0xB0, 2},
                     }));
  EXPECT_EQ(m.trace()[1].tNs, 1000u) << "a folded record keeps the time of its first read";
  EXPECT_EQ(m.trace()[2].tNs, 87000u);
  // accesses() counts every read inside a folded record, so it gives 94 although only seven
  // records are stored.
  EXPECT_EQ(m.traceLog().accesses(), 1u + 86u + 2u + 2u + 1u + 2u);
}

// A read folds only if operation, address, width and value all match the previous record. The byte
// and word reads of port 0x80 therefore stay apart, and the two equal MMIO writes keep a record
// each.
TEST(Machine, FoldingTellsWidthsAndMmioApart) {
  Machine m(MachineConfig{});
  in8(m, 0x80);
  in16(m, 0x80);
  in16(m, 0x80);
  m.mmioRead32(0xFDEF2770);
  m.mmioRead32(0xFDEF2770);
  m.mmioWrite32(0xFDEF2770, 0);
  m.mmioWrite32(0xFDEF2770, 0);
  EXPECT_EQ(rows(m), (std::vector<Row>{
                         {TraceOp::In, 0x80, 1, 0xFF, 1},
                         {TraceOp::In, 0x80, 2, 0xFFFF, 2},
                         {TraceOp::MmioRead, 0xFDEF2770, 4, 0, 2},
                         {TraceOp::MmioWrite, 0xFDEF2770, 4, 0, 1},
                         {TraceOp::MmioWrite, 0xFDEF2770, 4, 0, 1},
                     }));
}

// With room for three records, the fourth read still fits because it folds into the last one. The
// final write and the two reads after it are dropped, giving 3 dropped out of 7 accesses.
TEST(Machine, TraceIsBoundedAndCountsWhatItDrops) {
  MachineConfig config;
  config.traceLimit = 3;
  Machine m(config);
  out8(m, 0x70, 1);
  out8(m, 0x70, 2);
  in8(m, 0x71);
  in8(m, 0x71);  // folds into the last stored record
  out8(m, 0x70, 3);
  // CMOS byte 3 is 0 like byte 2, so this read looks just like the stored tail. Folding it there
  // would hide the index write that came between them.
  in8(m, 0x71);
  in8(m, 0x71);  // the record before it was dropped: no folding into the stored tail
  EXPECT_EQ(rows(m), (std::vector<Row>{
                         {TraceOp::Out, 0x70, 1, 1, 1},
                         {TraceOp::Out, 0x70, 1, 2, 1},
                         {TraceOp::In, 0x71, 1, 0, 2},
                     }));
  EXPECT_EQ(m.traceLog().dropped(), 3u);
  EXPECT_EQ(m.traceLog().accesses(), 7u);
}

TEST(Machine, LongPollStaysOneRecord) {
  MachineConfig config;
  config.idleSkip = false;  // every poll made
  config.uart(0x3F8).stuckLsr = true;
  config.budgetNs = 2'000'000'000;
  Machine m(config);
  while (!m.hung()) {
    in8(m, 0x3FD);
  }
  ASSERT_EQ(m.trace().size(), 1u);
  // Read n ends at n * 1000 ns, and the hang needs a time beyond 2,000,000,000 ns, so the loop
  // stops after read 2,000,001.
  EXPECT_EQ(m.trace()[0].repeat, 2'000'001u);
}

// One register to poll until the budget runs out, with the full hang text expected for it. The lcr
// value matters for offset 0 of a UART: 0x83 has bit 7 set, which puts DLL there instead of the
// data register.
struct HangCase {
  const char* name;
  std::uint16_t port;  // polled port; 0: poll the chipset register instead
  std::uint8_t lcr;
  std::string reason;
};

class MachineHang : public ::testing::TestWithParam<HangCase> {};

TEST_P(MachineHang, PollPastTheBudgetNamesTheRegister) {
  const HangCase& c = GetParam();
  MachineConfig config;
  config.budgetNs = 1'000'000;
  // Both UARTs get a stuck LSR, so that polling it can't end by itself.
  config.uart(0x3F8).stuckLsr = true;
  config.uart(0x2F8).stuckLsr = true;
  config.uart(0x3F8).lcr = c.lcr;
  config.uart(0x2F8).lcr = c.lcr;
  Machine m(config);
  out8(m, 0x70, 0x20);
  unsigned accesses = 1;
  while (!m.hung()) {
    // The reason must stay empty until the hang is reported, so it is checked before each access.
    ASSERT_TRUE(m.hangReason().empty());
    if (c.port != 0) {
      in8(m, c.port);
    } else {
      m.mmioRead32(0xFDEF2770);
    }
    ++accesses;
  }
  EXPECT_EQ(m.hangReason(), c.reason);
  EXPECT_GT(m.nowNs(), config.budgetNs);
  const std::uint64_t cost = c.port != 0 ? config.portCostNs : config.mmioCostNs;
  // Taking off the cost of the last access gives its start time, which must still lie within the
  // budget.
  EXPECT_LE(m.nowNs() - cost, config.budgetNs) << "hung as soon as the time passed the budget";
  EXPECT_GT(accesses, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Polls, MachineHang,
    ::testing::Values(
        HangCase{"lsr3F8", 0x3FD, 0x03, "polled LSR of UART 0x3F8 (port 0x3FD) past the 1 ms budget"},
        HangCase{"lsr2F8", 0x2FD, 0x03, "polled LSR of UART 0x2F8 (port 0x2FD) past the 1 ms budget"},
        HangCase{"dll", 0x3F8, 0x83, "polled DLL of UART 0x3F8 (port 0x3F8) past the 1 ms budget"},
        HangCase{"iir", 0x2FA, 0x03, "polled IIR of UART 0x2F8 (port 0x2FA) past the 1 ms budget"},
        HangCase{"cmos", 0x71, 0x03, "polled data register of CMOS (port 0x71) past the 1 ms budget"},
        HangCase{"superio", 0x4F, 0x03, "polled data register of the super-I/O (port 0x4F) past the 1 ms budget"},
        HangCase{"absent", 0x80, 0x03, "polled port 0x80 (no device) past the 1 ms budget"},
        HangCase{"chipset", 0, 0x03,
                 "polled register W+0xEF2770 of the chipset window (address 0xFDEF2770) past the 1 ms budget"}),
    [](const auto& info) { return std::string(info.param.name); });

// Five writes of 1000 ns end exactly at 5000, which is not yet a hang; the sixth access ends at
// 6000 and is. The read that crosses the limit still returns its real value.
TEST(Machine, HangIsExactlyPastTheBudgetAndTheMachineKeepsAnswering) {
  MachineConfig config;
  config.budgetNs = 5000;
  config.cmos[0x6F] = 0x42;
  Machine m(config);
  for (int i = 0; i < 5; ++i) {
    out8(m, 0x70, 0x6F);
  }
  EXPECT_EQ(m.nowNs(), 5000u);
  EXPECT_FALSE(m.hung()) << "at the budget, not past it";
  EXPECT_EQ(in8(m, 0x71), 0x42);
  EXPECT_TRUE(m.hung());
  const std::string reason = m.hangReason();
  EXPECT_EQ(reason, "polled data register of CMOS (port 0x71) past the 5 us budget");
  EXPECT_EQ(in8(m, 0x71), 0x42) << "still answers";
  // Port 0x3FF is the UART scratch register, so reading 7 back shows that writes also still take
  // effect after the hang.
  out8(m, 0x3FF, 7);
  EXPECT_EQ(in8(m, 0x3FF), 7);
  EXPECT_EQ(m.hangReason(), reason) << "the reason is fixed when the budget runs out";
}

// The read ends at 1000 and the writes at 2000, 3000 and 4000, so the third write causes the hang.
// As the last access is a write, the text differs from the polling form and also names the last
// register read.
TEST(Machine, HangWhileWritingNamesTheWriteAndTheLastRead) {
  MachineConfig config;
  config.budgetNs = 3000;
  Machine m(config);
  in8(m, 0x3FD);
  while (!m.hung()) {
    out8(m, 0x3F8, 'x');
  }
  EXPECT_EQ(m.hangReason(),
            "ran past the 3 us budget; last access a write to THR of UART 0x3F8 (port 0x3F8); last register read: "
            "LSR of UART 0x3F8 (port 0x3FD)");
}

TEST(Machine, FaultListIsBounded) {
  Machine m(MachineConfig{});
  const std::size_t n = Machine::kFaultLimit + 10;
  // Each read goes to a different unmapped address and adds one fault, ten more than the list can
  // hold.
  for (std::size_t i = 0; i < n; ++i) {
    m.mmioRead32(0x1000 + 4 * i);
  }
  const auto faults = m.faults();
  // The extra entry is the summary line, which stands in for the ten faults that were not stored.
  // faultCount() still gives the full number.
  ASSERT_EQ(faults.size(), Machine::kFaultLimit + 1);
  EXPECT_EQ(faults.back(), "... and 10 more faults");
  EXPECT_EQ(m.faultCount(), n);
}

// The counters count calls, not changes of the flag: the second cli finds interrupts already off
// and is counted all the same.
TEST(Machine, InterruptFlagStartsSetAndCountsCliSti) {
  Machine m(MachineConfig{});
  EXPECT_TRUE(m.interruptFlag());
  m.setInterruptFlag(false);
  EXPECT_FALSE(m.interruptFlag());
  m.setInterruptFlag(false);
  m.setInterruptFlag(true);
  EXPECT_TRUE(m.interruptFlag());
  EXPECT_EQ(m.cpu().cliCount(), 2u);
  EXPECT_EQ(m.cpu().stiCount(), 1u);
  EXPECT_TRUE(m.trace().empty()) << "cli/sti are no bus accesses";
}

TEST(Machine, BreakpointsAreCountedWithTheirTime) {
  Machine m(MachineConfig{});
  m.breakpoint();
  out8(m, 0x80, 0);
  out8(m, 0x80, 0);
  m.breakpoint();
  EXPECT_EQ(m.breakpoints(), 2u);
  // The second breakpoint comes after two port writes of 1000 ns each.
  EXPECT_EQ(m.cpu().breakpointTimes(), (std::vector<std::uint64_t>{0, 2000}));
}

// A transmitter catches up only when its UART is accessed or settle() is called. By then the clock
// stands at 102000 ns: 'a' ended at 86806 and 'b' started there, so line() holds 'b' while its
// frame is still being sent.
TEST(Machine, SettleRunsTheTransmittersToTheCurrentTime) {
  MachineConfig config;
  config.uart(0x3F8).lcr = 0x03;
  config.uart(0x3F8).divisor = 1;
  config.uart(0x3F8).fcr = 0x01;
  Machine m(config);
  out8(m, 0x3F8, 'a');
  out8(m, 0x3F8, 'b');
  for (int i = 0; i < 100; ++i) {
    out8(m, 0x80, 0);  // time passes on another device
  }
  EXPECT_EQ(m.uart(0x3F8).line().size(), 1u) << "the UART was not accessed since 'b'";
  m.settle();
  EXPECT_EQ(m.uart(0x3F8).line().size(), 2u);
  EXPECT_EQ(m.uart(0x3F8).lsr(), 0x20) << "'b' is on the line until 173612 ns";
}

}  // namespace
}  // namespace qor::emu
