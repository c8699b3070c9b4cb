// The real-time-clock CMOS behind ports 0x70 (index) and 0x71 (data).
#pragma once

#include "Machine/Device.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qor::emu {

// 128 bytes of battery-backed RAM reached through an index register.
//
// Reset state: the bytes come from the machine configuration; index 0x00,
// NMI not disabled.
//
// Port 0x70 takes the index; only bits 6:0 select the byte (bit 7 is the
// NMI-disable bit of the chipset, kept but not acted on). Reading port 0x70
// gives the selected index back. Port 0x71 reads and writes the selected
// byte; the index does not advance. The clock registers 0x00 to 0x0D are
// plain bytes here: the clock does not tick and the status registers have
// no side effects, since the driver only reads configuration bytes.
class Cmos final : public Device {
 public:
  static constexpr std::uint16_t kIndexPort = 0x70;
  static constexpr std::uint16_t kDataPort = 0x71;
  static constexpr std::string_view kTraceName = "cmos";

  explicit Cmos(const std::array<std::uint8_t, 128>& bytes) : bytes_(bytes) {}

  // `port` is 0x70 or 0x71.
  std::uint8_t read(std::uint16_t port) const;
  void write(std::uint16_t port, std::uint8_t value);

  [[nodiscard]] std::uint8_t index() const { return index_; }
  [[nodiscard]] bool nmiDisabled() const { return nmiDisabled_; }
  [[nodiscard]] std::uint8_t byte(std::uint8_t index) const { return bytes_[index & 0x7F]; }
  [[nodiscard]] const std::array<std::uint8_t, 128>& bytes() const { return bytes_; }
  [[nodiscard]] static const char* registerName(std::uint16_t port);

  // Ports 0x70-0x71.
  [[nodiscard]] std::vector<Region> regions() override;
  // A trace record of its ports: "cmos index 0x7A", "cmos reg 0x7A 0x01".
  static void decode(const TraceRecord& record, DecodedAccess& out);

 private:
  std::array<std::uint8_t, 128> bytes_;
  std::uint8_t index_ = 0;
  bool nmiDisabled_ = false;
};

}  // namespace qor::emu
