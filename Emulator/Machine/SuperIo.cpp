// Super-I/O configuration: index/data access to the global registers and
// to logical devices 2 and 3.
#include "Machine/SuperIo.h"

#include <fmt/format.h>

#include <stdexcept>

namespace qor::emu {

namespace {

constexpr std::uint8_t kRegLogicalDevice = 0x07;
constexpr std::uint8_t kRegChipIdHigh = 0x20;
constexpr std::uint8_t kRegChipIdLow = 0x21;
constexpr std::uint8_t kRegActivate = 0x30;
constexpr std::uint8_t kRegBaseHigh = 0x60;
constexpr std::uint8_t kRegBaseLow = 0x61;
constexpr std::uint8_t kRegIrq = 0x70;

}  // namespace

SuperIo::SuperIo(const SuperIoConfig& config) : present_(config.present) {
  ldn2_.active = config.ldn2Active;
  ldn3_.active = config.ldn3Active;
}

const SuperIo::LogicalDevice& SuperIo::logicalDevice(std::uint8_t number) const {
  if (number == 2) {
    return ldn2_;
  }
  if (number == 3) {
    return ldn3_;
  }
  throw std::out_of_range(fmt::format("super-I/O has no logical device {}", number));
}

const SuperIo::LogicalDevice* SuperIo::selectedLogicalDevice() const {
  if (selected_ == 2) {
    return &ldn2_;
  }
  if (selected_ == 3) {
    return &ldn3_;
  }
  return nullptr;
}

SuperIo::LogicalDevice* SuperIo::selectedLogicalDevice() {
  if (selected_ == 2) {
    return &ldn2_;
  }
  if (selected_ == 3) {
    return &ldn3_;
  }
  return nullptr;
}

std::uint8_t SuperIo::read(std::uint16_t port) const {
  if (!present_) {
    return 0xFF;
  }
  if (port == kIndexPort) {
    return index_;
  }
  if (index_ < kRegActivate) {
    switch (index_) {
      case kRegLogicalDevice:
        return selected_;
      case kRegChipIdHigh:
        return 0xC8;
      case kRegChipIdLow:
        return 0x01;
      default:
        return 0x00;
    }
  }
  const LogicalDevice* device = selectedLogicalDevice();
  if (device == nullptr) {
    return 0xFF;
  }
  switch (index_) {
    case kRegActivate:
      return device->active;
    case kRegBaseHigh:
      return device->baseHigh;
    case kRegBaseLow:
      return device->baseLow;
    case kRegIrq:
      return device->irq;
    default:
      return 0x00;
  }
}

void SuperIo::write(std::uint16_t port, std::uint8_t value) {
  if (!present_) {
    return;
  }
  if (port == kIndexPort) {
    index_ = value;
    return;
  }
  ++dataWrites_;
  if (index_ == kRegLogicalDevice) {
    selected_ = value;
    return;
  }
  LogicalDevice* device = selectedLogicalDevice();
  if (index_ < kRegActivate || device == nullptr) {
    return;
  }
  switch (index_) {
    case kRegActivate:
      device->active = value;
      break;
    case kRegBaseHigh:
      device->baseHigh = value;
      break;
    case kRegBaseLow:
      device->baseLow = value;
      break;
    case kRegIrq:
      device->irq = value;
      break;
    default:
      break;
  }
}

const char* SuperIo::registerName(std::uint16_t port) {
  return port == kIndexPort ? "index register" : "data register";
}

}  // namespace qor::emu
