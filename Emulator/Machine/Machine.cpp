// The I/O bus, the memory map, the virtual clock and the hang detection.
#include "Machine/Machine.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace qor::emu {

namespace {

// Carries each port or MMIO access to the region that decodes its address, then traces it, notes
// it and charges its cost to the virtual clock. The constructor builds the devices first and the
// region table from them, and every later lookup reads that table. Repeated equal port reads are
// treated as a spin-wait, and the clock may jump to the poll that sees a change. Faults are
// collected as texts along the way, and passing the time budget fixes a hang reason built from the
// last accesses.
constexpr std::uint32_t widthMask(std::uint8_t width) {
  // Shifting a 32-bit value by 32 is undefined, so widths of 4 and up take the full mask directly;
  // width 2 gives 0xFFFF.
  return width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1);
}

constexpr bool validWidth(std::uint8_t width) { return width == 1 || width == 2 || width == 4; }

// The device's name in the trace: the region's own string, which lives as
// long as the machine and its trace (the trace refers to it).
std::string_view traceName(const Region* region) {
  return region != nullptr ? std::string_view(region->device) : std::string_view("none");
}

}  // namespace

std::string formatDuration(std::uint64_t ns) {
  // A unit is used only when it divides the time exactly, so nothing is rounded: 1,500,000 ns
  // prints as "1500 us". Zero is kept out of these branches and prints as "0 ns".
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

Machine::Machine(const MachineConfig& config) : config_(config), trace_(config.traceLimit) {
  cmos_ = add(std::make_unique<Cmos>(config.cmos));
  for (const UartConfig& uart : config.uarts) {
    uarts_.push_back(add(std::make_unique<Uart16550>(uart)));
  }
  pci_ = add(std::make_unique<PciConfigMechanism>(config.chipset));
  superio_ = add(std::make_unique<SuperIo>(config.superio));
  chipset_ = add(std::make_unique<ChipsetWindow>(config.chipset));
  // The address map. Each device contributes its ranges here, and only
  // here: dispatch, trace names, hang reasons and idle skipping all read
  // this table.
  for (const auto& device : devices_) {
    for (Region& region : device->regions()) {
      addRegion(std::move(region));
    }
  }
}

// Runs only during construction. Later code keeps pointers into regions_ (regionAt's results, the
// access notes), and growing the vector after that would leave them dangling.
void Machine::addRegion(Region region) {
  for (const Region& other : regions_) {
    // Ranges are half-open, so neighbours may touch: a two-port region at 0x70 accepts another at
    // 0x72 but clashes with one at 0x71.
    if (other.space == region.space && region.base < other.base + other.size &&
        other.base < region.base + region.size) {
      throw std::logic_error(fmt::format("region {} at 0x{:X} overlaps region {} at 0x{:X}", region.device,
                                         region.base, other.device, other.base));
    }
  }
  if (region.space == AddressSpace::Io) {
    for (std::uint64_t port = region.base; port < region.base + region.size && port < portRegion_.size(); ++port) {
      // Stores the index the region is about to get, plus one, so this must run before the
      // push_back. The first region is stored as 1, leaving 0 for a port without a device. The
      // byte entries limit the table to 255 regions.
      portRegion_[port] = static_cast<std::uint8_t>(regions_.size() + 1);
    }
  }
  regions_.push_back(std::move(region));
}

const Region* Machine::regionAt(AddressSpace space, std::uint64_t location) const {
  if (space == AddressSpace::Io && location < portRegion_.size()) {
    const std::uint8_t index = portRegion_[location];
    return index != 0 ? &regions_[index - 1] : nullptr;
  }
  // Reached by memory addresses and by ports of 0x1000 and up. An address inside a memory region
  // but past its base, such as W+0xEF2772, yields nullptr and so counts as unmapped.
  for (const Region& region : regions_) {
    if (region.contains(space, location)) {
      // A memory-mapped register decodes the 32-bit access at its own
      // address only.
      return space == AddressSpace::Memory && location != region.base ? nullptr : &region;
    }
  }
  return nullptr;
}

void Machine::breakpoint() {
  cpu_.breakpoint(nowNs_);
  poll_ = {};
  for (const auto& device : devices_) {
    device->breakpoint();
  }
}

Uart16550& Machine::uart(std::uint16_t base) {
  // Reuses the const lookup; the cast is allowed because this overload is only called on a
  // non-const machine.
  return const_cast<Uart16550&>(std::as_const(*this).uart(base));
}

const Uart16550& Machine::uart(std::uint16_t base) const {
  std::string bases;
  for (const Uart16550* uart : uarts_) {
    if (uart->base() == base) {
      return *uart;
    }
    // Collected only for the exception text, which lists the configured bases when none matches.
    bases += fmt::format("{}0x{:X}", bases.empty() ? "" : " and ", uart->base());
  }
  throw std::out_of_range(fmt::format("no UART at 0x{:X} (the UARTs are at {})", base, bases));
}

// One byte of a split access, timed at nowNs_. The clock moves only after the whole access, so all
// its bytes share one time.
std::uint8_t Machine::readByte(std::uint16_t port) {
  const Region* region = regionAt(AddressSpace::Io, port);
  if (region == nullptr) {
    return 0xFF;
  }
  const RegionAnswer answer = region->read(port - region->base, 1, nowNs_);
  if (answer.refused != nullptr) {
    addFault(fmt::format("1-byte read of {} port 0x{:X} at {} ns ({})", region->label, port, nowNs_, answer.refused));
    return 0xFF;
  }
  return static_cast<std::uint8_t>(answer.value);
}

void Machine::writeByte(std::uint16_t port, std::uint8_t value) {
  const Region* region = regionAt(AddressSpace::Io, port);
  if (region == nullptr) {
    return;
  }
  if (const char* refused = region->write(port - region->base, 1, value, nowNs_)) {
    addFault(fmt::format("1-byte write 0x{:02X} to {} port 0x{:X} at {} ns ({})", value, region->label, port, nowNs_,
                         refused));
  }
}

std::uint32_t Machine::readPort(const Region* region, std::uint16_t port, std::uint8_t width) {
  // Only the first port's region decides whether the access goes through whole. Without a region,
  // or with a byte-wide one, the loop below looks up each port by itself, so one access may span
  // two devices or run into an empty port.
  if (region != nullptr && region->width > 1) {
    const RegionAnswer answer = region->read(port - region->base, width, nowNs_);
    if (answer.refused != nullptr) {
      addFault(fmt::format("{}-byte read of {} port 0x{:X} at {} ns ({})", width, region->label, port, nowNs_,
                           answer.refused));
      return widthMask(width);
    }
    return answer.value;
  }
  std::uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    // The lowest port supplies the lowest byte: 0x34 then 0x12 reads as 0x1234. The cast wraps the
    // port number from 0xFFFF to 0.
    value |= static_cast<std::uint32_t>(readByte(static_cast<std::uint16_t>(port + i))) << (8 * i);
  }
  return value;
}

