// The companion as gdb is given it (see GdbSymbolFile.h).
#include "Debug/GdbSymbolFile.h"

#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace qor::emu::debug {

namespace {

constexpr std::uint64_t kLinkageName = 0x6e;        // DW_AT_linkage_name
// Two bytes in LEB128, 0x87 0x40: the low seven bits 0x07 with the continuation bit set, then
// 0x2007 >> 7 = 0x40.
constexpr std::uint64_t kMipsLinkageName = 0x2007;  // DW_AT_MIPS_linkage_name
// Codes of the same encoded length that no producer assigns: 0x08 lies in
// the range DWARF has left unused since version 2; 0x3fff is the last
// vendor code.
constexpr std::uint8_t kIgnoredShort = 0x08;
constexpr std::uint8_t kIgnoredLong[2] = {0xff, 0x7f};
constexpr std::uint64_t kFormImplicitConst = 0x21;

// Reads one unsigned LEB128 number; throws past `end`.
std::uint64_t uleb(const std::vector<std::uint8_t>& bytes, std::size_t& at, std::size_t end) {
  std::uint64_t value = 0;
  unsigned shift = 0;
  for (;;) {
    if (at >= end) {
      throw SymbolFileError("the abbreviation table ends inside a number");
    }
    const std::uint8_t byte = bytes[at++];
    // Shifting by 64 or more is undefined, so further bits are dropped; their bytes are still
    // consumed, which leaves `at` on the next number.
    if (shift < 64) {
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    }
    shift += 7;
    if ((byte & 0x80) == 0) {
      return value;
    }
  }
}

template <typename T>
T readAt(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  // The first test guards the second: with `at` beyond the end, the unsigned subtraction would
  // wrap to a huge value.
  if (at > bytes.size() || bytes.size() - at < sizeof(T)) {
    throw SymbolFileError("the PE headers run past the end of the file");
  }
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof(T));
  return value;
}

}  // namespace

// Parses each declaration as code, tag, children byte and attribute/form pairs up to a 0, 0 pair.
// A throw undoes nothing: entries already rewritten stay rewritten, so the caller has to discard
// the buffer, as writeGdbSymbolFile() does.
std::size_t hideLinkageNames(std::vector<std::uint8_t>& abbrev, std::size_t begin, std::size_t end) {
  if (begin > end || end > abbrev.size()) {
    throw SymbolFileError("the abbreviation table lies outside the file");
  }
  std::size_t hidden = 0;
  std::size_t at = begin;
  while (at < end) {
    const std::uint64_t code = uleb(abbrev, at, end);
    if (code == 0) {
      continue;  // the end of one unit's table; another may follow
    }
    uleb(abbrev, at, end);  // the tag
    if (at >= end) {
      throw SymbolFileError("the abbreviation table ends inside a declaration");
    }
    ++at;  // DW_CHILDREN_yes or _no
    for (;;) {
      const std::size_t attributeAt = at;
      const std::uint64_t attribute = uleb(abbrev, at, end);
      const std::uint64_t form = uleb(abbrev, at, end);
      if (attribute == 0 && form == 0) {
        break;
      }
      if (form == kFormImplicitConst) {
        // The constant is a signed LEB128 number, but only its length matters here, and that is
        // the same when read as unsigned.
        uleb(abbrev, at, end);  // the constant lives in the table
      }
      const std::size_t length = at - attributeAt;
      // Only the one-byte encoding is patched: 0x6e 0x0e becomes 0x08 0x0e. A padded 0xee 0x00
      // also decodes to 0x6e, but 0x08 there would lose the continuation bit and make the 0x00
      // read as the form.
      if (attribute == kLinkageName && abbrev[attributeAt] == kLinkageName) {
        abbrev[attributeAt] = kIgnoredShort;
        ++hidden;
      } else if (attribute == kMipsLinkageName && abbrev[attributeAt] == 0x87 && abbrev[attributeAt + 1] == 0x40 &&
                 length >= 3) {
        abbrev[attributeAt] = kIgnoredLong[0];
        abbrev[attributeAt + 1] = kIgnoredLong[1];
        ++hidden;
      }
    }
  }
  return hidden;
}

