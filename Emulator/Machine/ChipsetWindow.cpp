// Chipset window registers in the memory map.
#include "Machine/ChipsetWindow.h"

namespace qor::emu {

ChipsetWindow::ChipsetWindow(const ChipsetConfig& config)
    : base_(config.windowBase & 0xFFFFFF00u),
      address2770_(static_cast<std::uint32_t>(base_ + kReg2770Offset)),
      address2774_(static_cast<std::uint32_t>(base_ + kReg2774Offset)),
      reg2770_(config.windowReg2770),
      reg2774_(config.windowReg2774) {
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

}  // namespace qor::emu