std::uint64_t Machine::skippablePolls(const Region* region, std::uint16_t port) const {
  const std::uint64_t cost = config_.portCostNs;
  // A zero cost would divide by zero below, and once the machine is hung each poll is made one by
  // one.
  if (region == nullptr || !region->nextChange || cost == 0 || hung_) {
    return 0;
  }
  // The wait is rounded up to whole polls. With the clock at 1000, a cost of 1000 and a change at
  // 2500, two polls are skipped and the next one, at 3000, sees the change.
  const std::optional<std::uint64_t> next = region->nextChange(port - region->base, nowNs_);
  if (!next || *next <= nowNs_) {
    return 0;
  }
  // Polls at now, now + cost, ... read the same value while they come
  // before the change; the first one at or after it sees the change.
  std::uint64_t polls = *next == kNeverChanges ? std::numeric_limits<std::uint64_t>::max()
                                               : (*next - nowNs_ + cost - 1) / cost;
  // Without skipping, the boot is hung after the first poll that ends past
  // the budget; that poll is still made, so the skip stops before it.
  if (config_.budgetNs >= nowNs_) {
    // Rounded down, so the clock never skips past the budget. With 1000 ns left and a cost of 300,
    // three polls fit; the fourth is made for real and ends 200 ns over, which marks the hang.
    const std::uint64_t beforeHang = (config_.budgetNs - nowNs_) / cost;
    // This also bounds the count for a register that never changes, so polls times cost cannot
    // overflow in portRead.
    polls = std::min(polls, beforeHang);
  } else {
    polls = 0;
  }
  return polls;
}

