// The I/O trace of the emulated machine: every port and MMIO access in the
// order the CPU made it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor::emu {

enum class TraceOp : std::uint8_t { In, Out, MmioRead, MmioWrite };

// "in", "out", "mmio_read", "mmio_write".
std::string_view traceOpName(TraceOp op);

struct TraceRecord {
  std::uint64_t tNs = 0;  // virtual time of the (first) access
  TraceOp op = TraceOp::In;
  std::uint64_t location = 0;  // port, or MMIO address
  std::uint8_t width = 1;      // bytes
  std::uint32_t value = 0;
  // The device that answered: "cmos", "uart0x3F8", "uart0x2F8", "pci",
  // "superio", "chipset", or "none" (no device decodes the location, or the
  // device there is configured absent).
  std::string device;
  std::uint64_t repeat = 1;  // a run of identical consecutive reads of one register folded into one record
  // The register by name as the device decoded it at that moment ("LSR",
  // "DLL", "CONFIG_DATA", "W+0xEF2770"); empty when no device answered.
  std::string reg = {};
  // What the device's index or address register selected when the access
  // began: the CMOS index, CONFIG_ADDRESS, or the super-I/O's logical
  // device (bits 15:8) and index (bits 7:0); 0 for other devices.
  std::uint32_t selector = 0;
  // Idle skipping: polls of this run that the guest did not have to make
  // because the machine answered with the state of the register's next
  // change at once, and the virtual time they stand for.
  std::uint64_t skipped = 0;
  std::uint64_t idleNs = 0;
};

// The record list. A read identical to the one just before it (same op,
// location, width and value) raises the repeat count of that record instead
// of adding one, so a poll of a status register costs one record however
// long it runs. At most `limit` records are stored; once the limit is
// reached further accesses are only counted (dropped()), and a poll still
// folds into the last record as long as nothing was dropped after it.
//
// The log keeps each access as a compact entry that refers to its device
// and register names, and builds the records (with the names as text) when
// they are read: an access of a serial-heavy boot then costs no string work,
// and the names are copied once, into the records that are read. So the
// names given to record() must stay as they are while the log lives: the
// machine gives its regions' names and its devices' register-name literals.
class TraceLog {
 public:
  explicit TraceLog(std::size_t limit) : limit_(limit) {}

  void record(std::uint64_t tNs, TraceOp op, std::uint64_t location, std::uint8_t width, std::uint32_t value,
              std::string_view device, std::string_view reg = {}, std::uint32_t selector = 0);
  // Polls skipped by the machine within the run of the last record: they
  // fold into it (when it was stored) and are counted in skipped().
  void skip(std::uint64_t polls, std::uint64_t idleNs);

  // The records so far; the reference stays valid until the next access.
  [[nodiscard]] const std::vector<TraceRecord>& records() const;
  // The records so far as a list of their own (for a boot record).
  [[nodiscard]] std::vector<TraceRecord> copyRecords() const;
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] std::uint64_t dropped() const { return dropped_; }
  [[nodiscard]] std::uint64_t accesses() const { return accesses_; }  // every access, stored or not
  [[nodiscard]] std::uint64_t skipped() const { return skipped_; }    // polls answered by idle skipping
  [[nodiscard]] std::size_t limit() const { return limit_; }

 private:
  // Room for the records of a typical boot, so a serial-heavy one does not
  // move its records over and over while the list grows.
  static constexpr std::size_t kInitialCapacity = 1024;

  // One stored access.
  struct Entry {
    std::uint64_t tNs = 0;
    std::uint64_t location = 0;
    std::uint64_t repeat = 1;
    std::uint64_t skipped = 0;
    std::uint64_t idleNs = 0;
    std::string_view device;
    std::string_view reg;
    std::uint32_t value = 0;
    std::uint32_t selector = 0;
    TraceOp op = TraceOp::In;
    std::uint8_t width = 1;
  };

  [[nodiscard]] TraceRecord recordOf(const Entry& e) const;
  // The last entry changed: its record, if built, is built again.
  void touchLast() { built_ = std::min(built_, entries_.size() - 1); }

  std::size_t limit_;
  std::vector<Entry> entries_;
  // entries_[0, built_) as records, as they stand.
  mutable std::vector<TraceRecord> records_;
  mutable std::size_t built_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t accesses_ = 0;
  std::uint64_t skipped_ = 0;
  bool lastIsTail_ = false;  // the previous access went into entries_.back()
};

}  // namespace qor::emu
