// The handle database and its boot services.
#include "Firmware/HandleDatabase.h"

#include "Uefi/Uefi.h"

#include <algorithm>

namespace qor::emu {

// Keeps the handles in creation order and answers the protocol boot services from them. A handle
// given to the caller is the address of a Handle object, which stays put while handles_ grows
// because the vector holds only owning pointers. The single and multiple install calls meet in
// install, the uninstall calls in uninstall, and both report through note. A handle that lost its
// last interface is marked removed but stays in handles_, so lookups must skip it. The image
// handle must be set before firmware interfaces go on it, or their events lack the image flag.
HandleDatabase::HandleDatabase(const HandleDatabaseConfig& config, EventLog& events)
    : events_(events), faults_(config.faults), interfaceOnError_(config.interfaceOnError) {}

// Handles are numbered from 1, which leaves 0 free for events that concern no handle. Nothing is
// erased from handles_, so a number is not used twice: with 1 and 2 created and 2 removed, the
// next is 3.
EFI_HANDLE HandleDatabase::newHandle() {
  auto handle = std::make_unique<Handle>();
  handle->index = handles_.size() + 1;
  handles_.push_back(std::move(handle));
  return handles_.back().get();
}

// An unknown or removed handle is ignored without an event. A GUID already on the handle is added
// again, and handleProtocol then keeps answering with the earlier entry.
void HandleDatabase::installByFirmware(EFI_HANDLE handle, const EFI_GUID& guid, VOID* interface) {
  Handle* h = lookup(handle);
  if (h == nullptr) {
    return;
  }
  h->protocols.push_back({guid, interface, "firmware"});
  ProtocolEvent e;
  e.install = true;
  e.guid = guid;
  e.handle = h->index;
  e.imageHandle = handle == imageHandle_;
  e.by = "firmware";
  e.interface = reinterpret_cast<std::uintptr_t>(interface);
  events_.add(e);
}

// The caller's value is only compared with known addresses, not dereferenced, so NULL or a stale
// pointer just yields nullptr.
HandleDatabase::Handle* HandleDatabase::lookup(EFI_HANDLE handle) {
  for (auto& h : handles_) {
    if (h.get() == handle && !h->removed) {
      return h.get();
    }
  }
  return nullptr;
}

// The GUID pointer of each pair is dereferenced for its event, so a caller must not pass NULL
// ones.
void HandleDatabase::note(const char* service, bool install, const Pairs& pairs, const Handle* handle,
                          EFI_STATUS status, bool injected, const char* reason, std::optional<std::size_t> atPair) {
  ProtocolEvent e;
  e.install = install;
  e.service = service;
  e.handle = handle != nullptr ? handle->index : 0;
  e.imageHandle = handle != nullptr && handle == imageHandle_;
  e.by = "image";
  e.status = status;
  e.injected = injected;
  e.pairs = static_cast<std::uint32_t>(pairs.size());
  if (pairs.empty()) {
    e.reason = reason;
    events_.add(e);
    return;
  }
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    e.guid = *pairs[i].first;
    e.interface = reinterpret_cast<std::uintptr_t>(pairs[i].second);
    e.pair = static_cast<std::uint32_t>(i);
    // With three pairs and atPair 1, three events carry the same status but only the middle one
    // carries the reason.
    e.reason = !atPair || *atPair == i ? reason : "";
    events_.add(e);
  }
}

