// The firmware of the firmware harnesses: the emulator's own services
// (Firmware/), the ones the boot runner composes, built afresh for every
// input: the system table with its boot services thunks, the handle
// database, the pool, the task priority. The harness installs the protocol
// it fuzzes on a firmware handle and makes the lookups answer the statuses
// of its input through the database's injected faults.
//
// The pool is held strict: every block is an exactly sized heap allocation
// (so AddressSanitizer sees a read or write one byte past it), and the
// fill shows a read of bytes never written. A fault the services noted (a
// member the firmware does not provide, a FreePool of no live block, a
// TPL lowered by a raise, a registration key never handed out) and a pool
// request no boot-services driver makes (NULL buffer pointer, another pool
// type, a block near a megabyte) are findings: check() names them.
#pragma once

#include "Firmware/Context.h"
#include "Firmware/EventLog.h"
#include "Firmware/FaultInjector.h"
#include "Firmware/HandleDatabase.h"
#include "Firmware/Pool.h"
#include "Firmware/SystemTables.h"
#include "Firmware/TaskPriority.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <Uefi.h>

namespace qor::emu::fuzz {

struct HarnessFirmwareConfig {
  EFI_TPL tpl = TPL_APPLICATION;           // the level the code under test runs at
  std::uint64_t failAt = 0;                // the Nth pool allocation fails (0: none)
  std::vector<StatusFault> faults;         // statuses the boot services answer
  bool interfaceOnError = false;           // a failed lookup still writes the interface
  SystemTablesConfig tables;               // the configuration table's shape
};

class HarnessFirmware {
 public:
  explicit HarnessFirmware(const HarnessFirmwareConfig& config);
  ~HarnessFirmware();
  HarnessFirmware(const HarnessFirmware&) = delete;
  HarnessFirmware& operator=(const HarnessFirmware&) = delete;

  [[nodiscard]] EFI_SYSTEM_TABLE* systemTable() { return tables_.systemTable(); }
  [[nodiscard]] EFI_BOOT_SERVICES* bootServices() { return tables_.bootServices(); }
  // The image handle, a handle of the database.
  [[nodiscard]] EFI_HANDLE imageHandle() const { return imageHandle_; }
  // Puts an interface on a new firmware handle, as a platform driver would.
  EFI_HANDLE installByFirmware(const EFI_GUID& guid, void* interface);

  [[nodiscard]] const EventLog& events() const { return events_; }
  [[nodiscard]] const HandleDatabase& database() const { return database_; }
  [[nodiscard]] EFI_TPL tpl() const { return tpl_.current(); }

  // The events of one kind, in order.
  template <typename Event>
  [[nodiscard]] std::vector<Event> eventsOf() const {
    std::vector<Event> out;
    for (const auto& e : events_.events()) {
      if (const auto* p = std::get_if<Event>(&e)) out.push_back(*p);
    }
    return out;
  }
  // A finding for every event of another kind than the ones named: a boot
  // service the code under test has no business calling.
  template <typename... Allowed>
  void allowOnly(std::string_view who) const {
    for (const auto& e : events_.events()) {
      const bool allowed = (std::holds_alternative<Allowed>(e) || ...);
      if (!allowed) unexpectedEvent(who, e);
    }
  }

  // A finding for every fault the services noted and every pool request a
  // boot-services driver never makes; call it right after the code under
  // test returns.
  void check() const;

  // Pool, as the harnesses look at it.
  [[nodiscard]] std::optional<std::size_t> sizeOf(const void* block) const { return pool_.liveSize(block); }
  [[nodiscard]] std::size_t liveCount() const { return pool_.liveCount(); }
  [[nodiscard]] std::vector<void*> liveBlocks() const;
  [[nodiscard]] std::uint64_t allocations() const { return pool_.allocations(); }
  // From now on, the nth allocation fails (0: none).
  void armFailure(std::uint32_t nth) { pool_.setFailAt(nth == 0 ? 0 : pool_.allocations() + nth); }
  // Frees every live block behind the code under test's back (list nodes,
  // which the driver never frees).
  void releaseAll() { pool_.releaseLive(); }

 private:
  [[noreturn]] static void unexpectedEvent(std::string_view who, const BootEvent& event);

  EventLog events_;
  HandleDatabase database_;
  Pool pool_;
  TaskPriority tpl_;
  SystemTables tables_;
  FirmwareContext context_;
  std::optional<ContextScope> scope_;
  EFI_HANDLE imageHandle_ = nullptr;
};

// The firmware of the input being run.
HarnessFirmware& firmware();

}  // namespace qor::emu::fuzz
