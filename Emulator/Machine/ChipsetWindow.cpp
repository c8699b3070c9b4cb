// Chipset window registers in the memory map.
#include "Machine/ChipsetWindow.h"

#include "Machine/Decode.h"

#include <fmt/format.h>

namespace qor::emu {

// Models two 32-bit registers at fixed offsets from a configurable base, with starting values
// taken from the configuration. Reads, writes and names match a register's exact start address,
// and all of them miss while the window is absent. The regions built here route memory accesses
// back into those same methods, so both paths share one pair of values and write counters, which
// the snapshot reports.
ChipsetWindow::ChipsetWindow(const ChipsetConfig& config)
    : base_(config.windowBase & 0xFFFFFF00u),
      address2770_(static_cast<std::uint32_t>(base_ + kReg2770Offset)),
      address2774_(static_cast<std::uint32_t>(base_ + kReg2774Offset)),
      reg2770_(config.windowReg2770),
      reg2774_(config.windowReg2774) {
  // The base was already cut to a 256-byte boundary, so a configured 0xFFFFFFFF arrives here as
  // 0xFFFFFF00 and counts as absent, as does anything below 0x100, which becomes 0.
  present_ = base_ != 0 && base_ != 0xFFFFFF00u;
}

bool ChipsetWindow::maps(std::uint64_t address) const {
  return present_ && (address == address2770_ || address == address2774_);
}

std::optional<std::uint32_t> ChipsetWindow::read(std::uint64_t address) const {
  if (!present_) {
    return std::nullopt;
  }
  if (address == address2770_) {
    return reg2770_;
  }
  if (address == address2774_) {
    return reg2774_;
  }
  return std::nullopt;
}

bool ChipsetWindow::write(std::uint64_t address, std::uint32_t value) {
  if (!present_) {
    return false;
  }
  if (address == address2770_) {
    reg2770_ = value;
    // Counts every write, even one that stores the value already held.
    ++writes2770_;
    return true;
  }
  if (address == address2774_) {
    reg2774_ = value;
    ++writes2774_;
    return true;
  }
  return false;
}

const char* ChipsetWindow::registerName(std::uint64_t address) const {
  if (!present_) {
    return nullptr;
  }
  if (address == address2770_) {
    return "W+0xEF2770";
  }
  if (address == address2774_) {
    return "W+0xEF2774";
  }
  return nullptr;
}

std::vector<Region> ChipsetWindow::regions() {
  std::vector<Region> regions;
  if (!present_) {
    return regions;
  }
  // The callbacks capture this, so the object must stay alive and in place as long as the regions
  // are used. Each keeps its own register's address and ignores the one passed in.
  for (std::uint64_t address : {address2770_, address2774_}) {
    regions.push_back(Region{
        .space = AddressSpace::Memory,
        .base = address,
        .size = 4,
        .width = 4,
        .device = std::string(kTraceName),
        .title = "the chipset window",
        .label = "chipset window",
        .read = [this, address](std::uint64_t, std::uint8_t, std::uint64_t) {
          return RegionAnswer{read(address).value_or(0xFFFFFFFFu)};
        },
        .write = [this, address](std::uint64_t, std::uint8_t, std::uint32_t value, std::uint64_t) -> const char* {
          write(address, value);
          return nullptr;
        },
        .registerName = [this, address](std::uint64_t, bool) { return registerName(address); },
        .selector = {},
        .nextChange = {},
    });
  }
  return regions;
}

void ChipsetWindow::snapshot(MachineSnapshot& out) const {
  // Reuses a chipset section that already exists, so fields filled in earlier survive.
  ChipsetSnapshot& chipset = out.chipset ? *out.chipset : out.chipset.emplace();
  chipset.windowPresent = present_;
  chipset.windowBase = base_;
  // With no window, the register fields and write count are left as they were.
  if (present_) {
    chipset.reg2770 = reg2770_;
    chipset.reg2774 = reg2774_;
    chipset.regWrites = writes2770_ + writes2774_;
  }
}

void ChipsetWindow::decode(const TraceRecord& r, DecodedAccess& d) {
  d.reg = r.reg;
  d.text = fmt::format("chipset {} {}", r.reg, decode::hexValue(r));
}

}  // namespace qor::emu
