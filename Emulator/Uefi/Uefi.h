// UEFI vocabulary of the emulator: GUID names and their text form, GUID
// comparison, and status names both ways. The scenario reader, the
// firmware services, the boot record and the report all name GUIDs and
// statuses through this one module.
#pragma once

#include <Uefi.h>

#include <optional>
#include <string>
#include <string_view>

namespace qor::emu {

// GUID text "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional), or a
// known name such as "gQorCpuVrDxeProtocolGuid".
std::optional<EFI_GUID> parseGuid(std::string_view text);
// Registry text form without braces, upper-case hex.
std::string guidText(const EFI_GUID& guid);
// The known name of a GUID, or its text.
std::string guidName(const EFI_GUID& guid);

bool operator==(const EFI_GUID& a, const EFI_GUID& b);
// A total order over GUIDs (byte-wise), for maps and sorted lists.
bool guidLess(const EFI_GUID& a, const EFI_GUID& b);

// Status names: "EFI_DEVICE_ERROR" and friends, both ways. A status
// without a name reads as its hex value ("0x8000000000000030").
std::optional<EFI_STATUS> parseStatus(std::string_view name);
std::string statusName(EFI_STATUS status);
// A name, or the hex form statusName gives a status without a name, so
// that every status survives statusName and back.
std::optional<EFI_STATUS> parseStatusText(std::string_view text);
// True for an error status (the high bit set); warnings are not errors.
constexpr bool statusIsError(EFI_STATUS status) { return (status >> 63) != 0; }

}  // namespace qor::emu
