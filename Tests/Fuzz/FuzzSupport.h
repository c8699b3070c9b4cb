// Pieces shared by the libFuzzer harnesses of the firmware code: a reader
// of the fuzz input, the failure report, and a boot-services table whose
// every member stops the run unless the harness fills it with its own fake.
//
// Host code: include the standard and fmt headers before any kit header, so
// the kit's macros (IN, OUT, CONST, VOID, ...) cannot reach them.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include <Uefi.h>

namespace qor::emu::fuzz {

// A finding: name it and stop, so libFuzzer keeps the input as a crash.
template <typename... Args>
[[noreturn]] void fail(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stderr, "FUZZ FINDING: {}\n", fmt::format(format, std::forward<Args>(args)...));
  std::fflush(stderr);
  std::abort();
}

// Reads the fuzz input front to back; past its end every read gives zeros,
// so a short input still describes a whole platform.
class InputReader {
 public:
  explicit InputReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint8_t u8() { return offset_ < bytes_.size() ? bytes_[offset_++] : 0; }

  std::uint16_t u16() {
    const auto low = u8();
    return static_cast<std::uint16_t>(low | (u8() << 8));
  }

  std::uint64_t u64() {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(u8()) << (8 * i);
    return value;
  }

  // The bytes not read yet.
  [[nodiscard]] std::span<const std::uint8_t> rest() const { return bytes_.subspan(std::min(offset_, bytes_.size())); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

inline bool sameGuid(const EFI_GUID* a, const EFI_GUID& b) {
  return a != nullptr && std::memcmp(a, &b, sizeof(EFI_GUID)) == 0;
}

inline constexpr std::string_view kBootServiceNames[] = {
    "RaiseTPL", "RestoreTPL", "AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool", "FreePool",
    "CreateEvent", "SetTimer", "WaitForEvent", "SignalEvent", "CloseEvent", "CheckEvent",
    "InstallProtocolInterface", "ReinstallProtocolInterface", "UninstallProtocolInterface", "HandleProtocol",
    "Reserved", "RegisterProtocolNotify", "LocateHandle", "LocateDevicePath", "InstallConfigurationTable",
    "LoadImage", "StartImage", "Exit", "UnloadImage", "ExitBootServices", "GetNextMonotonicCount", "Stall",
    "SetWatchdogTimer", "ConnectController", "DisconnectController", "OpenProtocol", "CloseProtocol",
    "OpenProtocolInformation", "ProtocolsPerHandle", "LocateHandleBuffer", "LocateProtocol",
    "InstallMultipleProtocolInterfaces", "UninstallMultipleProtocolInterfaces", "CalculateCrc32", "CopyMem",
    "SetMem", "CreateEventEx"};

inline constexpr std::size_t kBootServiceCount = (sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / 8;
static_assert(std::size(kBootServiceNames) == kBootServiceCount, "one name per boot service");

// Stands in for the boot service in slot Slot: the code under test has no
// business calling it.
template <std::size_t Slot>
EFIAPI void unexpectedBootService() {
  fail("unexpected call of boot service {}", kBootServiceNames[Slot]);
}

template <std::size_t... Slot>
void fillUnexpected(EFI_BOOT_SERVICES& services, std::index_sequence<Slot...>) {
  using Stub = void(EFIAPI*)();
  const std::array<Stub, kBootServiceCount> stubs{&unexpectedBootService<Slot>...};
  auto* slots = reinterpret_cast<std::uint8_t*>(&services) + sizeof(EFI_TABLE_HEADER);
  std::memcpy(slots, stubs.data(), sizeof(stubs));
}

// A boot-services table whose members all stop the run; the harness then
// sets the few it answers.
inline EFI_BOOT_SERVICES strictBootServices() {
  EFI_BOOT_SERVICES services{};
  services.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  services.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  fillUnexpected(services, std::make_index_sequence<kBootServiceCount>{});
  return services;
}

}  // namespace qor::emu::fuzz
