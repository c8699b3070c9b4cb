// A trace record read the way a firmware engineer reads a port transcript:
// the device and register by name and the value's bits, for example
//   cmos index 0x7A
//   uart 0x3F8 LSR 0x60 THRE|TEMT
//   pci 00:1F.0 reg 0x10 0xFD000000
//   superio LDN 3 reg 0x30 0x01
// Decoding needs only the record: the register name and what the device's
// index or address register selected are kept in it when the access is made.
// Each device class decodes its own records (its static decode()); this
// dispatches a record to the device its trace name names.
#pragma once

#include "Machine/Trace.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qor::emu {

struct DecodedAccess {
  std::string device;  // "cmos", "uart", "pci", "superio", "chipset", "none"
  std::string unit;    // which one: "0x3F8" for a UART, "00:1F.0" for a PCI function, "LDN 3"; empty when one only
  std::string reg;     // "index", "LSR", "reg 0x10", "W+0xEF2770", ...
  std::string bits;    // the value's named bits, "THRE|TEMT", "DLAB|8N1", 'A' for a THR byte; empty when none
  std::string text;    // the whole line: device, unit, register, value and bits
};

DecodedAccess describe(const TraceRecord& record);

// What the devices' decoders share.
namespace decode {

// One named bit (or field value) of a register.
struct BitName {
  std::uint8_t mask;
  std::string_view name;
};

// The names of the bits set in `value`, joined by '|'; empty when none.
std::string bitNames(std::uint8_t value, std::span<const BitName> names);
// Appends `part` to `out`, '|' between them; nothing for an empty part.
void join(std::string& out, std::string_view part);
// The record's value in hex, as wide as the access: "0x60", "0x80000010".
std::string hexValue(const TraceRecord& record);

}  // namespace decode

}  // namespace qor::emu
