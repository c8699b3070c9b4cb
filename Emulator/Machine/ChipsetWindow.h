// The chipset's memory window: two 32-bit registers at fixed offsets from
// the base that register 0x10 of 00:1F.1 reports.
#pragma once

#include "Machine/Device.h"
#include "Machine/MachineConfig.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qor::emu {

// Window registers at W + 0xEF2770 and W + 0xEF2774, where W is the window
// BAR with its low byte cleared and the sums wrap at 4 GiB (the addresses a
// 32-bit platform computes). The window is present only when W is neither 0
// nor 0xFFFFFF00 (an unprogrammed or absent BAR); otherwise nothing is
// mapped there.
//
// Reset state: both registers hold the values from the machine
// configuration. Both are plain 32-bit read/write registers: what the
// chipset makes of the bits is outside this model.
class ChipsetWindow final : public Device {
 public:
  static constexpr std::string_view kTraceName = "chipset";
  static constexpr std::uint32_t kReg2770Offset = 0xEF2770;
  static constexpr std::uint32_t kReg2774Offset = 0xEF2774;
  // The lowest address a user process may map (vm.mmap_min_addr as Debian
  // sets it): the firmware image reaches the window through a page mapped
  // at the register's address.
  static constexpr std::uint32_t kLowestMappable = 0x10000;

  // True when a window BAR value decodes a window (W neither 0 nor
  // 0xFFFFFF00) whose register addresses, 32-bit sums that wrap past 4 GiB,
  // land below kLowestMappable (W = 0xFF10E000 puts W+0xEF2770 at 0x770):
  // no page can be mapped there for the firmware image, so no machine is
  // built with such a window.
  static constexpr bool registersUnmappable(std::uint32_t windowBar) {
    const std::uint32_t w = windowBar & 0xFFFFFF00u;
    if (w == 0 || w == 0xFFFFFF00u) {
      return false;
    }
    const std::uint32_t low2770 = w + kReg2770Offset;
    const std::uint32_t low2774 = w + kReg2774Offset;
    return low2770 < kLowestMappable || low2774 < kLowestMappable;
  }

  explicit ChipsetWindow(const ChipsetConfig& config);

  [[nodiscard]] bool present() const { return present_; }
  [[nodiscard]] std::uint32_t base() const { return base_; }  // W
  [[nodiscard]] std::uint64_t reg2770Address() const { return address2770_; }
  [[nodiscard]] std::uint64_t reg2774Address() const { return address2774_; }
  [[nodiscard]] bool maps(std::uint64_t address) const;

  // 32-bit access; nullopt / false when nothing is mapped at the address.
  std::optional<std::uint32_t> read(std::uint64_t address) const;
  bool write(std::uint64_t address, std::uint32_t value);

  [[nodiscard]] std::uint32_t reg2770() const { return reg2770_; }
  [[nodiscard]] std::uint32_t reg2774() const { return reg2774_; }
  [[nodiscard]] std::uint64_t writes2770() const { return writes2770_; }
  [[nodiscard]] std::uint64_t writes2774() const { return writes2774_; }

  // "W+0xEF2770" or "W+0xEF2774" for a mapped address, nullptr otherwise.
  [[nodiscard]] const char* registerName(std::uint64_t address) const;

  // One region per register; none when absent.
  [[nodiscard]] std::vector<Region> regions() override;
  // The window and its registers, in the chipset's part.
  void snapshot(MachineSnapshot& out) const override;
  // A trace record of a register: "chipset W+0xEF2770 0x00000001".
  static void decode(const TraceRecord& record, DecodedAccess& out);

 private:
  bool present_;
  std::uint32_t base_;
  std::uint64_t address2770_;
  std::uint64_t address2774_;
  std::uint32_t reg2770_;
  std::uint32_t reg2774_;
  std::uint64_t writes2770_ = 0;
  std::uint64_t writes2774_ = 0;
};

}  // namespace qor::emu
