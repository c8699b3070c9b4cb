// The state of the emulated machine when a boot begins: what earlier
// firmware left in CMOS, in the UARTs, in the chipset and in the super-I/O,
// and the costs and budget of the virtual clock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qor::emu {

// The platform's serial ports: the console (COM1) and the second port (COM2).
inline constexpr std::uint16_t kCom1Base = 0x3F8;
inline constexpr std::uint16_t kCom2Base = 0x2F8;

struct UartConfig {
  std::uint16_t base = kCom1Base;  // its registers are at base + 0 to base + 7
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
  // The UARTs, in the order of the address map and of the snapshot.
  std::vector<UartConfig> uarts{UartConfig{.base = kCom1Base}, UartConfig{.base = kCom2Base}};
  ChipsetConfig chipset;
  SuperIoConfig superio;
  std::uint64_t portCostNs = 1000;            // each port access costs this much virtual time (an LPC cycle)
  std::uint64_t mmioCostNs = 100;             // MMIO is cheaper
  std::uint64_t budgetNs = 10'000'000'000;    // simulated-time budget of a boot (10 s)
  std::size_t traceLimit = std::size_t{1} << 20;  // trace records kept; later ones are counted, not stored
  bool idleSkip = true;  // a spin-wait on a register is answered with the state of its next change at once

  // The UART at `base`, or nullptr.
  [[nodiscard]] const UartConfig* findUart(std::uint16_t base) const {
    for (const UartConfig& uart : uarts) {
      if (uart.base == base) {
        return &uart;
      }
    }
    return nullptr;
  }
  [[nodiscard]] UartConfig* findUart(std::uint16_t base) {
    return const_cast<UartConfig*>(std::as_const(*this).findUart(base));
  }
  // The UART at `base`; throws std::out_of_range when there is none.
  [[nodiscard]] const UartConfig& uart(std::uint16_t base) const {
    if (const UartConfig* found = findUart(base)) {
      return *found;
    }
    throw std::out_of_range("no UART at that base in the machine configuration");
  }
  [[nodiscard]] UartConfig& uart(std::uint16_t base) { return const_cast<UartConfig&>(std::as_const(*this).uart(base)); }
};

}  // namespace qor::emu
