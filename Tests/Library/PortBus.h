// A scripted port bus in place of the emulated machine: the bridge
// functions of EmulatorBridge.h land here. Each port a test reads is
// answered from a list of values (the last one repeats) or by a function;
// every access is recorded in order, together with the firmware calls a
// test notes as they are made (the events of the emulator's firmware
// services, rendered as text), so a test compares whole transcripts.
//
// Host code only: this header pulls in no kit header, so a test includes it
// (and its other host headers) before the kit's, whose macros (IN, OUT,
// CONST, VOID, ...) must not reach the standard library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qor::test {

enum class AccessKind { In, Out, MmioRead, MmioWrite, Call };

struct Access {
  AccessKind kind = AccessKind::In;
  std::uint64_t location = 0;  // port or physical address
  std::uint8_t width = 0;      // bytes: 1, 2 or 4
  std::uint32_t value = 0;
  std::string call;  // AccessKind::Call only
};

// "in 0x71 0x01", "out 0xcf8 0x800000fc", "mmio_write 0xfdef2770 0x00001010",
// or the noted call as it was noted.
std::string entryText(const Access& access);

class PortBus {
 public:
  using Reader = std::function<std::uint32_t()>;
  using Watcher = std::function<void(std::uint32_t)>;

  // No answers, no watchers, an empty record, interrupts enabled.
  void reset();

  // Reads of the port give these values in order; the last one repeats.
  void answer(std::uint16_t port, std::vector<std::uint32_t> values);
  // Reads of the port give what the function returns at each read.
  void answer(std::uint16_t port, Reader reader);
  // Called with the value of every write to the port, after it is recorded.
  void watch(std::uint16_t port, Watcher watcher);

  // A call into the firmware, in the same record as the accesses.
  void note(std::string call);
  // Forget what was recorded so far; answers and watchers stay.
  void clearRecord() { record_.clear(); }

  [[nodiscard]] const std::vector<Access>& record() const { return record_; }
  // Every recorded access and call, one entry each.
  [[nodiscard]] std::vector<std::string> transcript() const;
  // As transcript(), but a run of reads of one of the statusPorts is one
  // "wait PORT VALUE" entry with the value that ended the run.
  [[nodiscard]] std::vector<std::string> transcript(std::initializer_list<std::uint16_t> statusPorts) const;
  // The bytes written to a port, in order.
  [[nodiscard]] std::vector<std::uint8_t> bytesWritten(std::uint16_t port) const;
  // The last value written to a port since reset(), if any.
  [[nodiscard]] std::optional<std::uint32_t> lastWritten(std::uint16_t port) const;
  [[nodiscard]] bool interruptsEnabled() const { return interruptFlag_; }
  [[nodiscard]] std::size_t breakpoints() const { return breakpoints_; }

  // The bridge's side.
  std::uint32_t portRead(std::uint16_t port, std::uint8_t width);
  void portWrite(std::uint16_t port, std::uint8_t width, std::uint32_t value);
  std::uint32_t mmioRead(std::uint64_t address);
  void mmioWrite(std::uint64_t address, std::uint32_t value);
  [[nodiscard]] std::uint8_t interruptFlag() const { return interruptFlag_ ? 1 : 0; }
  void setInterruptFlag(std::uint8_t enabled) { interruptFlag_ = enabled != 0; }
  void breakpoint() { ++breakpoints_; }

 private:
  // Counts one access; false once a test has made more than any of these
  // libraries needs, which means a poll that never ends: from then on every
  // read answers all ones (which ends every poll of these libraries) and
  // nothing more is recorded.
  bool spend();

  std::map<std::uint16_t, Reader> readers_;
  std::map<std::uint16_t, Watcher> watchers_;
  std::map<std::uint16_t, std::uint32_t> lastWritten_;
  std::vector<Access> record_;
  std::size_t accesses_ = 0;
  bool exhausted_ = false;
  bool interruptFlag_ = true;
  std::size_t breakpoints_ = 0;
};

// The bus behind the bridge functions of this test binary.
PortBus& bus();

}  // namespace qor::test
