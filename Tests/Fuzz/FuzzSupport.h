// Pieces shared by the libFuzzer harnesses of the firmware code: a reader
// of the fuzz input and the failure report. Their firmware is the
// emulator's (FuzzFirmware.h).
//
// Host code: include the standard and fmt headers before any kit header, so
// the kit's macros (IN, OUT, CONST, VOID, ...) cannot reach them.
#pragma once

#include <fmt/format.h>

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

}  // namespace qor::emu::fuzz
