// PCI configuration mechanism 1 at ports 0xCF8 (CONFIG_ADDRESS) and
// 0xCFC-0xCFF (CONFIG_DATA), with the three functions the platform has on
// bus 0.
#pragma once

#include "Machine/Device.h"
#include "Machine/MachineConfig.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor::emu {

// One function's 256-byte configuration space and which bytes take writes.
struct PciFunction {
  std::uint8_t bus = 0;
  std::uint8_t device = 0;
  std::uint8_t function = 0;
  std::string name;
  std::array<std::uint8_t, 256> bytes{};
  std::array<std::uint8_t, 256> writable{};  // per byte: bits a write may change
};

// Configuration mechanism 1.
//
// Reset state: CONFIG_ADDRESS 0x00000000 (disabled). The functions:
//   00:00.0 host bridge: vendor 0x8086, device 0x3C00, class 06 00 00; byte
//           0xFC reads 4 on a strict platform, 0 otherwise. Read-only.
//   00:1F.0 LPC bridge: vendor 0x8086, device 0x3C10, class 06 01 00,
//           multi-function; register 0x80 (32-bit) takes writes, starts 0.
//   00:1F.1 chipset window function: vendor 0x8086, device 0x3C11, class
//           05 80 00; register 0x10 (the window BAR) reads the configured
//           base, low byte included. Read-only.
//
// CONFIG_ADDRESS takes 32-bit accesses only and reads back what was written;
// bit 31 enables the data port, bits 23:16 are the bus, 15:11 the device,
// 10:8 the function and 7:2 the register (bits 30:24 and 1:0 are kept but
// do not decode). CONFIG_DATA is accessed with 8, 16 or 32 bits at the byte
// offset of the port (0xCFC + k reaches register byte + k). With bit 31
// clear, or for an absent function, the data port reads all ones and
// ignores writes. Every write to CONFIG_ADDRESS is remembered, so a check can
// tell whether a sequence left the register as it found it.
class PciConfigMechanism final : public Device {
 public:
  static constexpr std::uint16_t kAddressPort = 0xCF8;
  static constexpr std::uint16_t kDataPort = 0xCFC;
  static constexpr std::string_view kTraceName = "pci";
  static constexpr std::size_t kAddressWriteLimit = 65536;

  explicit PciConfigMechanism(const ChipsetConfig& chipset);

  // Port access at 0xCF8-0xCFF. nullopt / false: not an access this
  // mechanism decodes (CONFIG_ADDRESS by other than 32 bits, or a data access
  // running past 0xCFF); the bus then answers all ones.
  std::optional<std::uint32_t> read(std::uint16_t port, std::uint8_t width) const;
  bool write(std::uint16_t port, std::uint8_t width, std::uint32_t value);

  [[nodiscard]] std::uint32_t address() const { return address_; }
  // The values written to CONFIG_ADDRESS in order (the first kAddressWriteLimit).
  [[nodiscard]] const std::vector<std::uint32_t>& addressWrites() const { return addressWrites_; }
  [[nodiscard]] std::uint64_t addressWriteCount() const { return addressWriteCount_; }

  // Configuration space contents without going through the ports (for
  // reports and checks); absent functions read all ones.
  [[nodiscard]] std::uint32_t configRead(std::uint8_t bus, std::uint8_t device, std::uint8_t function,
                                         std::uint8_t offset, std::uint8_t width) const;
  [[nodiscard]] const PciFunction* find(std::uint8_t bus, std::uint8_t device, std::uint8_t function) const;
  [[nodiscard]] const std::vector<PciFunction>& functions() const { return functions_; }
  // Register 0x80 of 00:1F.0.
  [[nodiscard]] std::uint32_t lpcRegister80() const { return configRead(0, 0x1F, 0, 0x80, 4); }

  [[nodiscard]] static const char* registerName(std::uint16_t port);

  // Ports 0xCF8-0xCFF, taking each access whole.
  [[nodiscard]] std::vector<Region> regions() override;
  // CONFIG_ADDRESS as left and register 0x80 of 00:1F.0, in the chipset's part.
  void snapshot(MachineSnapshot& out) const override;
  // A trace record of its ports: "pci address 00:1F.0 reg 0x10",
  // "pci 00:1F.0 reg 0x10 0xFD000000".
  static void decode(const TraceRecord& record, DecodedAccess& out);

 private:
  PciFunction* findMutable(std::uint8_t bus, std::uint8_t device, std::uint8_t function);
  // The function CONFIG_ADDRESS selects, or nullptr (disabled or absent).
  [[nodiscard]] const PciFunction* selected() const;

  std::vector<PciFunction> functions_;
  std::uint32_t address_ = 0;
  std::vector<std::uint32_t> addressWrites_;
  std::uint64_t addressWriteCount_ = 0;
};

}  // namespace qor::emu
