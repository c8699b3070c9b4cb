// The handle database: handles in creation order, each carrying protocol
// interfaces under GUIDs; install (a new handle when the caller passes
// NULL), uninstall (a handle that loses its last interface goes), locate
// and handle lookups. Every install and uninstall is a ProtocolEvent.
#pragma once

#include "Firmware/EventLog.h"
#include "Firmware/FaultInjector.h"
#include "Record/BootRecord.h"

#include <Uefi.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace qor::emu {

struct HandleDatabaseConfig {
  // Statuses of "BootServices.LocateProtocol", "BootServices.InstallMultipleProtocolInterfaces"
  // and "BootServices.UninstallMultipleProtocolInterfaces".
  std::vector<StatusFault> faults;
  // An injected LocateProtocol error still writes the interface the lookup
  // would have found, as a firmware the caller must not trust on failure.
  bool interfaceOnError = false;
};

class HandleDatabase {
 public:
  HandleDatabase(const HandleDatabaseConfig& config, EventLog& events);
  HandleDatabase(const HandleDatabase&) = delete;
  HandleDatabase& operator=(const HandleDatabase&) = delete;

  using Pairs = std::vector<std::pair<EFI_GUID*, VOID*>>;

  // A new, empty handle (the image handle, a firmware handle).
  EFI_HANDLE newHandle();
  // The firmware puts an interface on a handle (no checks, no fault).
  void installByFirmware(EFI_HANDLE handle, const EFI_GUID& guid, VOID* interface);
  // The handle the image's own interfaces count as "on the image handle".
  void setImageHandle(EFI_HANDLE handle) { imageHandle_ = handle; }
  [[nodiscard]] EFI_HANDLE imageHandle() const { return imageHandle_; }

  // Boot services, as the image calls them.
  EFI_STATUS locateProtocol(EFI_GUID* protocol, VOID* registration, VOID** interface);
  EFI_STATUS handleProtocol(EFI_HANDLE handle, EFI_GUID* protocol, VOID** interface);
  EFI_STATUS installProtocolInterface(EFI_HANDLE* handle, EFI_GUID* protocol, EFI_INTERFACE_TYPE type,
                                      VOID* interface);
  EFI_STATUS uninstallProtocolInterface(EFI_HANDLE handle, EFI_GUID* protocol, VOID* interface);
  EFI_STATUS installMultiple(EFI_HANDLE* handle, const Pairs& pairs);
  EFI_STATUS uninstallMultiple(EFI_HANDLE handle, const Pairs& pairs);

  // One more status fault of these boot services, from now on (a test that
  // makes the next install or uninstall fail).
  void addFault(StatusFault fault) { faults_.add(std::move(fault)); }

  // The database as it stands: every interface on every live handle.
  [[nodiscard]] std::vector<ProtocolRecord> records() const;
  // Interfaces installed under a GUID, in database order.
  [[nodiscard]] std::vector<ProtocolRecord> find(const EFI_GUID& guid) const;

 private:
  struct Entry {
    EFI_GUID guid{};
    VOID* interface = nullptr;
    std::string installedBy;
  };
  struct Handle {
    std::size_t index = 0;
    std::vector<Entry> protocols;
    bool removed = false;
  };

  Handle* lookup(EFI_HANDLE handle);
  // `service` is the boot service the image called, as its events name it.
  EFI_STATUS install(const char* service, EFI_HANDLE* handle, const Pairs& pairs);
  EFI_STATUS uninstall(const char* service, EFI_HANDLE handle, const Pairs& pairs);
  // The events of one install or uninstall call: one for each pair, in
  // order, or one without a GUID for a call naming none. `reason` (why the
  // call was refused) goes on the pair numbered `atPair`, or on every pair
  // when that is none.
  void note(const char* service, bool install, const Pairs& pairs, const Handle* handle, EFI_STATUS status,
            bool injected, const char* reason = "", std::optional<std::size_t> atPair = std::nullopt);

  EventLog& events_;
  FaultInjector faults_;
  bool interfaceOnError_ = false;
  std::vector<std::unique_ptr<Handle>> handles_;
  EFI_HANDLE imageHandle_ = nullptr;
};

}  // namespace qor::emu
