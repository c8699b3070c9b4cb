// What the emulated machine's devices held when a boot ended, as plain
// data: each device writes its own part (Device::snapshot), the machine
// adds its I/O trace, interrupt flag and breakpoints. The boot record keeps
// it; a boot of real firmware fills what it could observe.
#pragma once

#include "Machine/Trace.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qor::emu {

// One text line of a UART as it went out on the line: from the start bit of
// its first byte to the stop bit of its last (the line feed included).
struct UartLine {
  std::string text;  // without the line end
  std::uint64_t startNs = 0;
  std::uint64_t endNs = 0;
  std::uint64_t bytes = 0;  // bytes on the line, the line end included
};

// One UART as the boot left it. Register fields are absent where the boot
// could not see them (a UART of real hardware).
struct UartSnapshot {
  std::uint16_t base = 0;
  std::string text;  // every byte accepted for transmission (raw bytes, not necessarily UTF-8)
  std::optional<bool> present;
  std::optional<std::uint64_t> lostBytes;       // written into a full FIFO
  std::optional<std::uint64_t> discardedBytes;  // dropped by a FIFO reset
  std::optional<std::uint8_t> lcr;
  std::optional<std::uint16_t> divisor;
  std::optional<std::uint8_t> fcr;  // the value last written
  std::optional<std::uint8_t> iir;  // as a read would see it now (FIFO bits 7:6)
  std::optional<std::uint8_t> lsr;
  std::optional<std::uint8_t> mcr;
  // Bytes of text accepted before the first breakpoint, when there was one:
  // where real firmware, whose breakpoint handler never returns, ends it.
  std::optional<std::uint64_t> textAtFirstBreakpoint;
  // The text as it went out on the line, line by line, on the virtual
  // clock; absent where the boot had no virtual clock.
  std::optional<std::vector<UartLine>> lines;
};

struct SuperIoDevice {
  std::uint8_t number = 0;  // logical device number
  std::uint8_t active = 0;
  std::uint16_t base = 0;
  std::uint8_t irq = 0;
};

struct SuperIoSnapshot {
  bool present = false;
  std::uint8_t selectedDevice = 0;
  std::vector<SuperIoDevice> devices;  // LDN 3, then LDN 2
  std::uint64_t dataWrites = 0;
};

struct ChipsetSnapshot {
  bool windowPresent = false;
  std::uint32_t windowBase = 0;
  std::uint32_t lpcRegister80 = 0;  // 00:1F.0 register 0x80
  std::uint32_t cf8 = 0;            // CONFIG_ADDRESS as left
  std::optional<std::uint32_t> reg2770;
  std::optional<std::uint32_t> reg2774;
  std::optional<std::uint64_t> regWrites;
};

// The port and MMIO accesses of the boot.
struct IoSnapshot {
  std::vector<TraceRecord> trace;
  std::uint64_t accesses = 0;  // every access, stored in the trace or not
  std::uint64_t dropped = 0;   // accesses past the trace limit
  std::uint64_t virtualTimeNs = 0;
  // Virtual time of one port and one MMIO access: the length of a poll run.
  std::uint64_t portCostNs = 0;
  std::uint64_t mmioCostNs = 0;
};

struct MachineSnapshot {
  std::vector<UartSnapshot> uarts;  // in the order of the machine's UARTs (its configuration)
  std::optional<SuperIoSnapshot> superio;
  std::optional<ChipsetSnapshot> chipset;
  std::optional<IoSnapshot> io;
  std::optional<bool> interruptFlag;
  std::optional<std::uint32_t> breakpoints;
};

}  // namespace qor::emu
