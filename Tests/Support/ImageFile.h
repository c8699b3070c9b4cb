// Reading, patching and writing the bytes of a built image in a test: the
// file, a little-endian field at an offset, and where a PE32+ image's entry
// point lies in the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace qor::test {

using Bytes = std::vector<std::uint8_t>;

// The whole file in one read (a sanitizer build's emulator is over 100 MB;
// a byte-by-byte copy of it took seconds).
inline Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  Bytes bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

inline void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

template <typename T>
T at(const Bytes& b, std::size_t offset) {
  T v{};
  std::memcpy(&v, b.data() + offset, sizeof(T));
  return v;
}

// The file offset and RVA of a PE32+ image's entry point; {0, 0} when no
// section holds it.
inline std::pair<std::size_t, std::uint32_t> peEntryOf(const Bytes& pe) {
  const auto coff = at<std::uint32_t>(pe, 0x3C) + 4;
  const auto sections = at<std::uint16_t>(pe, coff + 2);
  const auto optionalSize = at<std::uint16_t>(pe, coff + 16);
  const std::size_t optional = coff + 20;
  const auto entry = at<std::uint32_t>(pe, optional + 16);
  for (std::size_t i = 0; i < sections; ++i) {
    const std::size_t h = optional + optionalSize + i * 40;
    const auto va = at<std::uint32_t>(pe, h + 12);
    const auto rawSize = at<std::uint32_t>(pe, h + 16);
    const auto raw = at<std::uint32_t>(pe, h + 20);
    if (entry >= va && entry < va + rawSize) {
      return {raw + (entry - va), entry};
    }
  }
  return {0, 0};
}

}  // namespace qor::test
