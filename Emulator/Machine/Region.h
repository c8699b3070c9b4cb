// One entry of the machine's address map: a range of I/O ports or memory
// addresses that one device decodes, with the callbacks the bus dispatches
// to. The machine holds a table of these; a port or MMIO access is a lookup
// in that table, and the trace and the hang reason take the device's and
// the register's names from the same entry.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace qor::emu {

enum class AddressSpace : std::uint8_t { Io, Memory };

// A register whose value never changes by itself (only a write changes it).
inline constexpr std::uint64_t kNeverChanges = std::numeric_limits<std::uint64_t>::max();

// What a device answered to a read inside its range. `refused` names why the
// device does not decode this access (a width it does not take); the bus
// then records a fault and answers all ones.
struct RegionAnswer {
  std::uint32_t value = 0;
  const char* refused = nullptr;
};

struct Region {
  AddressSpace space = AddressSpace::Io;
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  // 1: a byte-wide device; the bus splits a 2- or 4-byte access into byte
  // accesses of consecutive locations (little-endian), as the LPC bus does,
  // each dispatched on its own. 4: the device takes 1-, 2- and 4-byte
  // accesses whole at their offset.
  std::uint8_t width = 1;
  std::string device;  // trace name: "cmos", "uart0x3F8", "pci", ...
  std::string title;   // in hang reasons: "CMOS", "UART 0x3F8", "the chipset window", ...
  std::string label;   // in fault texts of refused accesses: "PCI" ("1-byte read of PCI port 0xCF8")

  // Offsets are from `base`; nowNs is the virtual time of the access.
  std::function<RegionAnswer(std::uint64_t offset, std::uint8_t width, std::uint64_t nowNs)> read;
  // Returns why the access was refused, or nullptr.
  std::function<const char*(std::uint64_t offset, std::uint8_t width, std::uint32_t value, std::uint64_t nowNs)> write;
  // The register at `offset` as the driver sees it now ("LSR", "DLL", ...).
  std::function<const char*(std::uint64_t offset, bool isRead)> registerName;
  // Optional: what the device's index or address register selects now (kept
  // in each trace record, so a record can be decoded on its own).
  std::function<std::uint32_t()> selector;
  // Optional, for idle skipping: the earliest virtual time after nowNs at
  // which a read at `offset` may answer differently without any write
  // (kNeverChanges when it never will); nullopt when that is not known, and
  // then a poll of the register is never skipped.
  std::function<std::optional<std::uint64_t>(std::uint64_t offset, std::uint64_t nowNs)> nextChange;

  [[nodiscard]] bool contains(AddressSpace s, std::uint64_t location) const {
    return s == space && location >= base && location - base < size;
  }
};

// The region of a device reached through an index and a data port, bytes at
// `base` and `base + 1` (CMOS, the super-I/O configuration ports): reads,
// writes and register names go to the device by port, and `selector` says
// what its index register selects.
template <typename Device>
Region indexDataPorts(Device& device, std::uint16_t base, std::string trace, std::string title, std::string label,
                      std::function<std::uint32_t()> selector) {
  return Region{
      .space = AddressSpace::Io,
      .base = base,
      .size = 2,
      .width = 1,
      .device = std::move(trace),
      .title = std::move(title),
      .label = std::move(label),
      .read = [&device, base](std::uint64_t offset, std::uint8_t, std::uint64_t) {
        return RegionAnswer{device.read(static_cast<std::uint16_t>(base + offset))};
      },
      .write = [&device, base](std::uint64_t offset, std::uint8_t, std::uint32_t value, std::uint64_t) -> const char* {
        device.write(static_cast<std::uint16_t>(base + offset), static_cast<std::uint8_t>(value));
        return nullptr;
      },
      .registerName = [base](std::uint64_t offset, bool) {
        return Device::registerName(static_cast<std::uint16_t>(base + offset));
      },
      .selector = std::move(selector),
      .nextChange = {},
  };
}

}  // namespace qor::emu
