// The I/O bus, the memory map, the virtual clock and the hang detection.
#include "Machine/Machine.h"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>
#include <utility>

namespace qor::emu {

namespace {

constexpr std::uint32_t widthMask(std::uint8_t width) {
  return width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1);
}

constexpr bool validWidth(std::uint8_t width) { return width == 1 || width == 2 || width == 4; }

}  // namespace

std::string formatDuration(std::uint64_t ns) {
  if (ns != 0 && ns % 1'000'000'000 == 0) {
    return fmt::format("{} s", ns / 1'000'000'000);
  }
  if (ns != 0 && ns % 1'000'000 == 0) {
    return fmt::format("{} ms", ns / 1'000'000);
  }
  if (ns != 0 && ns % 1'000 == 0) {
    return fmt::format("{} us", ns / 1'000);
  }
  return fmt::format("{} ns", ns);
}

Machine::Machine(const MachineConfig& config)
    : config_(config),
      cmos_(config.cmos),
      uart3F8_(0x3F8, config.uart3F8),
      uart2F8_(0x2F8, config.uart2F8),
      pci_(config.chipset),
      superio_(config.superio),
      chipset_(config.chipset),
      trace_(config.traceLimit) {}

void Machine::breakpoint() {
  cpu_.breakpoint(nowNs_);
  if (!textAtFirstBreakpoint_) {
    textAtFirstBreakpoint_ = std::array<std::uint64_t, 2>{uart3F8_.acceptedBytes(), uart2F8_.acceptedBytes()};
  }
}

Uart16550& Machine::uart(std::uint16_t base) {
  return const_cast<Uart16550&>(std::as_const(*this).uart(base));
}

const Uart16550& Machine::uart(std::uint16_t base) const {
  if (base == 0x3F8) {
    return uart3F8_;
  }
  if (base == 0x2F8) {
    return uart2F8_;
  }
  throw std::out_of_range(fmt::format("no UART at 0x{:X} (the UARTs are at 0x3F8 and 0x2F8)", base));
}

Machine::Target Machine::decode(std::uint16_t port) const {
  if (port == Cmos::kIndexPort || port == Cmos::kDataPort) {
    return Target::Cmos;
  }
  if (port >= 0x3F8 && port <= 0x3FF) {
    return uart3F8_.present() ? Target::Uart3F8 : Target::None;
  }
  if (port >= 0x2F8 && port <= 0x2FF) {
    return uart2F8_.present() ? Target::Uart2F8 : Target::None;
  }
  if (port >= PciConfigMechanism::kAddressPort && port <= PciConfigMechanism::kDataPort + 3) {
    return Target::Pci;
  }
  if (port == SuperIo::kIndexPort || port == SuperIo::kDataPort) {
    return superio_.present() ? Target::SuperIo : Target::None;
  }
  return Target::None;
}

const char* Machine::deviceName(Target target) {
  switch (target) {
    case Target::Cmos:
      return "cmos";
    case Target::Uart3F8:
      return "uart0x3F8";
    case Target::Uart2F8:
      return "uart0x2F8";
    case Target::Pci:
      return "pci";
    case Target::SuperIo:
      return "superio";
    case Target::Chipset:
      return "chipset";
    case Target::None:
      break;
  }
  return "none";
}

const char* Machine::registerName(Target target, std::uint16_t port, bool isRead) const {
  switch (target) {
    case Target::Cmos:
      return Cmos::registerName(port);
    case Target::Uart3F8:
      return uart3F8_.registerName(static_cast<std::uint8_t>(port - 0x3F8), isRead);
    case Target::Uart2F8:
      return uart2F8_.registerName(static_cast<std::uint8_t>(port - 0x2F8), isRead);
    case Target::Pci:
      return PciConfigMechanism::registerName(port);
    case Target::SuperIo:
      return SuperIo::registerName(port);
    case Target::Chipset:
    case Target::None:
      break;
  }
  return nullptr;
}

std::uint8_t Machine::readByte(std::uint16_t port) {
  switch (decode(port)) {
    case Target::Cmos:
      return cmos_.read(port);
    case Target::Uart3F8:
      return uart3F8_.read(static_cast<std::uint8_t>(port - 0x3F8), nowNs_);
    case Target::Uart2F8:
      return uart2F8_.read(static_cast<std::uint8_t>(port - 0x2F8), nowNs_);
    case Target::Pci:
      if (auto value = pci_.read(port, 1)) {
        return static_cast<std::uint8_t>(*value);
      }
      addFault(fmt::format("1-byte read of PCI port 0x{:X} at {} ns (CONFIG_ADDRESS takes 32-bit accesses only)",
                           port, nowNs_));
      return 0xFF;
    case Target::SuperIo:
      return superio_.read(port);
    case Target::Chipset:
    case Target::None:
      break;
  }
  return 0xFF;
}

void Machine::writeByte(std::uint16_t port, std::uint8_t value) {
  switch (decode(port)) {
    case Target::Cmos:
      cmos_.write(port, value);
      break;
    case Target::Uart3F8:
      uart3F8_.write(static_cast<std::uint8_t>(port - 0x3F8), value, nowNs_);
      break;
    case Target::Uart2F8:
      uart2F8_.write(static_cast<std::uint8_t>(port - 0x2F8), value, nowNs_);
      break;
    case Target::Pci:
      if (!pci_.write(port, 1, value)) {
        addFault(fmt::format(
            "1-byte write 0x{:02X} to PCI port 0x{:X} at {} ns (CONFIG_ADDRESS takes 32-bit accesses only)", value,
            port, nowNs_));
      }
      break;
    case Target::SuperIo:
      superio_.write(port, value);
      break;
    case Target::Chipset:
    case Target::None:
      break;
  }
}

std::uint32_t Machine::portRead(std::uint16_t port, std::uint8_t width) {
  const std::uint64_t t = nowNs_;
  const Target target = decode(port);
  const char* reg = registerName(target, port, true);
  std::uint32_t value = 0xFFFFFFFF;
  if (!validWidth(width)) {
    addFault(fmt::format("{}-byte read of port 0x{:X} at {} ns (ports take 1, 2 or 4 bytes)", width, port, t));
  } else if (target == Target::Pci) {
    if (auto v = pci_.read(port, width)) {
      value = *v;
    } else {
      value = widthMask(width);
      addFault(fmt::format("{}-byte read of PCI port 0x{:X} at {} ns ({})", width, port, t,
                           port < PciConfigMechanism::kDataPort ? "CONFIG_ADDRESS takes 32-bit accesses only"
                                                                : "the access runs past CONFIG_DATA"));
    }
  } else {
    value = 0;
    for (unsigned i = 0; i < width; ++i) {
      value |= static_cast<std::uint32_t>(readByte(static_cast<std::uint16_t>(port + i))) << (8 * i);
    }
  }
  trace_.record(t, TraceOp::In, port, width, value, deviceName(target));
  note(true, false, target, port, reg);
  advance(config_.portCostNs);
  return value;
}

void Machine::portWrite(std::uint16_t port, std::uint8_t width, std::uint32_t value) {
  const std::uint64_t t = nowNs_;
  const Target target = decode(port);
  const char* reg = registerName(target, port, false);
  if (!validWidth(width)) {
    addFault(fmt::format("{}-byte write 0x{:X} to port 0x{:X} at {} ns (ports take 1, 2 or 4 bytes)", width, value,
                         port, t));
  } else {
    value &= widthMask(width);
    if (target == Target::Pci) {
      if (!pci_.write(port, width, value)) {
        addFault(fmt::format("{}-byte write 0x{:X} to PCI port 0x{:X} at {} ns ({})", width, value, port, t,
                             port < PciConfigMechanism::kDataPort ? "CONFIG_ADDRESS takes 32-bit accesses only"
                                                                  : "the access runs past CONFIG_DATA"));
      }
    } else {
      for (unsigned i = 0; i < width; ++i) {
        writeByte(static_cast<std::uint16_t>(port + i), static_cast<std::uint8_t>(value >> (8 * i)));
      }
    }
  }
  trace_.record(t, TraceOp::Out, port, width, value, deviceName(target));
  note(false, false, target, port, reg);
  advance(config_.portCostNs);
}

std::uint32_t Machine::mmioRead32(std::uint64_t address) {
  const std::uint64_t t = nowNs_;
  const auto v = chipset_.read(address);
  const Target target = v ? Target::Chipset : Target::None;
  const std::uint32_t value = v.value_or(0xFFFFFFFFu);
  if (!v) {
    addFault(fmt::format("MMIO read of unmapped address 0x{:X} at {} ns", address, t));
  }
  trace_.record(t, TraceOp::MmioRead, address, 4, value, deviceName(target));
  note(true, true, target, address, chipset_.registerName(address));
  advance(config_.mmioCostNs);
  return value;
}

void Machine::mmioWrite32(std::uint64_t address, std::uint32_t value) {
  const std::uint64_t t = nowNs_;
  const char* reg = chipset_.registerName(address);
  const bool mapped = chipset_.write(address, value);
  const Target target = mapped ? Target::Chipset : Target::None;
  if (!mapped) {
    addFault(fmt::format("MMIO write 0x{:08X} to unmapped address 0x{:X} at {} ns", value, address, t));
  }
  trace_.record(t, TraceOp::MmioWrite, address, 4, value, deviceName(target));
  note(false, true, target, address, reg);
  advance(config_.mmioCostNs);
}

void Machine::note(bool isRead, bool mmio, Target target, std::uint64_t location, const char* reg) {
  lastAccess_ = AccessNote{true, isRead, mmio, target, location, reg};
  if (isRead) {
    lastRead_ = lastAccess_;
  }
}

void Machine::advance(std::uint64_t costNs) {
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - nowNs_;
  nowNs_ += costNs < room ? costNs : room;
  if (!hung_ && nowNs_ > config_.budgetNs) {
    hung_ = true;
    hangReason_ = describeHang();
  }
}

void Machine::settle() {
  uart3F8_.advanceTo(nowNs_);
  uart2F8_.advanceTo(nowNs_);
}

void Machine::setInterruptFlag(bool enabled) {
  if (!enabled && cpu_.interruptFlag()) {
    cf8AtCli_ = pci_.address();
  } else if (enabled && !cpu_.interruptFlag() && pci_.address() != cf8AtCli_) {
    addFault(fmt::format("0xCF8 holds 0x{:08X} when interrupts come back on at {} ns; it held 0x{:08X} when they went off",
                         pci_.address(), nowNs_, cf8AtCli_));
  }
  cpu_.setInterruptFlag(enabled);
}

void Machine::checkEndOfBoot() {
  settle();
  for (std::uint16_t base : {std::uint16_t{0x3F8}, std::uint16_t{0x2F8}}) {
    if (uart(base).lostBytes() != 0) {
      addFault(fmt::format("{} bytes lost on the line of UART 0x{:X}", uart(base).lostBytes(), base));
    }
  }
  if (!cpu_.interruptFlag()) {
    addFault("interrupts left disabled at the end of the boot");
  }
}

void Machine::addFault(std::string text) {
  ++faultCount_;
  if (faults_.size() < kFaultLimit) {
    faults_.push_back(std::move(text));
  }
}

std::vector<std::string> Machine::faults() const {
  std::vector<std::string> result = faults_;
  if (faultCount_ > faults_.size()) {
    result.push_back(fmt::format("... and {} more faults", faultCount_ - faults_.size()));
  }
  return result;
}

std::string Machine::describe(const AccessNote& access) const {
  switch (access.target) {
    case Target::Cmos:
      return fmt::format("{} of CMOS (port 0x{:X})", access.reg, access.location);
    case Target::Uart3F8:
      return fmt::format("{} of UART 0x3F8 (port 0x{:X})", access.reg, access.location);
    case Target::Uart2F8:
      return fmt::format("{} of UART 0x2F8 (port 0x{:X})", access.reg, access.location);
    case Target::Pci:
      return fmt::format("{} of PCI configuration (port 0x{:X})", access.reg, access.location);
    case Target::SuperIo:
      return fmt::format("{} of the super-I/O (port 0x{:X})", access.reg, access.location);
    case Target::Chipset:
      return fmt::format("register {} of the chipset window (address 0x{:X})", access.reg, access.location);
    case Target::None:
      break;
  }
  if (access.mmio) {
    return fmt::format("unmapped MMIO address 0x{:X}", access.location);
  }
  return fmt::format("port 0x{:X} (no device)", access.location);
}

std::string Machine::describeHang() const {
  const std::string budget = formatDuration(config_.budgetNs);
  if (lastAccess_.isRead) {
    return fmt::format("polled {} past the {} budget", describe(lastAccess_), budget);
  }
  std::string reason = fmt::format("ran past the {} budget; last access a write to {}", budget, describe(lastAccess_));
  if (lastRead_.valid) {
    reason += fmt::format("; last register read: {}", describe(lastRead_));
  }
  return reason;
}

std::vector<MmioRegister> Machine::mmioRegisters() const {
  std::vector<MmioRegister> result;
  if (chipset_.present()) {
    result.push_back({chipset_.reg2770Address(), "W+0xEF2770"});
    result.push_back({chipset_.reg2774Address(), "W+0xEF2774"});
  }
  return result;
}

}  // namespace qor::emu
