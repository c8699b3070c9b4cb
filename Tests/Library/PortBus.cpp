// The scripted port bus, and the bridge functions of EmulatorBridge.h over
// it: the kit's emulator bindings of IoLib and BaseLib compiled into this
// test reach the bus through them.
#include "PortBus.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include <EmulatorBridge.h>

namespace qor::test {
namespace {

// Far more accesses than any write or query of these libraries makes.
constexpr std::size_t kAccessBudget = 1u << 16;

// Serves both as the mask that cuts a value to its access width and as the reading given when
// there is no answer. Width 2 gives (1 << 16) - 1 = 0xffff. Width 4 is split off because shifting
// a 32-bit value by 32 is undefined.
std::uint32_t allOnes(std::uint8_t width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

// The padding counts the "0x" prefix, so a width of 4 characters leaves two digits: 1 prints as
// 0x01 for a byte and as 0x0001 for a word.
std::string valueText(std::uint32_t value, std::uint8_t width) {
  switch (width) {
    case 1:
      return fmt::format("{:#04x}", value);
    case 2:
      return fmt::format("{:#06x}", value);
    default:
      return fmt::format("{:#010x}", value);
  }
}

bool isReadOf(const Access& access, std::uint16_t port) {
  return access.kind == AccessKind::In && access.location == port;
}

}  // namespace

std::string entryText(const Access& access) {
  switch (access.kind) {
    case AccessKind::In:
      return fmt::format("in {:#x} {}", access.location, valueText(access.value, access.width));
    case AccessKind::Out:
      return fmt::format("out {:#x} {}", access.location, valueText(access.value, access.width));
    case AccessKind::MmioRead:
      return fmt::format("mmio_read {:#x} {}", access.location, valueText(access.value, 4));
    case AccessKind::MmioWrite:
      return fmt::format("mmio_write {:#x} {}", access.location, valueText(access.value, 4));
    case AccessKind::Call:
      return access.call;
  }
  // Reached only by a kind outside the enumerators, since each case above returns.
  return "?";
}

// Assigning a fresh bus also restores the access budget, and leaves references obtained from bus()
// valid.
void PortBus::reset() { *this = PortBus{}; }

void PortBus::answer(std::uint16_t port, std::vector<std::uint32_t> values) {
  if (values.empty()) {
    ADD_FAILURE() << fmt::format("no values to answer port {:#x} with", port);
    // Keeps the list non-empty, as size() - 1 in the reader below would otherwise wrap around and
    // index out of bounds.
    values.push_back(allOnes(4));
  }
  // The reader owns the values and its position, so answering the port again starts from the new
  // list's first value. With {1, 0}, successive reads give 1, 0, 0.
  readers_[port] = [values = std::move(values), next = std::size_t{0}]() mutable {
    const std::uint32_t value = values[std::min(next, values.size() - 1)];
    ++next;
    return value;
  };
}

void PortBus::answer(std::uint16_t port, Reader reader) { readers_[port] = std::move(reader); }

void PortBus::watch(std::uint16_t port, Watcher watcher) { watchers_[port] = std::move(watcher); }

void PortBus::note(std::string call) {
  // Notes draw on the same budget as accesses and are dropped once it is spent.
  if (spend()) {
    record_.push_back(Access{AccessKind::Call, 0, 0, 0, std::move(call)});
  }
}

std::vector<std::string> PortBus::transcript() const {
  std::vector<std::string> out;
  out.reserve(record_.size());
  for (const auto& access : record_) {
    out.push_back(entryText(access));
  }
  return out;
}

std::vector<std::string> PortBus::transcript(std::initializer_list<std::uint16_t> statusPorts) const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < record_.size(); ++i) {
    const auto& access = record_[i];
    const bool isStatus = std::any_of(statusPorts.begin(), statusPorts.end(),
                                      [&](std::uint16_t port) { return isReadOf(access, port); });
    if (!isStatus) {
      out.push_back(entryText(access));
      continue;
    }
    const auto port = static_cast<std::uint16_t>(access.location);
    std::size_t last = i;
    // Only adjacent reads of the same port merge; a write, a note or a read of another port ends
    // the run, even if that port is a status port too. Reads of 0x80, 0x80, 0x00 from port 0x71
    // become "wait 0x71 0x00", and a lone read becomes a wait as well.
    while (last + 1 < record_.size() && isReadOf(record_[last + 1], port)) {
      ++last;
    }
    out.push_back(fmt::format("wait {:#x} {}", port, valueText(record_[last].value, record_[last].width)));
    // The loop's own increment then moves to the first entry after the run.
    i = last;
  }
  return out;
}

