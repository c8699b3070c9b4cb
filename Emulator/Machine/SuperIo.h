// The super-I/O chip's configuration ports 0x4E (index) and 0x4F (data),
// with the two logical devices of its UARTs.
#pragma once

#include "Machine/Device.h"
#include "Machine/MachineConfig.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace qor::emu {

// A super-I/O configuration interface already in configuration mode (the
// platform left it unlocked, so no entry key is needed).
//
// Reset state: index 0x00; logical device selection (register 0x07) 0;
// logical devices 2 and 3 with activation (0x30) from the machine
// configuration, I/O base (0x60 high, 0x61 low) 0x0000 and interrupt line
// (0x70) 0. An absent chip reads 0xFF on both ports and ignores writes.
//
// A value written to 0x4E selects the register that 0x4F then reads or
// writes; reading 0x4E gives the index back. Global registers: 0x07 (logical
// device number, read/write), 0x20/0x21 (chip identifier 0xC8 0x01,
// read-only); the other global registers read 0x00 and ignore writes.
// Registers 0x30 and up belong to the selected logical device: for devices 2
// and 3, 0x30, 0x60, 0x61 and 0x70 hold whole bytes as written and the rest
// read 0x00; for any other selection they read 0xFF and ignore writes (no
// such device here).
class SuperIo final : public Device {
 public:
  static constexpr std::uint16_t kIndexPort = 0x4E;
  static constexpr std::uint16_t kDataPort = 0x4F;
  static constexpr std::string_view kTraceName = "superio";

  struct LogicalDevice {
    std::uint8_t active = 0;
    std::uint8_t baseHigh = 0;
    std::uint8_t baseLow = 0;
    std::uint8_t irq = 0;
    [[nodiscard]] std::uint16_t base() const { return static_cast<std::uint16_t>((baseHigh << 8) | baseLow); }
  };

  explicit SuperIo(const SuperIoConfig& config);

  // `port` is 0x4E or 0x4F.
  std::uint8_t read(std::uint16_t port) const;
  void write(std::uint16_t port, std::uint8_t value);

  [[nodiscard]] bool present() const { return present_; }
  [[nodiscard]] std::uint8_t index() const { return index_; }
  [[nodiscard]] std::uint8_t selectedDevice() const { return selected_; }
  // Logical device 2 or 3; throws std::out_of_range for any other number.
  [[nodiscard]] const LogicalDevice& logicalDevice(std::uint8_t number) const;
  [[nodiscard]] std::uint64_t dataWrites() const { return dataWrites_; }

  [[nodiscard]] static const char* registerName(std::uint16_t port);

  // Ports 0x4E-0x4F; none when absent.
  [[nodiscard]] std::vector<Region> regions() override;
  // The selection and logical devices 3 and 2.
  void snapshot(MachineSnapshot& out) const override;
  // A trace record of its ports: "superio index 0x07", "superio LDN select 3",
  // "superio LDN 3 reg 0x30 0x01".
  static void decode(const TraceRecord& record, DecodedAccess& out);

 private:
  [[nodiscard]] const LogicalDevice* selectedLogicalDevice() const;
  [[nodiscard]] LogicalDevice* selectedLogicalDevice();

  bool present_;
  std::uint8_t index_ = 0;
  std::uint8_t selected_ = 0;
  LogicalDevice ldn2_;
  LogicalDevice ldn3_;
  std::uint64_t dataWrites_ = 0;
};

}  // namespace qor::emu
