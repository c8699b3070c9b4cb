// The companion as gdb is given it: every linkage-name attribute of the
// abbreviation table becomes a code gdb skips, nothing else changes.
#include "Debug/GdbSymbolFile.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qor::emu::debug {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct AbbrevCase {
  const char* name;
  Bytes table;
  Bytes expected;       // the table afterwards
  std::size_t hidden;   // attributes rewritten
};

class HideLinkageNamesTest : public ::testing::TestWithParam<AbbrevCase> {};

TEST_P(HideLinkageNamesTest, RewritesOnlyLinkageNameAttributeCodes) {
  const auto& c = GetParam();
  Bytes table = c.table;
  EXPECT_EQ(hideLinkageNames(table, 0, table.size()), c.hidden);
  EXPECT_EQ(table, c.expected);
}

// Declarations: code, tag (0x2e subprogram), children, (attribute, form)
// pairs, 0 0. Forms: 0x0e strp, 0x0b data1, 0x21 implicit_const (its value
// follows in the table), 0x08 string.
INSTANTIATE_TEST_SUITE_P(
    Tables, HideLinkageNamesTest,
    ::testing::Values(
        AbbrevCase{"NameAndLinkageName",
                   {0x01, 0x2e, 0x00, 0x03, 0x0e, 0x6e, 0x0e, 0x00, 0x00, 0x00},
                   {0x01, 0x2e, 0x00, 0x03, 0x0e, 0x08, 0x0e, 0x00, 0x00, 0x00}, 1},
        // A constant of the table that happens to be 0x6e is no attribute.
        AbbrevCase{"ImplicitConstantValue",
                   {0x01, 0x2e, 0x00, 0x3b, 0x21, 0x6e, 0x6e, 0x0e, 0x00, 0x00, 0x00},
                   {0x01, 0x2e, 0x00, 0x3b, 0x21, 0x6e, 0x08, 0x0e, 0x00, 0x00, 0x00}, 1},
        AbbrevCase{"OlderLinkageName",
                   {0x01, 0x2e, 0x01, 0x87, 0x40, 0x08, 0x00, 0x00, 0x00},
                   {0x01, 0x2e, 0x01, 0xff, 0x7f, 0x08, 0x00, 0x00, 0x00}, 1},
        // Two units' tables one after the other, a declaration without one.
        AbbrevCase{"TwoUnits",
                   {0x01, 0x2e, 0x00, 0x6e, 0x0e, 0x00, 0x00, 0x02, 0x34, 0x00, 0x03, 0x0e, 0x00, 0x00, 0x00,
                    0x01, 0x2e, 0x00, 0x6e, 0x0e, 0x00, 0x00, 0x00},
                   {0x01, 0x2e, 0x00, 0x08, 0x0e, 0x00, 0x00, 0x02, 0x34, 0x00, 0x03, 0x0e, 0x00, 0x00, 0x00,
                    0x01, 0x2e, 0x00, 0x08, 0x0e, 0x00, 0x00, 0x00},
                   2},
        // A form that is 0x6e is no attribute either.
        AbbrevCase{"FormValue",
                   {0x01, 0x2e, 0x00, 0x03, 0x6e, 0x00, 0x00, 0x00},
                   {0x01, 0x2e, 0x00, 0x03, 0x6e, 0x00, 0x00, 0x00}, 0}),
    [](const ::testing::TestParamInfo<AbbrevCase>& info) { return std::string(info.param.name); });

struct TruncatedCase {
  const char* name;
  Bytes table;
};

class TruncatedTableTest : public ::testing::TestWithParam<TruncatedCase> {};

TEST_P(TruncatedTableTest, IsRefused) {
  Bytes table = GetParam().table;
  EXPECT_THROW(hideLinkageNames(table, 0, table.size()), SymbolFileError);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, TruncatedTableTest,
    ::testing::Values(TruncatedCase{"InsideANumber", {0x01, 0x2e, 0x00, 0x6e, 0x8e}},
                      TruncatedCase{"AfterTheTag", {0x01, 0x2e}},
                      TruncatedCase{"WithoutTheEndOfTheAttributes", {0x01, 0x2e, 0x00, 0x03, 0x0e}},
                      TruncatedCase{"InsideAConstant", {0x01, 0x2e, 0x00, 0x3b, 0x21}}),
    [](const ::testing::TestParamInfo<TruncatedCase>& info) { return std::string(info.param.name); });

Bytes readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(GdbSymbolFileTest, TheBuiltCompanionChangesOnlyInItsLinkageNameCodes) {
  std::filesystem::path companion = QOR_DEFAULT_EFI_IMAGE;
  companion.replace_extension(".debug");
  const auto copy = std::filesystem::temp_directory_path() / ("qorvr-gdb-symbols-" + std::to_string(::getpid()));
  const GdbSymbols symbols = writeGdbSymbolFile(companion, copy);
  const Bytes before = readAll(companion);
  const Bytes after = readAll(copy);
  std::filesystem::remove(copy);
  EXPECT_EQ(symbols.imageBase, 0x180000000u);
  ASSERT_EQ(before.size(), after.size());
  std::size_t changed = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] != after[i]) {
      ++changed;
      EXPECT_EQ(before[i], 0x6e) << "at " << i;
      EXPECT_EQ(after[i], 0x08) << "at " << i;
    }
  }
  EXPECT_GT(symbols.linkageNamesHidden, 0u);
  EXPECT_EQ(changed, symbols.linkageNamesHidden);
}

TEST(GdbSymbolFileTest, AFileWithoutDwarfIsRefused) {
  // The shipped image is the same link without its DWARF sections.
  const auto copy = std::filesystem::temp_directory_path() / ("qorvr-gdb-symbols-" + std::to_string(::getpid()));
  EXPECT_THROW(writeGdbSymbolFile(QOR_DEFAULT_EFI_IMAGE, copy), SymbolFileError);
  std::filesystem::remove(copy);
}

}  // namespace
}  // namespace qor::emu::debug