EFI_STATUS HandleDatabase::locateProtocol(EFI_GUID* protocol, VOID* registration, VOID** interface) {
  // This firmware has no RegisterProtocolNotify, so it never handed out a
  // registration key: a non-NULL one is a fault of the caller. The lookup
  // is answered as one without a key.
  if (registration != nullptr) {
    events_.fault("LocateProtocol with a registration key the firmware never handed out");
  }
  LocateEvent e;
  if (protocol != nullptr) {
    e.guid = *protocol;
  }
  auto answer = [&](EFI_STATUS status, bool injected = false) {
    e.status = status;
    e.injected = injected;
    events_.add(e);
    return status;
  };
  if (protocol == nullptr || interface == nullptr) {
    return answer(EFI_INVALID_PARAMETER);
  }
  // An injected error finds nothing. An injected warning is a success with
  // a caveat: the interface is found as usual and the warning answered.
  const auto injected = faults_.injected("BootServices.LocateProtocol", protocol);
  if (injected && statusIsError(*injected)) {
    *interface = nullptr;
    if (interfaceOnError_) {
      for (const auto& h : handles_) {
        for (const auto& p : h->protocols) {
          if (!h->removed && *interface == nullptr && p.guid == *protocol) {
            *interface = p.interface;
          }
        }
      }
    }
    return answer(*injected, true);
  }
  for (const auto& h : handles_) {
    if (h->removed) {
      continue;
    }
    for (const auto& p : h->protocols) {
      if (p.guid == *protocol) {
        *interface = p.interface;
        // With an injected warning the caller gets the interface and the warning status; a
        // protocol that is not in the database still ends in EFI_NOT_FOUND below.
        const EFI_STATUS status = injected.value_or(EFI_SUCCESS);
        return answer(status, injected.has_value());
      }
    }
  }
  *interface = nullptr;
  return answer(EFI_NOT_FOUND);
}

