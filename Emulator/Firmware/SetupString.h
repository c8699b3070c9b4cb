// The setup string store: "ProcPwrPerf" in the setup namespace, with the
// buffer-size protocol of GetString. Records every answer with its sizes.
#pragma once

#include "Firmware/EventLog.h"
#include "Firmware/FaultInjector.h"

#include <Protocol/SetupString.h>
#include <Uefi.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace qor::emu {

struct SetupStringConfig {
  // Raw bytes of "ProcPwrPerf"; nullopt: the store has no such setting.
  std::optional<std::vector<std::uint8_t>> procPwrPerf;
  // From the second GetString call on, the value has this many bytes (the
  // stored bytes repeated), as if it changed between reads.
  std::optional<std::uint16_t> sizeAfterFirstRead;
  // GetString succeeds but reports this size.
  std::optional<std::uint16_t> reportedSize;
  // The status GetString answers on success (a warning).
  EFI_STATUS successStatus = EFI_SUCCESS;
  std::vector<StatusFault> faults;  // "SetupString.GetString"
};

class SetupStringService {
 public:
  SetupStringService(const SetupStringConfig& config, EventLog& events);
  SetupStringService(const SetupStringService&) = delete;
  SetupStringService& operator=(const SetupStringService&) = delete;

  [[nodiscard]] SETUP_STRING_PROTOCOL* protocol() { return &protocol_; }
  EFI_STATUS getString(SETUP_STRING_PROTOCOL* self, EFI_GUID* ns, CHAR16* name, UINT64 reserved, UINT16* size,
                       VOID* buffer);

 private:
  SetupStringConfig config_;
  EventLog& events_;
  FaultInjector faults_;
  SETUP_STRING_PROTOCOL protocol_{};
  std::uint64_t calls_ = 0;
};

}  // namespace qor::emu
