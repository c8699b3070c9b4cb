// UEFI vocabulary: the known GUIDs and statuses by name.
#include "Uefi/Uefi.h"

#include <Guid/GenericVariable.h>
#include <Guid/HobList.h>
#include <Protocol/CpuInfo.h>
#include <Protocol/DebugMask.h>
#include <Protocol/PlatformInfo.h>
#include <Protocol/QorCpuVrDxe.h>
#include <Protocol/SetupString.h>

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace qor::emu {

// Translates GUIDs and statuses to and from text with two constant tables, searched from the front
// so that the first matching row decides. A value outside the tables is written as hex, which
// parseGuid and parseStatusText read back. GUIDs are compared as raw memory, so on a little-endian
// machine guidLess does not follow the order of their text: a Data1 of 0x00000100 is stored as 00
// 01 00 00 and sorts before 0x00000001, stored as 01 00 00 00.
bool operator==(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

bool guidLess(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) < 0; }

namespace {

struct NamedGuid {
  const char* name;
  EFI_GUID guid;
};

// The size must be raised together with a new row. A size larger than the rows given would leave
// entries with a null name, which the comparison in parseGuid would then read.
const std::array<NamedGuid, 9> kKnownGuids{{
    {"gQorCpuVrDxeProtocolGuid", QOR_CPU_VR_DXE_PROTOCOL_GUID},
    {"gPlatformInfoProtocolGuid", PLATFORM_INFO_PROTOCOL_GUID},
    {"gCpuInfoProtocolGuid", CPU_INFO_PROTOCOL_GUID},
    {"gSetupStringProtocolGuid", SETUP_STRING_PROTOCOL_GUID},
    {"gSetupStringNamespaceGuid", SETUP_STRING_NAMESPACE_GUID},
    {"gEfiDebugMaskProtocolGuid", EFI_DEBUG_MASK_PROTOCOL_GUID},
    {"gEfiHobListGuid", HOB_LIST_GUID},
    {"gEfiGenericVariableGuid", EFI_GENERIC_VARIABLE_GUID},
    {"gEfiLoadedImageProtocolGuid", {0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}}},
}};

struct NamedStatus {
  const char* name;
  EFI_STATUS status;
};

// Errors carry the high bit and warnings do not, so equal low numbers stay distinct:
// EFI_WARN_UNKNOWN_GLYPH is 1 and EFI_LOAD_ERROR is 0x8000000000000001. The size follows the rows
// as in the table above.
const std::array<NamedStatus, 37> kStatuses{{
    {"EFI_SUCCESS", EFI_SUCCESS},
    {"EFI_LOAD_ERROR", EFI_LOAD_ERROR},
    {"EFI_INVALID_PARAMETER", EFI_INVALID_PARAMETER},
    {"EFI_UNSUPPORTED", EFI_UNSUPPORTED},
    {"EFI_BAD_BUFFER_SIZE", EFI_BAD_BUFFER_SIZE},
    {"EFI_BUFFER_TOO_SMALL", EFI_BUFFER_TOO_SMALL},
    {"EFI_NOT_READY", EFI_NOT_READY},
    {"EFI_DEVICE_ERROR", EFI_DEVICE_ERROR},
    {"EFI_WRITE_PROTECTED", EFI_WRITE_PROTECTED},
    {"EFI_OUT_OF_RESOURCES", EFI_OUT_OF_RESOURCES},
    {"EFI_VOLUME_CORRUPTED", EFI_VOLUME_CORRUPTED},
    {"EFI_VOLUME_FULL", EFI_VOLUME_FULL},
    {"EFI_NO_MEDIA", EFI_NO_MEDIA},
    {"EFI_MEDIA_CHANGED", EFI_MEDIA_CHANGED},
    {"EFI_NOT_FOUND", EFI_NOT_FOUND},
    {"EFI_ACCESS_DENIED", EFI_ACCESS_DENIED},
    {"EFI_NO_RESPONSE", EFI_NO_RESPONSE},
    {"EFI_NO_MAPPING", EFI_NO_MAPPING},
    {"EFI_TIMEOUT", EFI_TIMEOUT},
    {"EFI_NOT_STARTED", EFI_NOT_STARTED},
    {"EFI_ALREADY_STARTED", EFI_ALREADY_STARTED},
    {"EFI_ABORTED", EFI_ABORTED},
    {"EFI_ICMP_ERROR", EFI_ICMP_ERROR},
    {"EFI_TFTP_ERROR", EFI_TFTP_ERROR},
    {"EFI_PROTOCOL_ERROR", EFI_PROTOCOL_ERROR},
    {"EFI_INCOMPATIBLE_VERSION", EFI_INCOMPATIBLE_VERSION},
    {"EFI_SECURITY_VIOLATION", EFI_SECURITY_VIOLATION},
    {"EFI_CRC_ERROR", EFI_CRC_ERROR},
    {"EFI_END_OF_MEDIA", EFI_END_OF_MEDIA},
    {"EFI_END_OF_FILE", EFI_END_OF_FILE},
    {"EFI_INVALID_LANGUAGE", EFI_INVALID_LANGUAGE},
    {"EFI_COMPROMISED_DATA", EFI_COMPROMISED_DATA},
    {"EFI_WARN_UNKNOWN_GLYPH", EFI_WARN_UNKNOWN_GLYPH},
    {"EFI_WARN_DELETE_FAILURE", EFI_WARN_DELETE_FAILURE},
    {"EFI_WARN_WRITE_FAILURE", EFI_WARN_WRITE_FAILURE},
    {"EFI_WARN_BUFFER_TOO_SMALL", EFI_WARN_BUFFER_TOO_SMALL},
    {"EFI_WARN_STALE_DATA", EFI_WARN_STALE_DATA},
}};

}  // namespace

