// The state of the emulated machine when a boot begins: what earlier
// firmware left in CMOS, in the UARTs, in the chipset and in the super-I/O,
// and the costs and budget of the virtual clock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qor::emu {

struct UartConfig {
  bool present = true;    // absent: every port of the UART reads 0xFF, writes ignored
  std::uint8_t lcr = 0x00;  // state left by earlier firmware
  std::uint16_t divisor = 12;
  std::uint8_t fcr = 0x00;  // FIFO control last written (bit0 FIFO enable, bit5 64-byte)
  std::uint8_t mcr = 0x00;
  bool stuckLsr = false;  // LSR always reads 0x00 (transmitter never empties)
};

struct ChipsetConfig {
  std::uint32_t windowBase = 0xFD000000;  // BAR at register 0x10 of 00:1F.1 (what it reads back, low byte included)
  bool strict = false;                    // byte 0xFC of 00:00.0 reads 4 when true, 0 otherwise
  std::uint32_t windowReg2770 = 0x00000000;  // reset values of the window registers W+0xEF2770 / W+0xEF2774
  std::uint32_t windowReg2774 = 0x00000000;
};

struct SuperIoConfig {
  bool present = true;
  std::uint8_t ldn3Active = 0x00;  // activation register (0x30) of logical device 3 at reset
  std::uint8_t ldn2Active = 0x00;  // activation register (0x30) of logical device 2 at reset
};

struct MachineConfig {
  std::array<std::uint8_t, 128> cmos{};  // CMOS bytes by index
  UartConfig uart3F8, uart2F8;
  ChipsetConfig chipset;
  SuperIoConfig superio;
  std::uint64_t portCostNs = 1000;            // each port access costs this much virtual time (an LPC cycle)
  std::uint64_t mmioCostNs = 100;             // MMIO is cheaper
  std::uint64_t budgetNs = 10'000'000'000;    // simulated-time budget of a boot (10 s)
  std::size_t traceLimit = std::size_t{1} << 20;  // trace records kept; later ones are counted, not stored
  bool idleSkip = true;  // a spin-wait on a register is answered with the state of its next change at once
};

}  // namespace qor::emu
