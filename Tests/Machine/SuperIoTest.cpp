// Super-I/O configuration at 0x4E/0x4F: device selection and the UART
// logical devices' registers.
#include "Bus.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
#include <vector>

namespace qor::emu {
namespace {

using test::in8;
using test::out8;
using test::superIoRead;
using test::superIoWrite;

// Sets only the reset activation bytes of devices 3 and 2; every other setting, the chip's
// presence included, keeps its MachineConfig default.
MachineConfig superIoConfig(std::uint8_t ldn3, std::uint8_t ldn2) {
  MachineConfig config;
  config.superio.ldn3Active = ldn3;
  config.superio.ldn2Active = ldn2;
  return config;
}

TEST(SuperIo, ResetState) {
  Machine m(superIoConfig(0x81, 0x01));
  const SuperIo& s = m.superio();
  EXPECT_EQ(s.selectedDevice(), 0);
  EXPECT_EQ(s.logicalDevice(3).active, 0x81);
  EXPECT_EQ(s.logicalDevice(2).active, 0x01);
  for (std::uint8_t ldn : {2, 3}) {
    EXPECT_EQ(s.logicalDevice(ldn).base(), 0);
    EXPECT_EQ(s.logicalDevice(ldn).irq, 0);
  }
  // Device 0 is the selection at reset, yet it has no register set: the accessor answers for 2 and
  // 3 and throws for the neighbours on either side, so a selected number must not be passed to it
  // unchecked.
  EXPECT_THROW((void)s.logicalDevice(0), std::out_of_range);
  EXPECT_THROW((void)s.logicalDevice(4), std::out_of_range);
}

struct ActivationCase {
  std::uint8_t ldn3;
  std::uint8_t ldn2;
};

class SuperIoActivation : public ::testing::TestWithParam<ActivationCase> {};

TEST_P(SuperIoActivation, ActivationReadsWholeByteOfTheSelectedDevice) {
  const ActivationCase& c = GetParam();
  Machine m(superIoConfig(c.ldn3, c.ldn2));
  EXPECT_EQ(superIoRead(m, 3, 0x30), c.ldn3);
  EXPECT_EQ(superIoRead(m, 2, 0x30), c.ldn2);
  // Each superIoRead selects its device first and leaves it selected, so the selection is that of
  // the later read.
  EXPECT_EQ(m.superio().selectedDevice(), 2);
  out8(m, 0x4E, 0x07);
  EXPECT_EQ(in8(m, 0x4F), 2) << "register 0x07 reads the selection back";
}

INSTANTIATE_TEST_SUITE_P(Activations, SuperIoActivation,
                         ::testing::Values(ActivationCase{0x00, 0x00}, ActivationCase{0x01, 0x00},
                                           ActivationCase{0x00, 0x01}, ActivationCase{0x81, 0x00},
                                           ActivationCase{0xFF, 0xFF}));

TEST(SuperIo, UartSetUpTableProgramsBothDevices) {
  Machine m(superIoConfig(0x00, 0x00));
  // Order matters: 0x07 picks the device that the following four entries program. The base is
  // split over two registers, high byte first, so 0x03 and 0xF8 give 0x3F8.
  const std::vector<std::pair<std::uint8_t, std::uint8_t>> table{
      {0x07, 0x03}, {0x60, 0x03}, {0x61, 0xF8}, {0x70, 0x04}, {0x30, 0x01},
      {0x07, 0x02}, {0x60, 0x02}, {0x61, 0xF8}, {0x70, 0x03}, {0x30, 0x01}};
  for (const auto& [index, value] : table) {
    superIoWrite(m, index, value);
  }
  const SuperIo& s = m.superio();
  EXPECT_EQ(s.selectedDevice(), 2);
  EXPECT_EQ(s.logicalDevice(3).base(), 0x3F8);
  EXPECT_EQ(s.logicalDevice(3).irq, 4);
  EXPECT_EQ(s.logicalDevice(3).active, 1);
  EXPECT_EQ(s.logicalDevice(2).base(), 0x2F8);
  EXPECT_EQ(s.logicalDevice(2).irq, 3);
  EXPECT_EQ(s.logicalDevice(2).active, 1);
  EXPECT_EQ(superIoRead(m, 3, 0x60), 0x03);
  EXPECT_EQ(superIoRead(m, 3, 0x61), 0xF8);
  EXPECT_EQ(superIoRead(m, 3, 0x70), 0x04);
  // Ten table entries are ten writes to the data port; each of the three reads above adds one
  // more, because it selects device 3 before reading.
  EXPECT_EQ(s.dataWrites(), 10u + 3u);
  for (const auto& r : m.trace()) {
    EXPECT_EQ(r.device, "superio");
  }
}

TEST(SuperIo, OtherSelectionsAndRegisters) {
  Machine m(superIoConfig(0x01, 0x01));
  out8(m, 0x4E, 0x30);
  EXPECT_EQ(in8(m, 0x4F), 0xFF) << "device 0 selected at reset: no such device here";
  // Must be dropped: with device 0 selected the write has no register to land in, and device 3
  // still shows its configured 0x01 at the end of the test.
  out8(m, 0x4F, 0x01);
  EXPECT_EQ(in8(m, 0x4E), 0x30) << "index reads back";
  EXPECT_EQ(superIoRead(m, 5, 0x30), 0xFF);
  // Device 5 is still selected here, so the identifier registers answer whatever the selection is.
  out8(m, 0x4E, 0x20);
  EXPECT_EQ(in8(m, 0x4F), 0xC8) << "chip identifier";
  out8(m, 0x4E, 0x21);
  EXPECT_EQ(in8(m, 0x4F), 0x01);
  out8(m, 0x4F, 0x55);
  EXPECT_EQ(in8(m, 0x4F), 0x01) << "read-only";
  EXPECT_EQ(superIoRead(m, 3, 0xF0), 0x00) << "unmodelled register of a UART device";
  out8(m, 0x4F, 0x42);
  EXPECT_EQ(in8(m, 0x4F), 0x00);
  EXPECT_EQ(m.superio().logicalDevice(3).active, 0x01);
}

TEST(SuperIo, AbsentChipReadsAllOnes) {
  MachineConfig config = superIoConfig(0x01, 0x01);
  config.superio.present = false;
  Machine m(config);
  EXPECT_EQ(superIoRead(m, 3, 0x30), 0xFF);
  superIoWrite(m, 0x07, 0x02);
  EXPECT_EQ(in8(m, 0x4E), 0xFF);
  EXPECT_EQ(m.superio().selectedDevice(), 0);
  // The last record is the index port read two lines up; with the chip absent no device claims the
  // port.
  EXPECT_EQ(m.trace().back().device, "none");
}

}  // namespace
}  // namespace qor::emu
