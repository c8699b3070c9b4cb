// CMOS at 0x70/0x71: index masking, data reads and writes.
#include "Bus.h"

#include <gtest/gtest.h>

#include <array>

namespace qor::emu {
namespace {

using test::cmosRead;
using test::in8;
using test::out8;

// Fills the CMOS with a recognisable pattern and checks it through the index port 0x70 and the
// data port 0x71. A write to 0x70 selects a byte, and later accesses to 0x71 act on that byte
// until another index is written. The tests compare what the ports return with the configuration,
// the device state and the trace.
MachineConfig cmosConfig() {
  MachineConfig config;
  for (unsigned i = 0; i < config.cmos.size(); ++i) {
    config.cmos[i] = static_cast<std::uint8_t>(0xA0 ^ i);
  }
  config.cmos[0x6F] = 0x06;
  config.cmos[0x7A] = 0x80;
  config.cmos[0x7D] = 0x80;
  return config;
}

struct IndexCase {
  std::uint8_t written;     // value written to port 0x70
  std::uint8_t selected;    // index it selects
  bool nmiDisabled;
};

class CmosIndex : public ::testing::TestWithParam<IndexCase> {};

// Bit 7 of the written value goes to the NMI flag and the other seven bits select the byte: 0xFA
// selects 0x7A with NMI disabled.
TEST_P(CmosIndex, IndexIsMaskedTo7Bits) {
  const IndexCase& c = GetParam();
  const MachineConfig config = cmosConfig();
  Machine m(config);
  out8(m, 0x70, c.written);
  EXPECT_EQ(m.cmos().index(), c.selected);
  EXPECT_EQ(m.cmos().nmiDisabled(), c.nmiDisabled);
  EXPECT_EQ(in8(m, 0x70), c.selected) << "the index port reads the selected index back";
  EXPECT_EQ(in8(m, 0x71), config.cmos[c.selected]);
}

INSTANTIATE_TEST_SUITE_P(Indexes, CmosIndex,
                         ::testing::Values(IndexCase{0x00, 0x00, false}, IndexCase{0x6F, 0x6F, false},
                                           IndexCase{0x7F, 0x7F, false}, IndexCase{0x80, 0x00, true},
                                           IndexCase{0xFA, 0x7A, true}, IndexCase{0xEF, 0x6F, true},
                                           IndexCase{0xFF, 0x7F, true}));

TEST(Cmos, ReadsTheConfiguredBytesAsTheDriverDoes) {
  Machine m(cmosConfig());
  EXPECT_EQ(cmosRead(m, 0x6F), 0x06);
  // Braced initialisers run left to right, so each index write is followed by its own data read.
  const std::array<std::uint8_t, 4> level{cmosRead(m, 0x7A), cmosRead(m, 0x7B), cmosRead(m, 0x7C), cmosRead(m, 0x7D)};
  EXPECT_EQ(level, (std::array<std::uint8_t, 4>{0x80, 0xA0 ^ 0x7B, 0xA0 ^ 0x7C, 0x80}));
}

TEST(Cmos, DataWriteStoresAtTheMaskedIndexAndTheIndexStays) {
  Machine m(cmosConfig());
  // Writes 0x90, so the data must land at 0x10 with bit 7 ignored.
  out8(m, 0x70, 0x80 | 0x10);
  out8(m, 0x71, 0x5A);
  EXPECT_EQ(m.cmos().byte(0x10), 0x5A);
  EXPECT_EQ(in8(m, 0x71), 0x5A);
  EXPECT_EQ(in8(m, 0x71), 0x5A) << "the index does not advance";
  EXPECT_EQ(m.cmos().index(), 0x10);
  EXPECT_EQ(m.cmos().byte(0x11), 0xA0 ^ 0x11) << "neighbours untouched";
}

TEST(Cmos, AccessesAreTracedAsCmos) {
  Machine m(cmosConfig());
  cmosRead(m, 0x6F);
  // One cmosRead is two accesses: the index write, then the data read.
  ASSERT_EQ(m.trace().size(), 2u);
  EXPECT_EQ(m.trace()[0].op, TraceOp::Out);
  EXPECT_EQ(m.trace()[0].location, 0x70u);
  EXPECT_EQ(m.trace()[0].value, 0x6Fu);
  EXPECT_EQ(m.trace()[1].op, TraceOp::In);
  EXPECT_EQ(m.trace()[1].location, 0x71u);
  EXPECT_EQ(m.trace()[1].value, 0x06u);
  for (const auto& r : m.trace()) {
    EXPECT_EQ(r.device, "cmos");
  }
}

}  // namespace
}  // namespace qor::emu