std::uint32_t Machine::portRead(std::uint16_t port, std::uint8_t width) {
  const Region* region = regionAt(AddressSpace::Io, port);
  // Name and selector are fetched before the read, so the trace describes the device as the access
  // found it.
  const char* reg = region != nullptr ? region->registerName(port - region->base, true) : nullptr;
  const std::uint32_t selector = region != nullptr && region->selector ? region->selector() : 0;
  // The device is not touched, but the attempt is still traced, noted and charged like any other
  // access.
  if (!validWidth(width)) {
    const std::uint64_t t = nowNs_;
    addFault(fmt::format("{}-byte read of port 0x{:X} at {} ns (ports take 1, 2 or 4 bytes)", width, port, t));
    trace_.record(t, TraceOp::In, port, width, 0xFFFFFFFF, traceName(region),
                  reg != nullptr ? reg : "", selector);
    note(true, false, region, port, reg);
    poll_ = {};
    advance(config_.portCostNs);
    return 0xFFFFFFFF;
  }
  std::uint32_t value = readPort(region, port, width);
  // The read has already been made, so skipping starts at the second equal read at the earliest,
  // and only if the value has not changed in between.
  if (config_.idleSkip && poll_.valid && poll_.port == port && poll_.width == width && poll_.value == value) {
    // A spin-wait: this read and the polls after it would answer `value`
    // until the register changes; answer the first poll that sees the change.
    if (const std::uint64_t polls = skippablePolls(region, port); polls != 0) {
      trace_.skip(polls, polls * config_.portCostNs);
      nowNs_ += polls * config_.portCostNs;
      // The first answer stands for the first of the skipped polls; this one is the poll at the
      // new time, and its value is what gets traced and returned.
      value = readPort(region, port, width);
    }
  }
  trace_.record(nowNs_, TraceOp::In, port, width, value, traceName(region),
                reg != nullptr ? reg : "", selector);
  // Must come before advance(), which may build the hang reason from this note.
  note(true, false, region, port, reg);
  poll_ = PollRun{true, port, width, value};
  advance(config_.portCostNs);
  return value;
}

void Machine::portWrite(std::uint16_t port, std::uint8_t width, std::uint32_t value) {
  const std::uint64_t t = nowNs_;
  const Region* region = regionAt(AddressSpace::Io, port);
  const char* reg = region != nullptr ? region->registerName(port - region->base, false) : nullptr;
  // Taken before the write: for a write to the CMOS index port the record keeps the index that was
  // selected until then.
  const std::uint32_t selector = region != nullptr && region->selector ? region->selector() : 0;
  if (!validWidth(width)) {
    addFault(fmt::format("{}-byte write 0x{:X} to port 0x{:X} at {} ns (ports take 1, 2 or 4 bytes)", width, value,
                         port, t));
  } else {
    // Cut to the access width first, so device, trace and fault texts agree on the value: a 1-byte
    // write of 0x1234 becomes 0x34.
    value &= widthMask(width);
    if (region != nullptr && region->width > 1) {
      if (const char* refused = region->write(port - region->base, width, value, t)) {
        addFault(fmt::format("{}-byte write 0x{:X} to {} port 0x{:X} at {} ns ({})", width, value, region->label, port,
                             t, refused));
      }
    } else {
      for (unsigned i = 0; i < width; ++i) {
        // The low byte goes out first: a 2-byte write of 0x1234 to 0x3F8 puts 0x34 on 0x3F8 and
        // 0x12 on 0x3F9.
        writeByte(static_cast<std::uint16_t>(port + i), static_cast<std::uint8_t>(value >> (8 * i)));
      }
    }
  }
  trace_.record(t, TraceOp::Out, port, width, value, traceName(region),
                reg != nullptr ? reg : "", selector);
  note(false, false, region, port, reg);
  poll_ = {};
  advance(config_.portCostNs);
}

std::uint32_t Machine::mmioRead32(std::uint64_t address) {
  const std::uint64_t t = nowNs_;
  const Region* region = regionAt(AddressSpace::Memory, address);
  const char* reg = region != nullptr ? region->registerName(address - region->base, true) : nullptr;
  std::uint32_t value = 0xFFFFFFFFu;
  if (region != nullptr) {
    value = region->read(address - region->base, 4, t).value;
  } else {
    addFault(fmt::format("MMIO read of unmapped address 0x{:X} at {} ns", address, t));
  }
  trace_.record(t, TraceOp::MmioRead, address, 4, value, traceName(region),
                reg != nullptr ? reg : "");
  note(true, true, region, address, reg);
  poll_ = {};
  advance(config_.mmioCostNs);
  return value;
}

void Machine::mmioWrite32(std::uint64_t address, std::uint32_t value) {
  const std::uint64_t t = nowNs_;
  const Region* region = regionAt(AddressSpace::Memory, address);
  const char* reg = region != nullptr ? region->registerName(address - region->base, false) : nullptr;
  if (region != nullptr) {
    region->write(address - region->base, 4, value, t);
  } else {
    addFault(fmt::format("MMIO write 0x{:08X} to unmapped address 0x{:X} at {} ns", value, address, t));
  }
  trace_.record(t, TraceOp::MmioWrite, address, 4, value, traceName(region),
                reg != nullptr ? reg : "");
  note(false, true, region, address, reg);
  poll_ = {};
  advance(config_.mmioCostNs);
}

void Machine::note(bool isRead, bool mmio, const Region* region, std::uint64_t location, const char* reg) {
  lastAccess_ = AccessNote{true, isRead, mmio, region, location, reg};
  // Writes leave lastRead_ alone, so a hang that ends on a write can still name the register last
  // read.
  if (isRead) {
    lastRead_ = lastAccess_;
  }
}

