// The debug companions the build writes beside the firmware images: the same
// link with DWARF, the same code and data at the same RVAs as the shipped
// image, which itself carries no debug information; and the host image,
// which carries its DWARF as a shared library does.
#include "Symbols/Companion.h"
#include "Symbols/ObjectFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qor::emu::symbols {
namespace {

// The path of a shipped image; its companion is beside it.
class DebugCompanionTest : public ::testing::TestWithParam<std::string> {};

bool isDebugSection(const ObjectSection& s) { return s.name.starts_with(".debug_"); }

TEST_P(DebugCompanionTest, LoadedSectionsHaveTheShippedBytesAtTheSameRvas) {
  const auto image = ObjectFile::read(GetParam());
  const auto companion = ObjectFile::read(companionPathFor(GetParam()));
  EXPECT_EQ(companion.entryAddress(), image.entryAddress());
  EXPECT_EQ(companion.imageBase(), image.imageBase());
  EXPECT_EQ(companion.subsystem(), image.subsystem());
  EXPECT_EQ(companion.timestamp(), image.timestamp());
  std::size_t compared = 0;
  for (const ObjectSection& shipped : image.sections()) {
    SCOPED_TRACE(shipped.name);
    const ObjectSection* other = companion.section(shipped.name);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->address, shipped.address);
    EXPECT_EQ(other->flags, shipped.flags);
    ASSERT_GE(other->memorySize, shipped.memorySize);
    const auto a = image.contents(shipped);
    const auto b = companion.contents(*other);
    ASSERT_GE(b.size(), a.size());
    EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin()));
    // Past the shipped bytes, up to the shipped size in memory, the shipped
    // section is zero fill: the companion has zeroes there or, at the end
    // of the code section, the linker's debug directory.
    if (other->memorySize > shipped.memorySize) {
      EXPECT_TRUE(other->executable) << "only the code section grows";
      EXPECT_GE(companion.debugDirectoryAddress(), shipped.address + shipped.memorySize);
      EXPECT_LE(companion.debugDirectoryAddress(), other->address + other->memorySize);
    }
    ++compared;
  }
  EXPECT_GE(compared, 3u);  // code, data and relocations at least
  // Nothing else is loaded from the companion.
  for (const ObjectSection& s : companion.sections()) {
    if (!isDebugSection(s)) {
      EXPECT_NE(image.section(s.name), nullptr) << s.name;
    }
  }
  EXPECT_EQ(companionMismatch(image, companion), std::nullopt);
}

TEST_P(DebugCompanionTest, ShippedImageCarriesNoDebugInformationAndTheCompanionDwarf) {
  const auto image = ObjectFile::read(GetParam());
  const auto companion = ObjectFile::read(companionPathFor(GetParam()));
  EXPECT_TRUE(std::none_of(image.sections().begin(), image.sections().end(), isDebugSection));
  EXPECT_EQ(image.symbolTableOffset(), 0u);
  EXPECT_EQ(image.debugDirectoryAddress(), 0u);
  for (const char* name : {".debug_info", ".debug_abbrev", ".debug_line", ".debug_str", ".debug_ranges"}) {
    EXPECT_FALSE(companion.contents(name).empty()) << name;
  }
  EXPECT_NE(companion.symbolTableOffset(), 0u);
  EXPECT_GT(companion.bytes().size(), image.bytes().size());
}

INSTANTIATE_TEST_SUITE_P(Images, DebugCompanionTest,
                         ::testing::Values(std::string(QOR_EFI_IMAGE), std::string(QOR_PLATFORM_IMAGE)),
                         [](const auto& info) { return info.index == 0 ? std::string("Driver") : std::string("Player"); });

TEST(HostImageDebugInformationTest, SharedObjectKeepsItsDwarfAndSymbols) {
  const auto host = ObjectFile::read(QOR_HOST_IMAGE);
  ASSERT_EQ(host.kind(), ObjectKind::Elf);
  for (const char* name : {".debug_info", ".debug_abbrev", ".debug_line", ".symtab"}) {
    EXPECT_FALSE(host.contents(name).empty()) << name;
  }
  // Call frame information: g++ writes it to .eh_frame, clang (the firmware
  // flags turn exceptions off) to .debug_frame.
  EXPECT_TRUE(!host.contents(".eh_frame").empty() || !host.contents(".debug_frame").empty());
}

// A companion that is not the same link as the image is refused, and the
// reason names where it differs.
TEST(CompanionMismatchTest, RefusesAnotherImagesCompanionOrOneWithOtherCode) {
  const auto image = ObjectFile::read(QOR_EFI_IMAGE);
  const auto other = ObjectFile::read(companionPathFor(QOR_PLATFORM_IMAGE));
  const auto mismatch = companionMismatch(image, other);
  ASSERT_TRUE(mismatch.has_value());

  auto companion = ObjectFile::read(companionPathFor(QOR_EFI_IMAGE));
  const ObjectSection* text = companion.section(".text");
  ASSERT_NE(text, nullptr);
  struct Case {
    const char* what;
    std::uint64_t fileOffset;
    const char* expected;
  };
  const std::uint64_t entryOffset = text->fileOffset + (companion.entryAddress() - text->address);
  const ObjectSection* data = companion.section(".data");
  ASSERT_NE(data, nullptr);
  for (const Case& c : {Case{"a byte of the entry point", entryOffset, "section .text differs"},
                        Case{"a byte of the data", data->fileOffset + 4, "section .data differs"}}) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> bytes(companion.bytes().begin(), companion.bytes().end());
    bytes.at(c.fileOffset) ^= 0x5A;
    const auto changed = ObjectFile::parse(std::move(bytes), "changed.debug");
    const auto why = companionMismatch(image, changed);
    ASSERT_TRUE(why.has_value());
    EXPECT_NE(why->find(c.expected), std::string::npos) << *why;
  }
  // The image is its own companion's image, and not the host image's.
  EXPECT_EQ(companionMismatch(image, companion), std::nullopt);
  EXPECT_TRUE(companionMismatch(image, ObjectFile::read(QOR_HOST_IMAGE)).has_value());
}

}  // namespace
}  // namespace qor::emu::symbols
