// Little-endian reads with bounds checks, over an image file or a laid-out
// image: the PE32+ loader's and the host image check's one reader of
// untrusted bytes.
#pragma once

#include "Loader/Image.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace qor::emu {

class CheckedBytes {
 public:
  CheckedBytes(std::span<const std::uint8_t> bytes, std::string_view what) : bytes_(bytes), what_(what) {}

  [[nodiscard]] std::uint64_t size() const { return bytes_.size(); }

  [[nodiscard]] bool contains(std::uint64_t offset, std::uint64_t length) const {
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }

  // The `length` bytes at `offset`; the caller checked contains().
  [[nodiscard]] std::span<const std::uint8_t> bytes(std::uint64_t offset, std::uint64_t length) const {
    return bytes_.subspan(offset, length);
  }

  // The value at `offset`; throws ImageError naming `field` when it lies
  // outside the bytes.
  template <typename T>
  [[nodiscard]] T read(std::uint64_t offset, std::string_view field) const {
    if (!contains(offset, sizeof(T))) {
      throw ImageError(fmt::format("{} at offset {:#x} outside the {}", field, offset, what_));
    }
    T value{};
    std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::string_view what_;
};

}  // namespace qor::emu
