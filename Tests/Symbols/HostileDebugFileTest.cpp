// Debug files a user names are read with every offset checked: a truncated
// or damaged companion is refused with SymbolError (or read as far as it
// makes sense), never read past its end. Run under AddressSanitizer, a read
// out of bounds fails the test.
#include "Symbols/Companion.h"
#include "Symbols/Symbols.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace qor::emu::symbols {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes companionBytes() {
  const auto file = ObjectFile::read(companionPathFor(QOR_EFI_IMAGE));
  return {file.bytes().begin(), file.bytes().end()};
}

std::uint64_t offsetOf(const Bytes& bytes, const char* section) {
  const auto file = ObjectFile::parse(bytes, "companion");
  const ObjectSection* s = file.section(section);
  return s == nullptr ? 0 : s->fileOffset;
}

void put32(Bytes& b, std::uint64_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put16(Bytes& b, std::uint64_t at, std::uint16_t v) { std::memcpy(b.data() + at, &v, 2); }

struct Damage {
  const char* what;
  std::function<void(Bytes&)> apply;
  const char* message;  // part of the SymbolError's text
};

TEST(HostileDebugFileTest, DamagedCompanionsAreRefusedWithTheirReason) {
  const Damage cases[] = {
      {"truncated in the headers", [](Bytes& b) { b.resize(0x90); }, "past the end"},
      {"no PE signature", [](Bytes& b) { put32(b, b[0x3C], 0x12345678); }, "no PE signature"},
      {"section table past the end", [](Bytes& b) { put16(b, b[0x3C] + 6, 0xFFFF); }, "past the end"},
      {"unit of a reserved length",
       [](Bytes& b) { put32(b, offsetOf(b, ".debug_info"), 0xFFFFFFF5u); }, "reserved unit length"},
      {"unit longer than its section",
       [](Bytes& b) { put32(b, offsetOf(b, ".debug_info"), 0x7FFFFFFFu); }, "past the end"},
      {"unit of an unknown DWARF version", [](Bytes& b) { put16(b, offsetOf(b, ".debug_info") + 4, 9); },
       "unsupported DWARF version"},
      {"line table of an unknown version", [](Bytes& b) { put16(b, offsetOf(b, ".debug_line") + 4, 77); },
       "unsupported line table version"},
      {"abbreviation table at an offset past its section",
       [](Bytes& b) { put32(b, offsetOf(b, ".debug_info") + 6, 0x00FFFFFFu); }, ".debug_abbrev"},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    Bytes bytes = companionBytes();
    d.apply(bytes);
    try {
      (void)SymbolTable::read(ObjectFile::parse(std::move(bytes), "damaged.debug"));
      ADD_FAILURE() << "read without an error";
    } catch (const SymbolError& e) {
      EXPECT_NE(std::string(e.what()).find(d.message), std::string::npos) << e.what();
    }
  }
}

// Every byte of the DWARF sections flipped in turn (a stride of 13 through them):
// each damaged file is either read or refused with SymbolError.
TEST(HostileDebugFileTest, EveryFlippedByteIsReadOrRefused) {
  const Bytes original = companionBytes();
  const auto file = ObjectFile::parse(original, "companion");
  std::size_t tried = 0;
  std::size_t refused = 0;
  for (const char* name : {".debug_info", ".debug_abbrev", ".debug_line", ".debug_ranges"}) {
    const ObjectSection* s = file.section(name);
    ASSERT_NE(s, nullptr) << name;
    for (std::uint64_t i = 0; i < s->fileSize; i += 13) {
      Bytes bytes = original;
      bytes[s->fileOffset + i] ^= 0xA5;
      ++tried;
      try {
        (void)SymbolTable::read(ObjectFile::parse(std::move(bytes), "flipped.debug"));
      } catch (const SymbolError&) {
        ++refused;
      }
    }
  }
  EXPECT_GT(tried, 1000u);
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace qor::emu::symbols