// Tries the known names first, matching case exactly, then the hex form, whose digits may be in
// either case.
std::optional<EFI_GUID> parseGuid(std::string_view text) {
  for (const auto& known : kKnownGuids) {
    if (text == known.name) {
      return known.guid;
    }
  }
  // Braces are removed as a pair; text with just one of them keeps it and fails the checks below.
  // Two different end characters mean at least two characters, so size() - 2 cannot wrap.
  if (!text.empty() && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
  }
  // XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return std::nullopt;
  }
  // from_chars stops quietly at the first character that is no hex digit, so the end pointer is
  // checked too: "12G4" parses as 0x12 but stops at G and is refused.
  auto hex = [&](std::size_t pos, std::size_t len, std::uint64_t& out) {
    auto [ptr, ec] = std::from_chars(text.data() + pos, text.data() + pos + len, out, 16);
    return ec == std::errc() && ptr == text.data() + pos + len;
  };
  std::uint64_t d1 = 0, d2 = 0, d3 = 0, d4 = 0, d5 = 0;
  if (!hex(0, 8, d1) || !hex(9, 4, d2) || !hex(14, 4, d3) || !hex(19, 4, d4) || !hex(24, 12, d5)) {
    return std::nullopt;
  }
  EFI_GUID g{};
  g.Data1 = static_cast<std::uint32_t>(d1);
  g.Data2 = static_cast<std::uint16_t>(d2);
  g.Data3 = static_cast<std::uint16_t>(d3);
  // The fourth group fills the first two bytes of Data4, high byte first: 8E3F gives 8E, then 3F.
  g.Data4[0] = static_cast<std::uint8_t>(d4 >> 8);
  g.Data4[1] = static_cast<std::uint8_t>(d4);
  for (int i = 0; i < 6; ++i) {
    // The shift falls from 40 to 0, which keeps the order of the text: 00A0C969723B is stored as
    // 00, A0, C9, 69, 72, 3B.
    g.Data4[2 + i] = static_cast<std::uint8_t>(d5 >> (8 * (5 - i)));
  }
  return g;
}

// Data1 to Data3 print as numbers and Data4 byte by byte, the layout parseGuid takes apart. The
// loaded image GUID reads 5B1B31A1-9562-11D2-8E3F-00A0C969723B.
std::string guidText(const EFI_GUID& g) {
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", g.Data1, g.Data2,
                     g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                     g.Data4[7]);
}

std::string guidName(const EFI_GUID& guid) {
  for (const auto& known : kKnownGuids) {
    if (known.guid == guid) {
      return known.name;
    }
  }
  return guidText(guid);
}

std::optional<EFI_STATUS> parseStatus(std::string_view name) {
  for (const auto& known : kStatuses) {
    if (name == known.name) {
      return known.status;
    }
  }
  return std::nullopt;
}

std::optional<EFI_STATUS> parseStatusText(std::string_view name) {
  if (auto known = parseStatus(name)) {
    return known;
  }
  // The hex form statusName gives a status without a name.
  if (name.size() > 2 && name[0] == '0' && (name[1] == 'x' || name[1] == 'X')) {
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(name.data() + 2, name.data() + name.size(), value, 16);
    // A missing digit, trailing characters or a value beyond 64 bits fails here and ends in
    // nullopt.
    if (ec == std::errc() && ptr == name.data() + name.size()) {
      return static_cast<EFI_STATUS>(value);
    }
  }
  return std::nullopt;
}

std::string statusName(EFI_STATUS status) {
  for (const auto& known : kStatuses) {
    if (known.status == status) {
      return known.name;
    }
  }
  // The width of 18 includes the 0x prefix and leaves 16 digits: 0x30 reads 0x0000000000000030.
  return fmt::format("{:#018x}", status);
}

}  // namespace qor::emu
