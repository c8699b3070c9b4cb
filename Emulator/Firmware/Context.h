// The firmware context of the boot in progress: the services the thunks in
// the image's tables reach. The boot runner (or a test, or a fuzz harness)
// installs one with a ContextScope for as long as the image may call in.
//
// A thunk is a frame between two frames of the image, which carry no
// unwind information: nothing may throw through it. Every thunk runs its
// service call through serve(), which catches whatever the service throws,
// records it as a fault, and answers an error status instead.
#pragma once

#include "Firmware/EventLog.h"

#include <Uefi.h>

#include <exception>
#include <stdexcept>
#include <string>

namespace qor::emu {

class HandleDatabase;
class Pool;
class TaskPriority;
class PlatformInfoService;
class CpuInfoService;
class SetupStringService;

struct FirmwareContext {
  EventLog* events = nullptr;
  HandleDatabase* database = nullptr;
  Pool* pool = nullptr;
  TaskPriority* tpl = nullptr;
  PlatformInfoService* platformInfo = nullptr;
  CpuInfoService* cpuInfo = nullptr;
  SetupStringService* setupString = nullptr;

  // Records a call of a member the firmware does not provide.
  void unexpected(const char* member) const;
};

// The context installed now, or nullptr.
FirmwareContext* activeContext();

class ContextScope {
 public:
  // Throws std::logic_error when another context is active.
  explicit ContextScope(FirmwareContext& context);
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;
};

// The service a thunk needs; throws (inside serve) when the context lacks it.
template <typename Service>
Service& need(Service* service, const char* member) {
  if (service == nullptr) {
    throw std::logic_error(std::string(member) + " has no service in this firmware context");
  }
  return *service;
}

void recordThunkFault(const char* member, const char* what) noexcept;

// Runs one call of a thunk; `fallback` is answered when no context is
// active or the service throws.
template <typename Result, typename Call>
Result serve(const char* member, Result fallback, Call&& call) noexcept {
  FirmwareContext* context = activeContext();
  if (context == nullptr) {
    recordThunkFault(member, "called with no firmware context");
    return fallback;
  }
  try {
    return call(*context);
  } catch (const std::exception& error) {
    recordThunkFault(member, error.what());
  } catch (...) {
    recordThunkFault(member, "unknown exception");
  }
  return fallback;
}

// A member the firmware does not provide: answers EFI_UNSUPPORTED and
// records the call. The stand-in goes into members of other function
// types; it never reads its arguments, and the Microsoft x64 convention
// leaves their clean-up to the caller, so any member may point at it.
template <const char* Member>
EFI_STATUS EFIAPI UnexpectedMember() {
  return serve(Member, EFI_UNSUPPORTED, [](FirmwareContext& c) {
    c.unexpected(Member);
    return EFI_STATUS{EFI_UNSUPPORTED};
  });
}

template <typename Pointer, const char* Member>
Pointer unexpectedMember() {
  return reinterpret_cast<Pointer>(reinterpret_cast<void*>(&UnexpectedMember<Member>));
}

}  // namespace qor::emu
