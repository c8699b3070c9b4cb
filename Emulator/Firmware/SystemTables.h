// The system table, boot services and runtime services tables with their
// headers sealed (signature, revision, size, CRC32), and the configuration
// table (an ACPI stand-in and the HOB list). The boot services members
// reach the handle database, pool and task priority of the active
// firmware context; every member the firmware does not provide answers
// EFI_UNSUPPORTED and is recorded as an unexpected call.
#pragma once

#include <Uefi.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qor::emu {

struct SystemTablesConfig {
  bool configurationTables = true;  // false: NumberOfTableEntries is 0
  void* hobList = nullptr;          // the HOB list's first HOB; nullptr: no HOB list entry
  std::u16string vendor = u"QorCpuVr emulated firmware";
  std::uint32_t firmwareRevision = 0x00010000;
  // The configuration table entry by entry, in place of the one built from
  // the fields above (a harness offering a table of its own shape: a HOB
  // list entry with a NULL VendorTable, a foreign GUID, two HOB lists). An
  // empty list is no configuration table at all.
  std::optional<std::vector<EFI_CONFIGURATION_TABLE>> entries;
  // The boot services provided, by member name ("RaiseTPL",
  // "InstallMultipleProtocolInterfaces"), in place of all the firmware
  // has: every other member answers as one the firmware does not provide
  // (a test of code that may call these and no others). A name of no
  // member the firmware provides is refused with std::invalid_argument.
  std::optional<std::vector<std::string>> bootServices;
};

class SystemTables {
 public:
  explicit SystemTables(const SystemTablesConfig& config);
  SystemTables(const SystemTables&) = delete;
  SystemTables& operator=(const SystemTables&) = delete;

  [[nodiscard]] EFI_SYSTEM_TABLE* systemTable() { return &systemTable_; }
  [[nodiscard]] EFI_BOOT_SERVICES* bootServices() { return &bootServices_; }
  // True when the HOB list is an entry of the configuration table.
  [[nodiscard]] bool hobListInTable() const { return hobListInTable_; }

  // The CRC32 of the tables' headers (IEEE 802.3, as CalculateCrc32).
  static std::uint32_t crc32(const void* data, std::size_t size);

 private:
  SystemTablesConfig config_;
  EFI_SYSTEM_TABLE systemTable_{};
  EFI_BOOT_SERVICES bootServices_{};
  EFI_RUNTIME_SERVICES runtimeServices_{};
  std::vector<EFI_CONFIGURATION_TABLE> configurationTables_;
  std::vector<std::uint8_t> acpiStandIn_;
  bool hobListInTable_ = false;
};

}  // namespace qor::emu