void Machine::advance(std::uint64_t costNs) {
  // The clock stops at the largest 64-bit value instead of wrapping, since a wrapped clock would
  // run backwards and could fall below the budget again.
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - nowNs_;
  nowNs_ += costNs < room ? costNs : room;
  // Ending exactly on the budget is not a hang. The reason is built once, at the access that
  // crosses the budget, and later accesses do not change it.
  if (!hung_ && nowNs_ > config_.budgetNs) {
    hung_ = true;
    hangReason_ = describeHang();
  }
}

void Machine::settle() {
  for (const auto& device : devices_) {
    device->advanceTo(nowNs_);
  }
}

void Machine::setInterruptFlag(bool enabled) {
  // Only real changes of the flag count: a second cli keeps the value saved by the first, and a
  // second sti checks nothing. This relies on the CPU's flag being updated after the comparison.
  if (!enabled && cpu_.interruptFlag()) {
    cf8AtCli_ = pci_->address();
  } else if (enabled && !cpu_.interruptFlag() && pci_->address() != cf8AtCli_) {
    addFault(fmt::format("0xCF8 holds 0x{:08X} when interrupts come back on at {} ns; it held 0x{:08X} when they went off",
                         pci_->address(), nowNs_, cf8AtCli_));
  }
  cpu_.setInterruptFlag(enabled);
  poll_ = {};
}

void Machine::checkEndOfBoot() {
  // Brings the lazily timed devices up to the current time, so the checks below do not judge a
  // stale state.
  settle();
  std::vector<std::string> found;
  for (const auto& device : devices_) {
    device->endOfBootFaults(found);
  }
  for (std::string& text : found) {
    addFault(std::move(text));
  }
  if (!cpu_.interruptFlag()) {
    addFault("interrupts left disabled at the end of the boot");
  }
}

void Machine::addFault(std::string text) {
  // Counts every fault, including those whose text is not kept, so faults() can give the
  // remainder: 300 faults give 256 texts and "... and 44 more faults".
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
  if (access.region != nullptr) {
    if (access.mmio) {
      return fmt::format("register {} of {} (address 0x{:X})", access.reg, access.region->title, access.location);
    }
    return fmt::format("{} of {} (port 0x{:X})", access.reg, access.region->title, access.location);
  }
  if (access.mmio) {
    return fmt::format("unmapped MMIO address 0x{:X}", access.location);
  }
  return fmt::format("port 0x{:X} (no device)", access.location);
}

std::string Machine::lastAccessText() const {
  if (!lastAccess_.valid) {
    return "no access";
  }
  return fmt::format("a {} {} at {}", lastAccess_.isRead ? "read of" : "write to", describe(lastAccess_),
                     formatDuration(nowNs_));
}

std::string Machine::describeHang() const {
  const std::string budget = formatDuration(config_.budgetNs);
  // A last access that was a read is taken as the poll that used up the time. After a write, the
  // last read is added as a hint of what the guest was waiting for.
  if (lastAccess_.isRead) {
    return fmt::format("polled {} past the {} budget", describe(lastAccess_), budget);
  }
  std::string reason = fmt::format("ran past the {} budget; last access a write to {}", budget, describe(lastAccess_));
  if (lastRead_.valid) {
    reason += fmt::format("; last register read: {}", describe(lastRead_));
  }
  return reason;
}

MachineSnapshot Machine::snapshot() const {
  MachineSnapshot s;
  // Nothing here advances the lazily timed devices; call settle() or checkEndOfBoot() first if
  // their state must match nowNs_.
  for (const auto& device : devices_) {
    device->snapshot(s);
  }
  IoSnapshot io;
  io.trace = trace_.copyRecords();
  for (const auto& t : io.trace) {
    // One record can stand for several accesses, so the repeat counts are summed instead of
    // counting records.
    io.accesses += t.repeat;
  }
  io.dropped = trace_.dropped();
  io.virtualTimeNs = nowNs_;
  io.portCostNs = config_.portCostNs;
  io.mmioCostNs = config_.mmioCostNs;
  // Moved, not copied: the trace is the bulk of a serial-heavy boot's record
  // (some 200 KiB), and a second copy of it costs as much as the first.
  s.io = std::move(io);
  s.interruptFlag = cpu_.interruptFlag();
  s.breakpoints = cpu_.breakpoints();
  return s;
}

std::vector<MmioRegister> Machine::mmioRegisters() const {
  std::vector<MmioRegister> result;
  for (const Region& region : regions_) {
    if (region.space == AddressSpace::Memory) {
      // Offset 0 is enough to name the register, because a memory region answers only at its base.
      result.push_back({region.base, region.registerName(0, true)});
    }
  }
  return result;
}

}  // namespace qor::emu
