// A bounds-checked cursor over the bytes of a file the user names (an image
// or its debug companion): every read checks that the bytes are there and
// throws SymbolError when they are not, so a truncated or hostile file is
// refused instead of read past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace qor::emu::symbols {

// A file that cannot be read as the object or debug information it claims to be.
class SymbolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ByteReader {
 public:
  ByteReader() = default;
  ByteReader(std::span<const std::uint8_t> bytes, std::string_view what) : bytes_(bytes), what_(what) {}

  [[nodiscard]] std::size_t offset() const { return offset_; }
  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  [[nodiscard]] std::size_t left() const { return bytes_.size() - offset_; }
  [[nodiscard]] bool atEnd() const { return offset_ >= bytes_.size(); }

  void seek(std::uint64_t offset) {
    if (offset > bytes_.size()) fail("offset past the end");
    offset_ = static_cast<std::size_t>(offset);
  }
  void skip(std::uint64_t count) {
    if (count > left()) fail("skip past the end");
    offset_ += static_cast<std::size_t>(count);
  }

  template <typename T>
  T fixed() {
    static_assert(std::is_trivially_copyable_v<T>);
    if (sizeof(T) > left()) fail("read past the end");
    T v{};
    std::memcpy(&v, bytes_.data() + offset_, sizeof(T));
    offset_ += sizeof(T);
    return v;
  }
  std::uint8_t u8() { return fixed<std::uint8_t>(); }
  std::uint16_t u16() { return fixed<std::uint16_t>(); }
  std::uint32_t u32() { return fixed<std::uint32_t>(); }
  std::uint64_t u64() { return fixed<std::uint64_t>(); }
  // An unsigned value of `width` bytes (1, 2, 4 or 8), little-endian.
  std::uint64_t unsignedOf(std::size_t width) {
    switch (width) {
      case 1: return u8();
      case 2: return u16();
      case 4: return u32();
      case 8: return u64();
      default: fail("unsupported field width");
    }
  }

  std::uint64_t uleb() {
    std::uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
      const std::uint8_t byte = u8();
      if (shift < 64) value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return value;
      if (shift > 70) fail("LEB128 value too long");
    }
  }
  std::int64_t sleb() {
    std::uint64_t value = 0;
    unsigned shift = 0;
    std::uint8_t byte = 0;
    do {
      byte = u8();
      if (shift < 64) value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      shift += 7;
      if (shift > 77) fail("LEB128 value too long");
    } while ((byte & 0x80) != 0);
    if (shift < 64 && (byte & 0x40) != 0) value |= ~std::uint64_t{0} << shift;
    return static_cast<std::int64_t>(value);
  }

  // A NUL-terminated string; its terminator must lie inside the bytes.
  std::string_view cstring() {
    const auto* start = bytes_.data() + offset_;
    const void* nul = std::memchr(start, 0, left());
    if (nul == nullptr) fail("string without its terminator");
    const auto length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - start);
    offset_ += length + 1;
    return {reinterpret_cast<const char*>(start), length};
  }
  // `count` bytes from here.
  std::span<const std::uint8_t> bytes(std::uint64_t count) {
    if (count > left()) fail("block past the end");
    auto block = bytes_.subspan(offset_, static_cast<std::size_t>(count));
    offset_ += static_cast<std::size_t>(count);
    return block;
  }
  // Throws unless [offset, offset + count) lies inside the bytes.
  void require(std::uint64_t offset, std::uint64_t count) const { (void)slice(offset, count); }
  // A reader of [offset, offset + count) of the same bytes.
  [[nodiscard]] ByteReader slice(std::uint64_t offset, std::uint64_t count) const {
    if (offset > bytes_.size() || count > bytes_.size() - offset) fail("block past the end");
    return {bytes_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(count)), what_};
  }

  [[noreturn]] void fail(std::string_view why) const {
    throw SymbolError(what_ + ": " + std::string(why) + " at offset " + std::to_string(offset_));
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::string what_;
  std::size_t offset_ = 0;
};

// The NUL-terminated string at `offset` of a string section.
inline std::string_view stringAt(std::span<const std::uint8_t> section, std::uint64_t offset, std::string_view what) {
  ByteReader r(section, what);
  r.seek(offset);
  return r.cstring();
}

}  // namespace qor::emu::symbols
