// Helpers for driving a Machine the way the driver does: byte, word and
// dword port accesses and 32-bit MMIO.
#pragma once

#include "Machine/Machine.h"

#include <cstdint>

namespace qor::emu::test {

inline std::uint8_t in8(Machine& m, std::uint16_t port) { return static_cast<std::uint8_t>(m.portRead(port, 1)); }
inline std::uint16_t in16(Machine& m, std::uint16_t port) { return static_cast<std::uint16_t>(m.portRead(port, 2)); }
inline std::uint32_t in32(Machine& m, std::uint16_t port) { return m.portRead(port, 4); }
inline void out8(Machine& m, std::uint16_t port, std::uint8_t value) { m.portWrite(port, 1, value); }
inline void out16(Machine& m, std::uint16_t port, std::uint16_t value) { m.portWrite(port, 2, value); }
inline void out32(Machine& m, std::uint16_t port, std::uint32_t value) { m.portWrite(port, 4, value); }

// A CMOS byte as the driver reads it.
inline std::uint8_t cmosRead(Machine& m, std::uint8_t index) {
  out8(m, 0x70, index);
  return in8(m, 0x71);
}

// A PCI configuration dword through mechanism 1.
inline std::uint32_t pciRead32(Machine& m, std::uint32_t address) {
  out32(m, 0xCF8, address);
  return in32(m, 0xCFC);
}

// A super-I/O register of a logical device.
inline std::uint8_t superIoRead(Machine& m, std::uint8_t device, std::uint8_t index) {
  out8(m, 0x4E, 0x07);
  out8(m, 0x4F, device);
  out8(m, 0x4E, index);
  return in8(m, 0x4F);
}

inline void superIoWrite(Machine& m, std::uint8_t index, std::uint8_t value) {
  out8(m, 0x4E, index);
  out8(m, 0x4F, value);
}

}  // namespace qor::emu::test