std::vector<std::uint8_t> PortBus::bytesWritten(std::uint16_t port) const {
  std::vector<std::uint8_t> bytes;
  for (const auto& access : record_) {
    if (access.kind == AccessKind::Out && access.location == port) {
      // A wider write contributes its low byte only: 0x1234 adds 0x34.
      bytes.push_back(static_cast<std::uint8_t>(access.value));
    }
  }
  return bytes;
}

std::optional<std::uint32_t> PortBus::lastWritten(std::uint16_t port) const {
  // Looked up outside the record, so the value survives clearRecord(), unlike the result of
  // bytesWritten().
  const auto found = lastWritten_.find(port);
  if (found == lastWritten_.end()) {
    return std::nullopt;
  }
  return found->second;
}

// The first 65536 calls pass and the next one fails the test. The flag makes that failure appear
// once, however long the poll goes on. clearRecord() does not refill the budget.
bool PortBus::spend() {
  if (exhausted_) {
    return false;
  }
  if (++accesses_ > kAccessBudget) {
    exhausted_ = true;
    ADD_FAILURE() << fmt::format("more than {} accesses: a poll that never ends", kAccessBudget);
    return false;
  }
  return true;
}

std::uint32_t PortBus::portRead(std::uint16_t port, std::uint8_t width) {
  if (!spend()) {
    return allOnes(width);
  }
  std::uint32_t value = allOnes(width);
  const auto found = readers_.find(port);
  if (found == readers_.end()) {
    ADD_FAILURE() << fmt::format("read of port {:#x}, which the test does not answer", port);
  } else {
    // The reader runs before the read is recorded, so anything it notes comes ahead of the read.
    // Its answer is cut to the access width: 0x1234 read as a byte gives 0x34.
    value = found->second() & allOnes(width);
  }
  record_.push_back(Access{AccessKind::In, port, width, value, {}});
  return value;
}

void PortBus::portWrite(std::uint16_t port, std::uint8_t width, std::uint32_t value) {
  if (!spend()) {
    return;
  }
  value &= allOnes(width);
  record_.push_back(Access{AccessKind::Out, port, width, value, {}});
  // Stored before the watcher runs, so a watcher that asks lastWritten() sees this write, and
  // whatever it notes follows the write in the record.
  lastWritten_[port] = value;
  const auto found = watchers_.find(port);
  if (found != watchers_.end()) {
    found->second(value);
  }
}

std::uint32_t PortBus::mmioRead(std::uint64_t address) {
  if (!spend()) {
    return allOnes(4);
  }
  // The access fails the test but is still recorded, so the transcript shows where it happened.
  ADD_FAILURE() << fmt::format("memory read of {:#x}: no chipset window on this bus", address);
  record_.push_back(Access{AccessKind::MmioRead, address, 4, allOnes(4), {}});
  return allOnes(4);
}

void PortBus::mmioWrite(std::uint64_t address, std::uint32_t value) {
  if (!spend()) {
    return;
  }
  ADD_FAILURE() << fmt::format("memory write of {:#x}: no chipset window on this bus", address);
  record_.push_back(Access{AccessKind::MmioWrite, address, 4, value, {}});
}

// One instance, built on first use, serves the whole process, so answers and records carry over
// between tests until reset() is called.
PortBus& bus() {
  static PortBus instance;
  return instance;
}

}  // namespace qor::test

extern "C" {

uint32_t QorEmuPortRead(uint16_t Port, uint8_t Width) { return qor::test::bus().portRead(Port, Width); }

void QorEmuPortWrite(uint16_t Port, uint8_t Width, uint32_t Value) { qor::test::bus().portWrite(Port, Width, Value); }

uint32_t QorEmuMmioRead32(uint64_t Address) { return qor::test::bus().mmioRead(Address); }

void QorEmuMmioWrite32(uint64_t Address, uint32_t Value) { qor::test::bus().mmioWrite(Address, Value); }

// The interrupt flag and breakpoint bridges bypass the budget and the record: they change or read
// state only, and do not show up in a transcript.
uint8_t QorEmuGetInterruptFlag(void) { return qor::test::bus().interruptFlag(); }

void QorEmuSetInterruptFlag(uint8_t Enabled) { qor::test::bus().setInterruptFlag(Enabled); }

void QorEmuBreakpoint(void) { qor::test::bus().breakpoint(); }
}
