// A trace record read the way a firmware engineer reads a port transcript:
// the device and register by name and the value's bits, for example
//   cmos index 0x7A
//   uart 0x3F8 LSR 0x60 THRE|TEMT
//   pci 00:1F.0 reg 0x10 0xFD000000
//   superio LDN 3 reg 0x30 0x01
// Decoding needs only the record: the register name and what the device's
// index or address register selected are kept in it when the access is made.
#pragma once

#include "Machine/Trace.h"

#include <string>

namespace qor::emu {

struct DecodedAccess {
  std::string device;  // "cmos", "uart", "pci", "superio", "chipset", "none"
  std::string unit;    // which one: "0x3F8" for a UART, "00:1F.0" for a PCI function, "LDN 3"; empty when one only
  std::string reg;     // "index", "LSR", "reg 0x10", "W+0xEF2770", ...
  std::string bits;    // the value's named bits, "THRE|TEMT", "DLAB|8N1", 'A' for a THR byte; empty when none
  std::string text;    // the whole line: device, unit, register, value and bits
};

DecodedAccess describe(const TraceRecord& record);

}  // namespace qor::emu