// A removed or unknown handle answers EFI_INVALID_PARAMETER, a live one without the GUID
// EFI_UNSUPPORTED. This lookup neither logs an event nor consults the injected faults.
EFI_STATUS HandleDatabase::handleProtocol(EFI_HANDLE handle, EFI_GUID* protocol, VOID** interface) {
  if (protocol == nullptr || interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Handle* h = lookup(handle);
  if (h == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (const auto& p : h->protocols) {
    if (p.guid == *protocol) {
      *interface = p.interface;
      return EFI_SUCCESS;
    }
  }
  *interface = nullptr;
  return EFI_UNSUPPORTED;
}

EFI_STATUS HandleDatabase::installProtocolInterface(EFI_HANDLE* handle, EFI_GUID* protocol, EFI_INTERFACE_TYPE type,
                                                    VOID* interface) {
  // The GUID is checked here because install dereferences it; a call refused at this point leaves
  // no event.
  if (type != EFI_NATIVE_INTERFACE || protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return install("InstallProtocolInterface", handle, {{protocol, interface}});
}

EFI_STATUS HandleDatabase::uninstallProtocolInterface(EFI_HANDLE handle, EFI_GUID* protocol, VOID* interface) {
  if (protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return uninstall("UninstallProtocolInterface", handle, {{protocol, interface}});
}

EFI_STATUS HandleDatabase::installMultiple(EFI_HANDLE* handle, const Pairs& pairs) {
  return install("InstallMultipleProtocolInterfaces", handle, pairs);
}

EFI_STATUS HandleDatabase::uninstallMultiple(EFI_HANDLE handle, const Pairs& pairs) {
  return uninstall("UninstallMultipleProtocolInterfaces", handle, pairs);
}

EFI_STATUS HandleDatabase::install(const char* service, EFI_HANDLE* handle, const Pairs& pairs) {
  if (handle == nullptr) {
    note(service, true, pairs, nullptr, EFI_INVALID_PARAMETER, false, "NULL handle");
    return EFI_INVALID_PARAMETER;
  }
  // One fault name covers the single and the multiple call, while the event names the service
  // really used. The NULL check above must come first, since *handle is read here.
  if (auto status = faults_.injected("BootServices.InstallMultipleProtocolInterfaces")) {
    note(service, true, pairs, *handle != nullptr ? lookup(*handle) : nullptr, *status, true);
    return *status;
  }
  Handle* target = nullptr;
  if (*handle != nullptr) {
    target = lookup(*handle);
    if (target == nullptr) {
      note(service, true, pairs, nullptr, EFI_INVALID_PARAMETER, false, "no such handle");
      return EFI_INVALID_PARAMETER;
    }
  }
  // Refuse a GUID already on the handle, or given twice: nothing is installed.
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const EFI_GUID* guid = pairs[i].first;
    bool duplicate = false;
    if (target != nullptr) {
      duplicate = std::any_of(target->protocols.begin(), target->protocols.end(),
                              [&](const Entry& p) { return p.guid == *guid; });
    }
    // Compares with the earlier pairs of the same call: for GUIDs A, B, A the match comes at i =
    // 2, j = 0, and the event of pair 2 gets the reason.
    for (std::size_t j = 0; j < i && !duplicate; ++j) {
      duplicate = *pairs[j].first == *guid;
    }
    if (duplicate) {
      note(service, true, pairs, target, EFI_INVALID_PARAMETER, false, "already on the handle", i);
      return EFI_INVALID_PARAMETER;
    }
  }
  // The new handle is created only after the checks, so a refused call leaves *handle and the
  // database as they were. An empty pair list with a NULL handle gets here too and yields a handle
  // without interfaces.
  if (target == nullptr) {
    *handle = newHandle();
    target = lookup(*handle);
  }
  for (const auto& pair : pairs) {
    target->protocols.push_back({*pair.first, pair.second, "image"});
  }
  note(service, true, pairs, target, EFI_SUCCESS, false);
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::uninstall(const char* service, EFI_HANDLE handle, const Pairs& pairs) {
  if (auto status = faults_.injected("BootServices.UninstallMultipleProtocolInterfaces")) {
    note(service, false, pairs, lookup(handle), *status, true);
    return *status;
  }
  Handle* target = lookup(handle);
  if (target == nullptr) {
    note(service, false, pairs, nullptr, EFI_INVALID_PARAMETER, false, "no such handle");
    return EFI_INVALID_PARAMETER;
  }
  // Every pair must be present with that interface, or nothing is removed.
  auto& ps = target->protocols;
  auto entryOf = [&](const std::pair<EFI_GUID*, VOID*>& pair) {
    return std::find_if(ps.begin(), ps.end(),
                        [&](const Entry& p) { return p.guid == *pair.first && p.interface == pair.second; });
  };
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (entryOf(pairs[i]) == ps.end()) {
      note(service, false, pairs, target, EFI_INVALID_PARAMETER, false, "not on the handle", i);
      return EFI_INVALID_PARAMETER;
    }
  }
  for (const auto& pair : pairs) {
    ps.erase(entryOf(pair));
  }
  note(service, false, pairs, target, EFI_SUCCESS, false);
  // Only the flag changes, so records and lookups skip the handle while its number stays taken. A
  // call with no pairs on an already empty handle removes it as well.
  if (target->protocols.empty()) {
    target->removed = true;
  }
  return EFI_SUCCESS;
}

std::vector<ProtocolRecord> HandleDatabase::records() const {
  std::vector<ProtocolRecord> out;
  for (const auto& h : handles_) {
    if (h->removed) {
      continue;
    }
    for (const auto& p : h->protocols) {
      ProtocolRecord r;
      r.handleIndex = h->index;
      r.handle = reinterpret_cast<std::uintptr_t>(h.get());
      r.guid = p.guid;
      r.interface = reinterpret_cast<std::uintptr_t>(p.interface);
      r.installedBy = p.installedBy;
      r.onImageHandle = h.get() == imageHandle_;
      out.push_back(r);
    }
  }
  return out;
}

// Filters a fresh snapshot from records, so later installs do not show in the result.
std::vector<ProtocolRecord> HandleDatabase::find(const EFI_GUID& guid) const {
  std::vector<ProtocolRecord> out;
  for (const auto& r : records()) {
    if (r.guid == guid) {
      out.push_back(r);
    }
  }
  return out;
}

}  // namespace qor::emu
