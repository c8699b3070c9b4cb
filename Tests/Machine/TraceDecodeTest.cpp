// Trace records decoded the way a firmware engineer reads a transcript:
// each access made on a machine, then its record described on its own.
#include "Bus.h"

#include "Machine/Decode.h"

#include <gtest/gtest.h>

#include <Register/Uart16550.h>

#include <functional>
#include <string>

namespace qor::emu {
namespace {

using test::in32;
using test::in8;
using test::out32;
using test::out8;

// One access to decode and the DecodedAccess expected for it. The text is the whole transcript
// line; device, unit, reg and bits are its parts, and a part the access does not have is expected
// as an empty string.
struct DecodeCase {
  const char* name;
  // Brings the machine into the state the decoded access depends on, such as an index already
  // written, DLAB set or a PCI function selected.
  std::function<void(Machine&)> setUp;   // accesses before the one decoded
  std::function<void(Machine&)> access;  // makes the last record
  std::string text;
  std::string device;
  // Which one of several: a UART base, a PCI function or a logical device. Empty for the CMOS, the
  // chipset window and the super-I/O's chip-level registers.
  std::string unit;
  std::string reg;
  std::string bits;
};

// Makes GoogleTest print the case by name in a failure message instead of dumping the bytes of the
// structure.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

const auto kNothing = [](Machine&) {};

// Expected texts can be worked out from the values. PCI address 0x8000F810 has the enable bit 31,
// then 0xF8 holds device 0x1F and function 0, and 0x10 is the register. LCR 0x1E has low bits 10
// for 7 data bits, bit 2 for two stop bits, and bits 3 and 4 for even parity, hence 7E2. CMOS
// index 0xFA is 0x7A with the NMI bit 0x80. The chipset address 0xFDEF2774 less the window base
// 0xFD000000 gives W+0xEF2774.
const DecodeCase kCases[] = {
    {"cmos_index", kNothing, [](Machine& m) { out8(m, 0x70, 0x7A); }, "cmos index 0x7A", "cmos", "", "index", ""},
    {"cmos_index_nmi_off", kNothing, [](Machine& m) { out8(m, 0x70, 0xFA); }, "cmos index 0x7A NMI-off", "cmos", "",
     "index", "NMI-off"},
    {"cmos_data", [](Machine& m) { out8(m, 0x70, 0x6F); }, [](Machine& m) { in8(m, 0x71); }, "cmos reg 0x6F 0x00",
     "cmos", "", "reg 0x6F", ""},
    {"uart_lsr", kNothing, [](Machine& m) { in8(m, 0x3FD); }, "uart 0x3F8 LSR 0x60 THRE|TEMT", "uart", "0x3F8", "LSR",
     "THRE|TEMT"},
    {"uart_lsr_busy", [](Machine& m) { out8(m, 0x2F8, 'x'); }, [](Machine& m) { in8(m, 0x2FD); },
     "uart 0x2F8 LSR 0x20 THRE", "uart", "0x2F8", "LSR", "THRE"},
    {"uart_thr", kNothing, [](Machine& m) { out8(m, 0x3F8, 'A'); }, "uart 0x3F8 THR 0x41 'A'", "uart", "0x3F8", "THR",
     "'A'"},
    {"uart_thr_newline", kNothing, [](Machine& m) { out8(m, 0x3F8, '\n'); }, "uart 0x3F8 THR 0x0A '\\n'", "uart",
     "0x3F8", "THR", "'\\n'"},
    {"uart_dll_under_dlab", [](Machine& m) { out8(m, 0x3FB, B_UART_LCR_DLAB | 0x03); },
     [](Machine& m) { out8(m, 0x3F8, 1); }, "uart 0x3F8 DLL 0x01", "uart", "0x3F8", "DLL", ""},
    {"uart_lcr", kNothing, [](Machine& m) { out8(m, 0x3FB, 0x83); }, "uart 0x3F8 LCR 0x83 DLAB|8N1", "uart", "0x3F8",
     "LCR", "DLAB|8N1"},
    {"uart_lcr_7e2", kNothing, [](Machine& m) { out8(m, 0x2FB, 0x1E); }, "uart 0x2F8 LCR 0x1E 7E2", "uart", "0x2F8",
     "LCR", "7E2"},
    {"uart_fcr", kNothing, [](Machine& m) { out8(m, 0x3FA, 0x07); }, "uart 0x3F8 FCR 0x07 FIFOE|RXRST|TXRST", "uart",
     "0x3F8", "FCR", "FIFOE|RXRST|TXRST"},
    {"uart_iir_fifos", [](Machine& m) { out8(m, 0x3FA, 0x01); }, [](Machine& m) { in8(m, 0x3FA); },
     "uart 0x3F8 IIR 0xC1 FIFOS|NOINT", "uart", "0x3F8", "IIR", "FIFOS|NOINT"},
    {"uart_msr", kNothing, [](Machine& m) { in8(m, 0x3FE); }, "uart 0x3F8 MSR 0xB0 CTS|DSR|DCD", "uart", "0x3F8", "MSR",
     "CTS|DSR|DCD"},
    {"uart_mcr_zero", kNothing, [](Machine& m) { out8(m, 0x3FC, 0); }, "uart 0x3F8 MCR 0x00", "uart", "0x3F8", "MCR",
     ""},
    {"pci_address", kNothing, [](Machine& m) { out32(m, 0xCF8, 0x8000F810); }, "pci address 00:1F.0 reg 0x10",
     "pci", "00:1F.0", "CONFIG_ADDRESS", "EN"},
    {"pci_address_disabled", kNothing, [](Machine& m) { out32(m, 0xCF8, 0x0000F910); },
     "pci address 00:1F.1 reg 0x10 disabled", "pci", "00:1F.1", "CONFIG_ADDRESS", ""},
    {"pci_data", [](Machine& m) { out32(m, 0xCF8, 0x8000F910); }, [](Machine& m) { in32(m, 0xCFC); },
     "pci 00:1F.1 reg 0x10 0xFD000000", "pci", "00:1F.1", "reg 0x10", ""},
    {"pci_data_byte", [](Machine& m) { out32(m, 0xCF8, 0x800000FC); }, [](Machine& m) { in8(m, 0xCFC); },
     "pci 00:00.0 reg 0xFC 0x00", "pci", "00:00.0", "reg 0xFC", ""},
    {"pci_data_unselected", kNothing, [](Machine& m) { in32(m, 0xCFC); },
     "pci data 0xFFFFFFFF (no function selected)", "pci", "", "CONFIG_DATA", ""},
    {"superio_index", kNothing, [](Machine& m) { out8(m, 0x4E, 0x30); }, "superio index 0x30", "superio", "", "index",
     ""},
    {"superio_ldn_select", [](Machine& m) { out8(m, 0x4E, 0x07); }, [](Machine& m) { out8(m, 0x4F, 3); },
     "superio LDN select 3", "superio", "", "LDN select", ""},
    {"superio_device_register",
     [](Machine& m) {
       // Three writes are needed: index 0x07, device 3 as its data, then index 0x30. The decoded
       // data write that follows carries only the value 1, and its device and register come from
       // this earlier state.
       out8(m, 0x4E, 0x07);
       out8(m, 0x4F, 3);
       out8(m, 0x4E, 0x30);
     },
     [](Machine& m) { out8(m, 0x4F, 1); }, "superio LDN 3 reg 0x30 0x01", "superio", "LDN 3", "reg 0x30", ""},
    {"superio_chip_id", [](Machine& m) { out8(m, 0x4E, 0x20); }, [](Machine& m) { in8(m, 0x4F); },
     "superio reg 0x20 0xC8", "superio", "", "reg 0x20", ""},
    {"chipset", kNothing, [](Machine& m) { m.mmioRead32(0xFDEF2774); }, "chipset W+0xEF2774 0x00000000", "chipset", "",
     "W+0xEF2774", ""},
    {"no_device", kNothing, [](Machine& m) { in8(m, 0x80); }, "port 0x80 no device 0xFF", "none", "", "", ""},
    {"unmapped", kNothing, [](Machine& m) { m.mmioRead32(0x1000); }, "mmio 0x1000 unmapped 0xFFFFFFFF", "none", "", "",
     ""},
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, RecordReadsAsTheEngineerWould) {
  const DecodeCase& c = GetParam();
  // A fresh machine with default settings for each case, so no index, DLAB or PCI address carries
  // over from another one; the expected 0xFD000000 and 0xC8 are defaults.
  Machine m(MachineConfig{});
  c.setUp(m);
  c.access(m);
  // Only the last record is described, and describe gets no machine: whatever the text says about
  // selection or DLAB must come from the record itself. An access function that made a second
  // access would have that one decoded instead.
  const DecodedAccess d = describe(m.trace().back());
  EXPECT_EQ(d.text, c.text);
  EXPECT_EQ(d.device, c.device);
  EXPECT_EQ(d.unit, c.unit);
  EXPECT_EQ(d.reg, c.reg);
  EXPECT_EQ(d.bits, c.bits);
}

// The case name becomes part of the test name, so it has to be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Accesses, DecodeTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qor::emu
