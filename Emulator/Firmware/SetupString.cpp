// The setup string store.
#include "Firmware/SetupString.h"

#include "Firmware/Context.h"
#include "Uefi/Uefi.h"

#include <fmt/format.h>

#include <cstring>
#include <string>

namespace qor::emu {

namespace {

// Answers the setup string protocol for one setting. Firmware code calls SsGetString through the
// table built in the constructor; it finds the service in the active firmware context and passes
// the call to getString(). That method works out the value for this call, follows the
// ask-for-size-then-read pattern, and records one SetupStringEvent on each way out.
constexpr char kSetupStringMember0[] = "SetupString.Member0";
constexpr EFI_GUID kSetupNamespace = SETUP_STRING_NAMESPACE_GUID;

EFI_STATUS EFIAPI SsGetString(SETUP_STRING_PROTOCOL* self, EFI_GUID* ns, CHAR16* name, UINT64 reserved, UINT16* size,
                              VOID* buffer) {
  return serve("SetupString.GetString", EFI_STATUS{EFI_DEVICE_ERROR}, [&](FirmwareContext& c) {
    return need(c.setupString, "SetupString.GetString").getString(self, ns, name, reserved, size, buffer);
  });
}

// Text for the event log and for the name comparison: units from 0x80 up become '?', and a name is
// cut after max units.
std::string utf16ToText(const CHAR16* s, std::size_t max = 256) {
  std::string out;
  if (s == nullptr) {
    return "(null)";
  }
  for (std::size_t i = 0; i < max && s[i] != 0; ++i) {
    out.push_back(s[i] < 0x80 ? static_cast<char>(s[i]) : '?');
  }
  return out;
}

}  // namespace

SetupStringService::SetupStringService(const SetupStringConfig& config, EventLog& events)
    : config_(config), events_(events), faults_(config.faults) {
  protocol_.Member0 = unexpectedMember<VOID*, kSetupStringMember0>();
  protocol_.GetString = SsGetString;
}

EFI_STATUS SetupStringService::getString(SETUP_STRING_PROTOCOL* self, EFI_GUID* ns, CHAR16* name, UINT64 reserved,
                                         UINT16* size, VOID* buffer) {
  SetupStringEvent e;
  e.name = utf16ToText(name);
  e.setupNamespace = ns != nullptr && *ns == kSetupNamespace;
  if (size != nullptr) {
    e.offeredSize = *size;
  }
  // The one way out of getString(): it completes and logs the event, so a return that bypassed it
  // would leave the call unrecorded.
  auto answer = [&](EFI_STATUS status, SetupAnswer what, bool injected = false) {
    e.status = status;
    e.answer = what;
    e.injected = injected;
    if (size != nullptr && e.offeredSize != *size) {
      e.answeredSize = *size;
    }
    events_.add(e);
    return status;
  };
  // A wrong self or reserved argument is recorded as a fault, yet the call goes on and is answered
  // as usual.
  if (self != &protocol_) {
    events_.fault("SetupString.GetString called with another interface pointer");
  }
  if (reserved != 0) {
    events_.fault(fmt::format("SetupString.GetString fourth argument {:#x} is not zero", reserved));
  }
  // Counted before the argument checks, so a refused call or a size query also uses up the first
  // read.
  const std::uint64_t call = ++calls_;
  if (ns == nullptr || name == nullptr || size == nullptr) {
    return answer(EFI_INVALID_PARAMETER, SetupAnswer::NullArgument);
  }
  const UINT16 offered = *size;
  if (auto status = faults_.injected("SetupString.GetString")) {
    return answer(*status, SetupAnswer::Failed, true);
  }
  if (!e.setupNamespace || e.name != "ProcPwrPerf" || !config_.procPwrPerf) {
    return answer(EFI_NOT_FOUND, SetupAnswer::NotFound);
  }
  std::vector<std::uint8_t> value = *config_.procPwrPerf;
  // Stored bytes 1 2 3 with a size of 5 become 1 2 3 1 2; an empty value becomes that many zeros.
  if (call > 1 && config_.sizeAfterFirstRead) {
    const std::size_t n = *config_.sizeAfterFirstRead;
    std::vector<std::uint8_t> changed(n, 0);
    for (std::size_t i = 0; i < n && !value.empty(); ++i) {
      changed[i] = value[i % value.size()];
    }
    value = std::move(changed);
  }
  if (value.size() > offered) {
    *size = static_cast<UINT16>(value.size());
    e.answeredSize = *size;
    return answer(EFI_BUFFER_TOO_SMALL, SetupAnswer::TooSmall);
  }
  // Checked after the size, so a query with size 0 and no buffer gets the needed size rather than
  // this error.
  if (buffer == nullptr && !value.empty()) {
    return answer(EFI_INVALID_PARAMETER, SetupAnswer::NullBuffer);
  }
  if (!value.empty()) {
    std::memcpy(buffer, value.data(), value.size());
  }
  e.value = value;
  *size = config_.reportedSize.value_or(static_cast<UINT16>(value.size()));
  e.answeredSize = *size;
  const EFI_STATUS status = config_.successStatus;
  return answer(status, SetupAnswer::Served);
}

}  // namespace qor::emu
