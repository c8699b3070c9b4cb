// Super-I/O configuration: index/data access to the global registers and
// to logical devices 2 and 3.
#include "Machine/SuperIo.h"

#include "Machine/Decode.h"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

namespace qor::emu {

namespace {

// Models an index/data register pair: a write to the index port latches a register number, and
// later data accesses are routed by it, below 0x30 to global registers and from 0x30 up to the
// logical device named by the selection byte. Guest code therefore has to write the selection
// before it touches a device's registers. regions() offers the pair to the machine together with a
// selector, and decode() uses that selector to turn trace records back into text.
constexpr std::uint8_t kRegLogicalDevice = 0x07;
constexpr std::uint8_t kRegChipIdHigh = 0x20;
constexpr std::uint8_t kRegChipIdLow = 0x21;
constexpr std::uint8_t kRegActivate = 0x30;
constexpr std::uint8_t kRegBaseHigh = 0x60;
constexpr std::uint8_t kRegBaseLow = 0x61;
constexpr std::uint8_t kRegIrq = 0x70;

}  // namespace

SuperIo::SuperIo(const SuperIoConfig& config) : present_(config.present) {
  // The activation bytes are taken over even for an absent chip; present_ alone gates the ports,
  // so snapshot() still lists both devices.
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

// Null is an ordinary answer here, unlike the throw in logicalDevice(), because selected_ holds
// whatever byte the guest last wrote to register 0x07.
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
  // Handled before the device lookup: selected_ starts at 0, which names no device, so behind the
  // null check below the guest could never select one.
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

std::vector<Region> SuperIo::regions() {
  if (!present_) {
    return {};
  }
  // The selector packs both latches: device 3 with index 0x30 gives 0x0330. The lambda captures
  // this, so the object must outlive the region and stay at its address.
  return {indexDataPorts(*this, kIndexPort, std::string(kTraceName), "the super-I/O", "super-I/O",
                         [this] { return static_cast<std::uint32_t>((selected_ << 8) | index_); })};
}

void SuperIo::snapshot(MachineSnapshot& out) const {
  SuperIoSnapshot superio;
  superio.present = present_;
  superio.selectedDevice = selected_;
  for (std::uint8_t ldn : {std::uint8_t{3}, std::uint8_t{2}}) {
    const LogicalDevice& d = logicalDevice(ldn);
    superio.devices.push_back({ldn, d.active, d.base(), d.irq});
  }
  superio.dataWrites = dataWrites_;
  out.superio = std::move(superio);
}

void SuperIo::decode(const TraceRecord& r, DecodedAccess& d) {
  if (r.location == kIndexPort && r.width == 1) {
    d.reg = "index";
    d.text = fmt::format("superio index 0x{:02X}", r.value);
    return;
  }
  if (r.location == kDataPort && r.width == 1) {
    // A data-port location does not tell which register was meant, so it is taken from the
    // selector: 0x0330 splits into index 0x30 and device 3.
    const std::uint32_t index = r.selector & 0xFF;
    const std::uint32_t ldn = (r.selector >> 8) & 0xFF;
    // On a selection write the selector still carries the previously selected device; the new one
    // is the value, so that is what gets printed.
    if (index == kRegLogicalDevice) {
      d.reg = "LDN select";
      d.text = fmt::format("superio LDN select {}", r.value);
    } else if (index < kRegActivate) {
      d.reg = fmt::format("reg 0x{:02X}", index);
      d.text = fmt::format("superio {} {}", d.reg, decode::hexValue(r));
    } else {
      d.unit = fmt::format("LDN {}", ldn);
      d.reg = fmt::format("reg 0x{:02X}", index);
      d.text = fmt::format("superio {} {} {}", d.unit, d.reg, decode::hexValue(r));
    }
    return;
  }
  // Accesses wider than one byte end up here, even on the two known ports, and keep the register
  // name stored in the record.
  d.reg = r.reg;
  d.text = fmt::format("superio {} {}", r.reg, decode::hexValue(r));
}

}  // namespace qor::emu