// A file that cannot be opened yields no bytes and so fails with "no MZ header". With the PE
// signature at 0x80, the optional header starts at 0x98, after 4 signature bytes and 20 of COFF
// header, and the entry point field is at 0xa8.
std::uint32_t peEntryRva(const std::filesystem::path& image) {
  std::ifstream in(image, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    if (bytes.size() < 0x40 || bytes[0] != 'M' || bytes[1] != 'Z') {
      throw SymbolFileError("no MZ header");
    }
    const auto pe = readAt<std::uint32_t>(bytes, 0x3c);
    if (readAt<std::uint32_t>(bytes, pe) != 0x00004550u || readAt<std::uint16_t>(bytes, pe + 24) != 0x20b) {
      throw SymbolFileError("not PE32+");
    }
    return readAt<std::uint32_t>(bytes, pe + 24 + 16);
  } catch (const SymbolFileError& error) {
    throw SymbolFileError(fmt::format("{}: {}", image.string(), error.what()));
  }
}

GdbSymbols writeGdbSymbolFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) {
    throw SymbolFileError(fmt::format("{}: cannot be read", from.string()));
  }
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    if (bytes.size() < 0x40 || bytes[0] != 'M' || bytes[1] != 'Z') {
      throw SymbolFileError("no MZ header");
    }
    const auto pe = readAt<std::uint32_t>(bytes, 0x3c);
    if (readAt<std::uint32_t>(bytes, pe) != 0x00004550u) {
      throw SymbolFileError("no PE signature");
    }
    const auto sections = readAt<std::uint16_t>(bytes, pe + 6);
    const auto symbolTable = readAt<std::uint32_t>(bytes, pe + 12);
    const auto symbols = readAt<std::uint32_t>(bytes, pe + 16);
    const auto optionalSize = readAt<std::uint16_t>(bytes, pe + 20);
    const std::size_t optional = pe + 24;
    if (readAt<std::uint16_t>(bytes, optional) != 0x20b) {
      throw SymbolFileError("not PE32+");
    }
    GdbSymbols result;
    result.imageBase = readAt<std::uint64_t>(bytes, optional + 24);
    // The string table follows the 18-byte symbol records: a symbol table at 0x1000 with 10
    // symbols puts the strings at 0x10b4.
    const std::size_t strings = static_cast<std::size_t>(symbolTable) + static_cast<std::size_t>(symbols) * 18;
    bool found = false;
    for (std::size_t i = 0; i < sections; ++i) {
      const std::size_t header = optional + optionalSize + i * 40;
      // The ninth byte is the terminator, which a name of eight characters lacks in the file.
      char shortName[9] = {};
      for (std::size_t k = 0; k < 8; ++k) {
        shortName[k] = static_cast<char>(readAt<std::uint8_t>(bytes, header + k));
      }
      std::string name = shortName;
      if (!name.empty() && name[0] == '/' && symbolTable != 0) {
        // A long name: "/N" is its offset in the COFF string table.
        std::size_t offset = 0;
        for (std::size_t k = 1; k < name.size(); ++k) {
          if (name[k] < '0' || name[k] > '9') {
            throw SymbolFileError("a section name is neither a name nor a string table offset");
          }
          // At most seven digits fit after the slash, so the offset cannot overflow.
          offset = offset * 10 + static_cast<std::size_t>(name[k] - '0');
        }
        name.clear();
        for (std::size_t k = strings + offset; readAt<std::uint8_t>(bytes, k) != 0 && name.size() < 256; ++k) {
          name.push_back(static_cast<char>(bytes[k]));
        }
      }
      if (name != ".debug_abbrev") {
        continue;
      }
      const auto virtualSize = readAt<std::uint32_t>(bytes, header + 8);
      const auto rawSize = readAt<std::uint32_t>(bytes, header + 16);
      const auto raw = readAt<std::uint32_t>(bytes, header + 20);
      // The raw size is padded to the file alignment, so a smaller virtual size marks the real
      // end: of 0x1400 raw bytes with a virtual size of 0x1234, 0x1234 are parsed.
      const std::size_t size = virtualSize != 0 && virtualSize < rawSize ? virtualSize : rawSize;
      if (static_cast<std::size_t>(raw) + size > bytes.size()) {
        throw SymbolFileError(".debug_abbrev lies outside the file");
      }
      result.linkageNamesHidden += hideLinkageNames(bytes, raw, raw + size);
      found = true;
    }
    if (!found) {
      throw SymbolFileError("no .debug_abbrev section: the file carries no DWARF");
    }
    // Opened only after all parsing has succeeded, so a malformed input leaves an existing `to` as
    // it was.
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      throw SymbolFileError(fmt::format("{}: cannot be written", to.string()));
    }
    return result;
  } catch (const SymbolFileError& error) {
    throw SymbolFileError(fmt::format("{}: {}", from.string(), error.what()));
  }
}

}  // namespace qor::emu::debug
