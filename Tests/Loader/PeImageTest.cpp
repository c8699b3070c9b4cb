// The PE32+ loader: a well-formed image is mapped, relocated for the
// address it got and protected per section; a malformed one is refused
// with a message naming what is wrong, and nothing is mapped.
#include "Images/TrapImageAbi.h"
#include "Loader/Image.h"
#include "Mappings.h"
#include "TestImages.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <tuple>

namespace qor::emu {
namespace {

using test::PeLayout;
using ::testing::HasSubstr;

// Tests loadPeImage by comparing what it maps with the file it was given and by feeding it files
// that differ from a valid one in a known way. The layout is parsed from the valid bytes before a
// patch is applied, because the patches find their fields through it. The patched copy then goes
// to the work directory and its path to the loader. Tables of rows pair a named patch with the
// words its refusal must contain, or with an expected successful load, and parameterised suites
// turn each row into a test of its own. The fixture tests share the valid image's path, bytes and
// layout.
constexpr std::uint32_t kScnMemExecute = 0x20000000;
// This and the flag above are single bits of a section's characteristics, so tests mask them out
// and compare with zero. The top bit is used here, which is why the type is unsigned.
constexpr std::uint32_t kScnMemWrite = 0x80000000;

using test::addressRangeFree;
using test::mappingsOver;
using test::permsAt;

// Googletest builds a new fixture for each test, so the file is read and parsed again each time
// and no test sees another's state. Tests that need different bytes patch a copy and leave these
// members as they are.
class PeImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an empty
    // path when the image cannot be obtained.
    ASSERT_NO_THROW(path_ = test::trapImagePath());
    bytes_ = test::readBytes(path_);
    layout_ = test::readLayout(bytes_);
  }

  std::filesystem::path path_;
  std::vector<std::uint8_t> bytes_;
  PeLayout layout_;
};

TEST_F(PeImageTest, MapsTheImageAndDescribesIt) {
  const auto image = loadPeImage(path_);
  EXPECT_EQ(image->kind(), "efi");
  EXPECT_EQ(image->path(), path_);
  EXPECT_EQ(image->imageSize(), layout_.sizeOfImage);
  // Sections get their own access rights, which the system applies to whole pages, so the image
  // has to start on a page boundary.
  EXPECT_EQ(image->loadAddress() % static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)), 0u);
  // The layout holds the entry point as an RVA, an offset from the load address, while entry() is
  // a callable pointer; adding the base makes the two comparable.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(image->entry()), image->loadAddress() + layout_.entryRva);

  // The headers and every section's file bytes are where their RVAs say
  // (the relocated slots aside, which the next test checks).
  const auto* base = reinterpret_cast<const std::uint8_t*>(image->loadAddress());
  // The whole header range can be compared byte for byte because the loader refuses fix-ups that
  // land in the headers, as the refusal table further down checks.
  EXPECT_EQ(std::memcmp(base, bytes_.data(), layout_.sizeOfHeaders), 0);
  const PeLayout::Section& text = layout_.section(".text");
  // RVAs place a section in memory and raw offsets place it in the file, and the two usually
  // differ. The comparison stops at the virtual size because the raw data may be padded beyond it
  // to the file alignment.
  EXPECT_EQ(std::memcmp(base + text.rva, bytes_.data() + text.rawOffset, text.virtualSize), 0);
  // Past a section's raw data the image is zero.
  const PeLayout::Section& data = layout_.section(".data");
  // Starts at the first byte past the section's virtual size and runs to the end of its first
  // page: with a virtual size of 0x40, offsets 64 to 4095 are checked. ASSERT ends the test at the
  // first nonzero byte instead of reporting thousands.
  for (std::uint32_t i = data.virtualSize; i < 4096; ++i) ASSERT_EQ(base[data.rva + i], 0) << "offset " << i;
}

// Probes the edges of each section, where an off-by-one or a range rounded up to the page would
// show: the first byte, the last byte and the byte just after it.
TEST_F(PeImageTest, CodeIsExactlyTheExecutableSections) {
  const auto image = loadPeImage(path_);
  const std::uintptr_t base = image->loadAddress();
  for (const PeLayout::Section& section : layout_.sections) {
    const bool code = (section.characteristics & kScnMemExecute) != 0;
    SCOPED_TRACE(section.name);
    EXPECT_EQ(image->containsCode(base + section.rva), code);
    EXPECT_EQ(image->containsCode(base + section.rva + section.virtualSize - 1), code);
    // False even for an executable section: a code range is half open and ends at the virtual
    // size, not at the end of the section's last page.
    EXPECT_FALSE(image->containsCode(base + section.rva + section.virtualSize));
  }
  // The headers are mapped but are not code, and the other two probes sit just outside the image
  // on either side.
  EXPECT_FALSE(image->containsCode(base));
  EXPECT_FALSE(image->containsCode(base - 1));
  EXPECT_FALSE(image->containsCode(base + layout_.sizeOfImage));
}

TEST_F(PeImageTest, AppliesEveryDir64RelocationForTheLoadAddress) {
  // The expected slots come from a helper and not from the loaded image, so a relocation the
  // loader skipped shows up as a difference in the count or in a slot's value.
  const std::vector<std::uint32_t> slots = test::readobjDir64Relocations(path_);
  ASSERT_FALSE(slots.empty()) << "the test image has pointer tables";

  const auto image = loadPeImage(path_);
  EXPECT_EQ(image->relocationsApplied(), slots.size());
  // Unsigned arithmetic makes this work in both directions: with a load address below ImageBase
  // the subtraction wraps, and the addition below wraps back. For ImageBase 0x180000000 and a load
  // at 0x7f0000000000 the delta is 0x7efe80000000, so a stored 0x180001000 must become
  // 0x7f0000001000.
  const std::uint64_t delta = image->loadAddress() - layout_.imageBase;
  ASSERT_NE(delta, 0u) << "the host gave the image its preferred base; the relocations prove nothing";
  for (const std::uint32_t slot : slots) {
    std::uint64_t loaded = 0;
    // Copied with memcpy because a relocation slot need not be aligned to eight bytes.
    std::memcpy(&loaded, reinterpret_cast<const void*>(image->loadAddress() + slot), sizeof(loaded));
    // The slot is an RVA, so it is turned into a file offset to read the value the linker stored
    // there; that value plus the delta is what the loader must have written.
    EXPECT_EQ(loaded, test::getU64(bytes_, layout_.fileOffsetOf(slot)) + delta) << fmt::format("slot {:#x}", slot);
  }
}

TEST_F(PeImageTest, RelocatedTablesAreUsableFromTheImage) {
  // Calls through tables of absolute function and string addresses; the
  // image checks the addresses it reads against its own RIP-relative ones.
  struct Row {
    // Selects the table entry to call through; the same index is used for the constant and the
    // writable table.
    std::uint64_t index;
    std::uint64_t value;
    std::uint64_t viaConstTable;
    char name;
    std::uint64_t viaWritableTable;
  };
  // The expected numbers show that the two tables hold the same operations in a different order.
  // Through the constant table, index 0 doubles (21 to 42), 1 triples (5 to 15) and 2 squares (9
  // to 81); through the writable one, 0 squares (441), 1 doubles (10) and 2 triples (27). A slot
  // relocated to the wrong function therefore gives a wrong number.
  const Row rows[] = {{0, 21, 42, 't', 441}, {1, 5, 15, 't', 10}, {2, 9, 81, 's', 27}};
  const auto image = loadPeImage(path_);
  for (const Row& row : rows) {
    trap_image::Args args{};
    args.Index = row.index;
    args.Value = row.value;
    // The entry point has the EFI signature, but the test image uses its two parameters
    // differently: the handle carries the number of the operation to run and the system table
    // pointer carries the address of args, which the image fills in through Out.
    image->entry()(reinterpret_cast<EFI_HANDLE>(trap_image::kPointerTable), reinterpret_cast<EFI_SYSTEM_TABLE*>(&args));
    EXPECT_EQ(args.Out[0], row.viaConstTable) << row.index;
    EXPECT_EQ(args.Out[1], static_cast<std::uint64_t>(row.name)) << row.index;
    EXPECT_EQ(args.Out[2], row.viaWritableTable) << row.index;
    EXPECT_EQ(args.Out[3], 1u) << row.index;
  }
}

// Both images stay alive until the end of the test, so the second load cannot reuse the first
// one's addresses.
TEST_F(PeImageTest, TwoLoadsAreIndependentCopies) {
  const auto first = loadPeImage(path_);
  const auto second = loadPeImage(path_);
  EXPECT_NE(first->loadAddress(), second->loadAddress());
  trap_image::Args args{};
  args.Index = 2;
  args.Value = 12;
  second->entry()(reinterpret_cast<EFI_HANDLE>(trap_image::kPointerTable), reinterpret_cast<EFI_SYSTEM_TABLE*>(&args));
  // Index 2 of the constant table squares its argument, so 12 gives 144. The call goes to the
  // second copy, which has to work while the first is still mapped.
  EXPECT_EQ(args.Out[0], 144u);
  // Each copy's slots point into itself.
  for (const std::uint32_t slot : test::readobjDir64Relocations(path_)) {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, reinterpret_cast<const void*>(first->loadAddress() + slot), 8);
    std::memcpy(&b, reinterpret_cast<const void*>(second->loadAddress() + slot), 8);
    // Each slot holds its own image's base plus a fixed offset. Subtracting the bases must leave
    // the same offset in both copies; a slot that pointed into the other image would leave a
    // different one.
    EXPECT_EQ(a - first->loadAddress(), b - second->loadAddress());
  }
}

TEST_F(PeImageTest, ProtectsEachSectionAndNeverWritableCode) {
  const auto image = loadPeImage(path_);
  const std::uintptr_t base = image->loadAddress();
  EXPECT_EQ(permsAt(base), "r--") << "headers";
  for (const PeLayout::Section& section : layout_.sections) {
    // Execute is tested before write, so a section carrying both flags would still be expected as
    // r-x. The rights are then read from the memory map at the section's first byte.
    const std::string expected = (section.characteristics & kScnMemExecute) != 0 ? "r-x"
                                 : (section.characteristics & kScnMemWrite) != 0 ? "rw-"
                                                                                  : "r--";
    EXPECT_EQ(permsAt(base + section.rva), expected) << section.name;
  }
  // Walks each mapping that overlaps the image, so padding and gaps between sections are covered
  // as well as the section starts checked above. In a perms string such as rwxp, index 1 is the
  // write flag and index 2 the execute flag.
  for (const emu::HostMapping& range : mappingsOver(base, base + image->imageSize())) {
    EXPECT_FALSE(range.perms[1] == 'w' && range.perms[2] == 'x') << fmt::format("{:#x} {}", range.begin, range.perms);
  }
}

TEST_F(PeImageTest, UnmapsOnDestruction) {
  auto image = loadPeImage(path_);
  const std::uintptr_t base = image->loadAddress();
  // Base and size are copied out first because the image object no longer exists after the reset.
  const std::size_t size = image->imageSize();
  // Shows that the probe sees the mapping while the image is alive; without this, the check after
  // the reset would also pass for a probe that reports each range as free.
  EXPECT_FALSE(addressRangeFree(base, size));
  image.reset();
  EXPECT_TRUE(addressRangeFree(base, size));
}

TEST_F(PeImageTest, MissingFileIsAnImageError) {
  const auto missing = test::workDir() / "absent.efi";
  try {
    loadPeImage(missing);
    // Reached only when nothing was thrown. An exception of another type is not caught here and
    // fails the test through googletest.
    FAIL() << "loaded a missing file";
  } catch (const ImageError& error) {
    EXPECT_THAT(error.what(), HasSubstr("absent.efi"));
    EXPECT_THAT(error.what(), HasSubstr("cannot open"));
  }
}

TEST_F(PeImageTest, WhatIsNotARegularFileIsAnImageError) {
  // A FIFO is refused at once, without waiting for a writer.
  const auto fifo = test::workDir() / "pipe.efi";
  // mkfifo fails when the name already exists, so the test needs a work directory without a pipe
  // left over from an earlier run.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto directory = test::workDir() / "folder.efi";
  std::filesystem::create_directory(directory);
  const struct {
    std::filesystem::path path;
    const char* words;
  } rows[] = {{fifo, "not a regular file"}, {directory, "is a directory"}, {"/dev/zero", "not a regular file"}};
  for (const auto& row : rows) {
    try {
      loadPeImage(row.path);
      // ADD_FAILURE records the failure and carries on, where FAIL would return and leave the
      // remaining rows untried.
      ADD_FAILURE() << "loaded " << row.path;
    } catch (const ImageError& error) {
      EXPECT_THAT(error.what(), HasSubstr(row.path.string()));
      EXPECT_THAT(error.what(), HasSubstr(row.words));
    }
  }
}

// --- malformed images --------------------------------------------------------

struct Corruption {
  // Serves both as the googletest parameter name and as the stem of the patched file, so it must
  // be unique in the table and contain only letters, digits and underscores.
  const char* name;
  // Receives a private copy of the valid bytes, which it may change or resize, together with the
  // layout as it was before the change.
  std::function<void(std::vector<std::uint8_t>&, const PeLayout&)> apply;
  std::vector<std::string> words;  // all in the message
};

// Picks the section highest in memory, which need not be the last in the table or in the file.
// There must be at least one section, and the reference points into the layout passed in, so it
// must not outlive it.
const PeLayout::Section& lastSection(const PeLayout& layout) {
  const PeLayout::Section* last = &layout.sections.front();
  for (const auto& s : layout.sections) {
    if (s.rva > last->rva) last = &s;
  }
  return *last;
}

// The counterpart by file position: the section whose raw data starts last. Cutting the file
// inside this one leaves the raw data of the sections before it whole.
const PeLayout::Section& lastInFile(const PeLayout& layout) {
  const PeLayout::Section* last = &layout.sections.front();
  for (const auto& s : layout.sections) {
    if (s.rawOffset > last->rawOffset) last = &s;
  }
  return *last;
}

std::vector<Corruption> corruptions() {
  using Bytes = std::vector<std::uint8_t>;
  // Some values sit just on the wrong side of a limit. An e_lfanew six bytes before the end leaves
  // room for the 4-byte signature but not for the 20-byte COFF header after it. The fixed PE32+
  // optional header takes 112 bytes, so 96 is too small outright, while 112 + 8 * 4 = 144 holds
  // four directories where sixteen need 240. Within a section header, offset 8 is the virtual
  // size, 12 the RVA, 20 the raw data pointer and 36 the characteristics.
  return {
      {"EmptyFile", [](Bytes& b, const PeLayout&) { b.clear(); }, {"too small", "DOS header"}},
      {"BadDosSignature", [](Bytes& b, const PeLayout&) { b[0] = 'X'; }, {"bad DOS signature"}},
      {"LfanewPastTheEnd",
       [](Bytes& b, const PeLayout&) { test::putU32(b, 0x3C, static_cast<std::uint32_t>(b.size() + 16)); },
       {"e_lfanew", "outside the file"}},
      {"LfanewAtTheLastBytes",
       [](Bytes& b, const PeLayout&) { test::putU32(b, 0x3C, static_cast<std::uint32_t>(b.size() - 6)); },
       {"e_lfanew", "outside the file"}},
      {"BadPeSignature", [](Bytes& b, const PeLayout& l) { b[l.peHeader + 1] = 'Q'; }, {"bad PE signature"}},
      {"MachineNotX64", [](Bytes& b, const PeLayout& l) { test::putU16(b, l.machineField(), 0x014C); },
       {"machine 0x14c", "not x64"}},
      {"Pe32Magic", [](Bytes& b, const PeLayout& l) { test::putU16(b, l.optionalHeader, 0x10B); },
       {"magic 0x10b", "not PE32+"}},
      {"NoOptionalHeader", [](Bytes& b, const PeLayout& l) { test::putU16(b, l.optionalSizeField(), 0); },
       {"no optional header"}},
      {"OptionalHeaderTooSmall", [](Bytes& b, const PeLayout& l) { test::putU16(b, l.optionalSizeField(), 96); },
       {"optional header", "too small"}},
      {"OptionalHeaderTooSmallForItsDirectories",
       [](Bytes& b, const PeLayout& l) { test::putU16(b, l.optionalSizeField(), 112 + 8 * 4); },
       {"too small for its 16 data directories"}},
      {"SubsystemApplication", [](Bytes& b, const PeLayout& l) { test::putU16(b, l.subsystemField(), 10); },
       {"subsystem 10", "not an EFI boot-service driver"}},
      {"SubsystemRuntimeDriver", [](Bytes& b, const PeLayout& l) { test::putU16(b, l.subsystemField(), 12); },
       {"subsystem 12", "not an EFI boot-service driver"}},
      {"RelocationsStripped",
       [](Bytes& b, const PeLayout& l) {
         // Sets bit 0 and keeps the other characteristics, so the stripped flag is the one
         // difference from the valid file.
         test::putU16(b, l.characteristicsField(), test::getU16(b, l.characteristicsField()) | 1);
       },
       {"relocations stripped"}},
      {"SectionTablePastTheEnd", [](Bytes& b, const PeLayout& l) { test::putU16(b, l.sectionCountField(), 0xFFFF); },
       {"section table", "outside the file"}},
      {"NoSections", [](Bytes& b, const PeLayout& l) { test::putU16(b, l.sectionCountField(), 0); }, {"no sections"}},
      {"SectionAlignmentNotPowerOfTwo",
       [](Bytes& b, const PeLayout& l) { test::putU32(b, l.sectionAlignmentField(), 0x3000); },
       {"section alignment 0x3000", "not a power of two"}},
      {"SectionAlignmentBelowThePage",
       [](Bytes& b, const PeLayout& l) { test::putU32(b, l.sectionAlignmentField(), 0x200); },
       {"section alignment 0x200", "smaller than the page size"}},
      {"SizeOfImageZero", [](Bytes& b, const PeLayout& l) { test::putU32(b, l.sizeOfImageField(), 0); },
       {"SizeOfImage 0x0"}},
      {"SizeOfImageHuge", [](Bytes& b, const PeLayout& l) { test::putU32(b, l.sizeOfImageField(), 0xFFFFF000); },
       {"SizeOfImage 0xfffff000"}},
      {"SizeOfHeadersBelowTheSectionTable",
       [](Bytes& b, const PeLayout& l) { test::putU32(b, l.sizeOfHeadersField(), 0x40); },
       {"SizeOfHeaders 0x40"}},
      {"TruncatedInsideASection",
       [](Bytes& b, const PeLayout& l) { b.resize(lastInFile(l).rawOffset + lastInFile(l).rawSize / 2); },
       {"raw data outside the file"}},
      {"SectionRawDataPastTheEnd",
       [](Bytes& b, const PeLayout& l) { test::putU32(b, l.section(".data").header + 20, 0x7FFFFF00); },
       {"section .data raw data outside the file"}},
      {"SectionBeyondSizeOfImage",
       [](Bytes& b, const PeLayout& l) { test::putU32(b, lastSection(l).header + 8, l.sizeOfImage); },
       {"virtual range", "outside the image"}},
      {"SectionNotAligned",
       [](Bytes& b, const PeLayout& l) {
         // Sixteen bytes past an aligned RVA is not a multiple of any section alignment the loader
         // accepts, since that must be at least a page.
         test::putU32(b, l.section(".rdata").header + 12, l.section(".rdata").rva + 0x10);
       },
       {"section .rdata", "not aligned"}},
      {"SectionsOverlap",
       [](Bytes& b, const PeLayout& l) { test::putU32(b, l.section(".rdata").header + 12, l.section(".text").rva); },
       {"section .rdata", "overlaps"}},
      {"WritableCode",
       [](Bytes& b, const PeLayout& l) {
         // Adds the write flag to the flags .text already has; replacing them would drop the
         // execute flag and test something else.
         test::putU32(b, l.section(".text").header + 36, l.section(".text").characteristics | kScnMemWrite);
       },
       {"section .text is both writable and executable"}},
      {"EntryPointInData",
       [](Bytes& b, const PeLayout& l) { test::putU32(b, l.entryField(), l.section(".data").rva); },
       {"entry point", "not inside an executable section"}},
      {"EntryPointOutsideTheImage",
       [](Bytes& b, const PeLayout& l) { test::putU32(b, l.entryField(), l.sizeOfImage + 0x1000); },
       {"entry point", "not inside an executable section"}},
      {"RelocationDirectoryOutsideTheImage",
       [](Bytes& b, const PeLayout& l) { test::putU32(b, l.relocationDirectoryField(), l.sizeOfImage - 4); },
       {"relocation directory", "outside the image"}},
      {"RelocationBlockSizeZero",
       [](Bytes& b, const PeLayout& l) { test::putU32(b, l.relocationFileOffset() + 4, 0); },
       {"relocation block at directory offset 0x0", "bad size 0"}},
      {"RelocationBlockSizeOdd",
       [](Bytes& b, const PeLayout& l) { test::putU32(b, l.relocationFileOffset() + 4, 9); }, {"bad size 9"}},
      {"RelocationBlockPastTheDirectory",
       [](Bytes& b, const PeLayout& l) { test::putU32(b, l.relocationFileOffset() + 4, l.relocationSize + 8); },
       {"relocation block", "past the end of the relocation directory"}},
      {"RelocationDirectoryCutInsideABlockHeader",
       [](Bytes& b, const PeLayout& l) {
         // The directory claims four bytes more than its blocks: a block
         // header that does not fit.
         test::putU32(b, l.relocationDirectoryField() + 4, l.relocationSize + 4);
       },
       {"past the end of the relocation directory"}},
      {"Dir64OutsideTheImage",
       [](Bytes& b, const PeLayout& l) { test::putU32(b, l.relocationFileOffset(), 0x7FFFF000); },
       {"relocation at RVA 0x7ffff", "outside the image"}},
      {"Dir64AtTheLastBytesOfTheImage",
       [](Bytes& b, const PeLayout& l) {
         // Page RVA of the image's last page, entry offset 0xFFC: the slot's
         // eight bytes run four past the end.
         test::putU32(b, l.relocationFileOffset(), l.sizeOfImage - 0x1000);
         // A relocation entry packs its type in the top four bits and the offset within the page
         // in the lower twelve: 0xAFFC is type 10, DIR64, at offset 0xFFC. The first entry follows
         // the block's 8-byte header, hence the + 8.
         test::putU16(b, l.relocationFileOffset() + 8, 0xAFFC);
       },
       {"outside the image"}},
      {"UnknownRelocationType",
       [](Bytes& b, const PeLayout& l) {
         const std::size_t entry = l.relocationFileOffset() + 8;
         // Changes the type and keeps the offset, so an entry 0xA123 becomes 0x3123 and the type
         // is the only thing left to refuse.
         test::putU16(b, entry, static_cast<std::uint16_t>(0x3000 | (test::getU16(b, entry) & 0x0FFF)));
       },
       {"unknown relocation type 3"}},
  };
}

// Googletest finds this through the namespace of the parameter type and uses it when it prints a
// parameter, which otherwise appears as a dump of the object's bytes.
void PrintTo(const Corruption& corruption, std::ostream* out) { *out << corruption.name; }

// Has no SetUp of its own: the test fetches and parses the valid image itself before applying its
// row.
class MalformedImageTest : public ::testing::TestWithParam<Corruption> {};

TEST_P(MalformedImageTest, IsRefusedWithWhatIsWrong) {
  std::filesystem::path valid;
  ASSERT_NO_THROW(valid = test::trapImagePath());
  std::vector<std::uint8_t> bytes = test::readBytes(valid);
  const PeLayout layout = test::readLayout(bytes);
  // The layout above was read before this call on purpose. Many rows break the very headers that
  // readLayout would need.
  GetParam().apply(bytes, layout);
  const auto corrupt = test::workDir() / fmt::format("{}.efi", GetParam().name);
  test::writeBytes(corrupt, bytes);
  try {
    const auto image = loadPeImage(corrupt);
    FAIL() << "loaded at " << std::hex << image->loadAddress();
  } catch (const ImageError& error) {
    EXPECT_THAT(error.what(), HasSubstr(corrupt.string())) << "the message names the file";
    // The words are looked for one by one, so their order and the text between them may change
    // without breaking the test.
    for (const std::string& word : GetParam().words) EXPECT_THAT(error.what(), HasSubstr(word));
  }
}

INSTANTIATE_TEST_SUITE_P(Corruptions, MalformedImageTest, ::testing::ValuesIn(corruptions()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PeImageTest, EveryTruncationIsRefused) {
  // The last section's raw data ends the file, so every shorter file cuts
  // something the loader needs.
  const PeLayout::Section& last = lastInFile(layout_);
  // Checks the premise of the loop. With extra bytes after the last raw data, a cut through them
  // alone would remove nothing the sections need and could still load.
  ASSERT_EQ(last.rawOffset + last.rawSize, bytes_.size());
  const auto cut = test::workDir() / "truncated.efi";
  // Starts with the empty file and stops one byte short of the full size, which is the valid
  // image. The same path is rewritten for each size.
  for (std::size_t size = 0; size < bytes_.size(); ++size) {
    test::writeBytes(cut, std::vector<std::uint8_t>(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(size)));
    EXPECT_THROW(loadPeImage(cut), ImageError) << "size " << size;
  }
}

TEST_F(PeImageTest, CorruptHeaderAndRelocationBytesNeverLoadOutOfBounds) {
  // Every byte of the headers and of the relocation directory, set to two
  // extreme values: the loader either refuses the image with an ImageError
  // or loads it; it never throws anything else, and under the sanitizers any
  // read or relocation write outside the file or the mapping stops the test.
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < layout_.sizeOfHeaders; ++i) offsets.push_back(i);
  // The relocation directory is addressed through its file offset, since it is the file that gets
  // patched and not the mapped image.
  for (std::size_t i = 0; i < layout_.relocationSize; ++i) offsets.push_back(layout_.relocationFileOffset() + i);
  const auto corrupt = test::workDir() / "flipped.efi";
  std::size_t refused = 0;
  for (const std::size_t offset : offsets) {
    for (const std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0xFF}}) {
      // Writing the value already there would give the valid image again. A byte that is 0x00 in
      // the file is therefore tried only with 0xFF, and most others with both values.
      if (bytes_[offset] == value) continue;
      std::vector<std::uint8_t> bytes = bytes_;
      bytes[offset] = value;
      test::writeBytes(corrupt, bytes);
      try {
        const auto image = loadPeImage(corrupt);
        // An image that still loads must report at most 256 MiB (256 << 20 = 268435456 bytes), so
        // a SizeOfImage inflated by a 0xFF byte cannot get through with a huge mapping.
        EXPECT_LE(image->imageSize(), 256u << 20);
      } catch (const ImageError&) {
        ++refused;
      }
    }
  }
  // Keeps the loop from passing without meaning: if no change were refused, the patches would not
  // be reaching the loader's checks.
  EXPECT_GT(refused, 0u);
}

// --- what a boot-service driver may not be ------------------------------------

// A refusal, made by patching a well-formed image: the reason names what is
// wrong, on one line.
struct Refusal {
  const char* name;
  // Runs against each image in kImages, so a patch has to find its fields through the layout and
  // cannot assume fixed offsets.
  std::function<void(std::vector<std::uint8_t>&, const PeLayout&)> apply;
  // A function of the layout and not a plain list, because several messages quote RVAs or the
  // ImageBase, which depend on the image being patched.
  std::function<std::vector<std::string>(const PeLayout&)> words;  // all in the message
};

// The first two entries of the first relocation block, both DIR64 in every
// image the table patches.
std::size_t firstEntry(const PeLayout& l) { return l.relocationFileOffset() + 8; }
// Decodes one entry of the first block into the RVA it fixes up: the block's page RVA plus the
// entry's lower twelve bits. Page 0x3000 and entry 0xA018 give 0x3018.
std::uint32_t entryTarget(const std::vector<std::uint8_t>& b, const PeLayout& l, std::size_t index) {
  const std::uint16_t entry = test::getU16(b, firstEntry(l) + 2 * index);
  // Thrown while the patch is being made, outside the try block around the load, so an unsuitable
  // image fails the test and is not mistaken for a refusal by the loader.
  if ((entry >> 12) != 10) throw std::runtime_error("the first relocation entries are not DIR64");
  return test::getU32(b, l.relocationFileOffset()) + (entry & 0x0FFFu);
}
// Makes the first block one fix-up of `target`, the rest of its entries
// padding.
void retarget(std::vector<std::uint8_t>& b, const PeLayout& l, std::uint32_t target) {
  // The target is split into the page for the block header and the offset for the entry: 0x10
  // gives page 0 and entry 0xA010.
  test::putU32(b, l.relocationFileOffset(), target & ~0xFFFu);
  test::putU16(b, firstEntry(l), static_cast<std::uint16_t>(0xA000u | (target & 0xFFFu)));
  const std::uint32_t blockSize = test::getU32(b, l.relocationFileOffset() + 4);
  // Starts at 10, past the 8-byte block header and the entry just written. A zero entry has type
  // 0, which is padding; left alone, the old entries would now point into the new page. The block
  // size stays the same, so the blocks after it are still found.
  for (std::uint32_t entry = 10; entry < blockSize; entry += 2) test::putU16(b, l.relocationFileOffset() + entry, 0);
}
// A data directory entry is two 32-bit values, the RVA followed by the size. The indices used in
// the tables are 1 for imports, 5 for base relocations, 6 for debug, 9 for TLS, 12 for the import
// address table and 13 for delay-load imports.
void setDirectory(std::vector<std::uint8_t>& b, const PeLayout& l, std::size_t index, std::uint32_t rva,
                  std::uint32_t size) {
  test::putU32(b, l.directoryField(index), rva);
  test::putU32(b, l.directoryField(index) + 4, size);
}

std::vector<Refusal> refusals() {
  using Bytes = std::vector<std::uint8_t>;
  using Words = std::vector<std::string>;
  // Five directories cover indices 0 to 4 and so leave out index 5, the base relocations, which is
  // why six is the least accepted.
  return {
      {"FiveDataDirectories", [](Bytes& b, const PeLayout& l) { test::putU32(b, l.directoryCountField(), 5); },
       [](const PeLayout&) { return Words{"5 data directories", "fewer than the 6"}; }},
      {"NoDataDirectories", [](Bytes& b, const PeLayout& l) { test::putU32(b, l.directoryCountField(), 0); },
       [](const PeLayout&) { return Words{"0 data directories"}; }},
      {"NoRelocationDirectory", [](Bytes& b, const PeLayout& l) { setDirectory(b, l, 5, 0, 0); },
       [](const PeLayout& l) {
         return Words{"no base relocation directory", fmt::format("runs only at its ImageBase {:#x}", l.imageBase),
                      "the loader never maps it there"};
       }},
      {"EmptyRelocationDirectory", [](Bytes& b, const PeLayout& l) { setDirectory(b, l, 5, l.relocationRva, 0); },
       [](const PeLayout&) { return Words{"an empty base relocation directory"}; }},
      {"RelocationDirectoryInTheHeaders",
       [](Bytes& b, const PeLayout& l) { setDirectory(b, l, 5, 0x40, l.relocationSize); },
       [](const PeLayout&) { return Words{"relocation directory at RVA 0x40 inside the headers"}; }},
      {"ImportDirectory",
       [](Bytes& b, const PeLayout& l) { setDirectory(b, l, 1, l.sections.front().rva, 40); },
       [](const PeLayout& l) {
         // The patch sets a size of 40, which the message prints as 0x28.
         return Words{fmt::format("an import directory: the loader resolves no imports (RVA {:#x}, size 0x28)",
                                  l.sections.front().rva)};
       }},
      {"ImportDirectoryOfSizeZero", [](Bytes& b, const PeLayout& l) { setDirectory(b, l, 1, l.sections.front().rva, 0); },
       [](const PeLayout&) { return Words{"an import directory"}; }},
      {"TlsDirectory", [](Bytes& b, const PeLayout& l) { setDirectory(b, l, 9, l.sections.front().rva, 40); },
       [](const PeLayout&) { return Words{"a TLS directory: the loader sets up no thread-local storage"}; }},
      {"DelayLoadImportDirectory",
       [](Bytes& b, const PeLayout& l) { setDirectory(b, l, 13, l.sections.front().rva, 32); },
       [](const PeLayout&) { return Words{"a delay-load import directory"}; }},
      {"ImageBaseZero", [](Bytes& b, const PeLayout& l) { test::putU64(b, l.imageBaseField(), 0); },
       [](const PeLayout&) { return Words{"ImageBase 0"}; }},
      {"FixupInTheHeaders", [](Bytes& b, const PeLayout& l) { retarget(b, l, 0x10); },
       [](const PeLayout&) { return Words{"fix-up at RVA 0x10 lands in the headers"}; }},
      {"FixupAtTheLastBytesOfTheHeaders", [](Bytes& b, const PeLayout& l) { retarget(b, l, l.sizeOfHeaders - 8); },
       [](const PeLayout& l) { return Words{fmt::format("fix-up at RVA {:#x} lands in the headers", l.sizeOfHeaders - 8)}; }},
      {"FixupInTheRelocationDirectory", [](Bytes& b, const PeLayout& l) { retarget(b, l, l.relocationRva + 8); },
       [](const PeLayout& l) {
         return Words{fmt::format("fix-up at RVA {:#x} lands in the relocation directory", l.relocationRva + 8)};
       }},
      {"FixupRunningIntoTheRelocationDirectory",
       [](Bytes& b, const PeLayout& l) { retarget(b, l, l.relocationRva - 4); },
       [](const PeLayout& l) {
         // A fix-up writes eight bytes. Starting four before the directory, it covers two bytes
         // ranges of four: the last four before the directory and the first four inside it, so
         // checking the start address alone would miss it.
         return Words{fmt::format("fix-up at RVA {:#x} lands in the relocation directory", l.relocationRva - 4)};
       }},
      {"FixupAtTheLastBytesOfTheRelocationDirectory",
       [](Bytes& b, const PeLayout& l) { retarget(b, l, l.relocationRva + l.relocationSize - 1); },
       [](const PeLayout& l) {
         // The slot starts on the directory's last byte, so one of its eight bytes overlaps and
         // the other seven lie beyond it.
         return Words{fmt::format("fix-up at RVA {:#x} lands in the relocation directory",
                                  l.relocationRva + l.relocationSize - 1)};
       }},
      {"DuplicatedFixup",
       [](Bytes& b, const PeLayout& l) { test::putU16(b, firstEntry(l) + 2, test::getU16(b, firstEntry(l))); },
       [](const PeLayout&) { return Words{"listed twice"}; }},
      {"OverlappingFixups",
       [](Bytes& b, const PeLayout& l) {
         const std::uint32_t first = entryTarget(b, l, 0);
         // Places the second fix-up four bytes after the first: with the first at 0x3018, the
         // slots 0x3018 to 0x301F and 0x301C to 0x3023 share four bytes. Masking keeps the offset
         // within its twelve bits.
         test::putU16(b, firstEntry(l) + 2, static_cast<std::uint16_t>(0xA000u | ((first + 4) & 0xFFFu)));
       },
       [](const PeLayout&) { return Words{"overlaps the one at RVA"}; }},
  };
}

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

struct ImageUnderCheck {
  const char* name;
  // A function, so the path is worked out when a test runs and an exception from it is reported as
  // that test's failure.
  std::function<std::filesystem::path()> path;
};

void PrintTo(const ImageUnderCheck& image, std::ostream* out) { *out << image.name; }

const ImageUnderCheck kImages[] = {
    {"QorCpuVrDxe", [] { return std::filesystem::path(QOR_EFI_IMAGE); }},
    {"TrapTestImage", [] { return test::trapImagePath(); }},
};

// Each parameter is a pair, so each refusal is tried on each image.
class RefusedImageTest : public ::testing::TestWithParam<std::tuple<ImageUnderCheck, Refusal>> {};

TEST_P(RefusedImageTest, IsRefusedWithItsReasonOnOneLine) {
  const auto& [image, refusal] = GetParam();
  std::filesystem::path valid;
  ASSERT_NO_THROW(valid = image.path());
  // Loads the image untouched first; without this, a refusal below could come from a fault the
  // image already had and not from the patch.
  ASSERT_NO_THROW(loadPeImage(valid)) << "the image is well formed before the patch";
  std::vector<std::uint8_t> bytes = test::readBytes(valid);
  const PeLayout layout = test::readLayout(bytes);
  refusal.apply(bytes, layout);
  const auto patched = test::workDir() / fmt::format("{}-{}.efi", image.name, refusal.name);
  test::writeBytes(patched, bytes);
  try {
    const auto loaded = loadPeImage(patched);
    FAIL() << "loaded at " << std::hex << loaded->loadAddress();
  } catch (const ImageError& error) {
    const std::string message = error.what();
    // The path and a colon must open the message, which is stricter than the malformed image test,
    // where the path may stand anywhere.
    EXPECT_THAT(message, ::testing::StartsWith(patched.string() + ": "));
    for (const std::string& word : refusal.words(layout)) EXPECT_THAT(message, HasSubstr(word));
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, RefusedImageTest, ::testing::Combine(::testing::ValuesIn(kImages), ::testing::ValuesIn(refusals())),
                         [](const auto& info) {
                           // Joins both names, since either one alone repeats across the
                           // combinations and googletest requires unique parameter names.
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// What the rules leave alone: an image at the edge of each of them loads.
struct Accepted {
  const char* name;
  std::function<std::filesystem::path()> image;
  // May be null, for rows whose image is already linked the way the test wants it; the bytes are
  // then used unchanged.
  std::function<void(std::vector<std::uint8_t>&, const PeLayout&)> apply;
};

void PrintTo(const Accepted& accepted, std::ostream* out) { *out << accepted.name; }

std::vector<Accepted> accepted() {
  using Bytes = std::vector<std::uint8_t>;
  const auto trapImage = [] { return test::trapImagePath(); };
  const auto firmwareImage = [] { return std::filesystem::path(QOR_EFI_IMAGE); };
  // The fix-up rows mirror the refusals by a few bytes. A slot at SizeOfHeaders starts on the
  // first byte after the headers, and one at the directory's RVA minus 8 ends on the last byte
  // before it.
  return {
      {"SixDataDirectories", firmwareImage, [](Bytes& b, const PeLayout& l) { test::putU32(b, l.directoryCountField(), 6); }},
      // FileAlignment 32, the smallest the linker makes: headers and raw
      // data on 32-byte boundaries, SizeOfHeaders not a multiple of 512.
      {"FileAlignment32", [] { return test::trapImagePathLinkedWith("/filealign:32"); }, nullptr},
      {"FileAlignment4096", [] { return test::trapImagePathLinkedWith("/filealign:4096"); }, nullptr},
      {"FixupJustPastTheHeaders", trapImage, [](Bytes& b, const PeLayout& l) { retarget(b, l, l.sizeOfHeaders); }},
      {"FixupEndingWhereTheRelocationDirectoryBegins", trapImage,
       [](Bytes& b, const PeLayout& l) { retarget(b, l, l.relocationRva - 8); }},
      // Directories the loader has no use for stay allowed: a debug
      // directory, an import address table without imports.
      {"DebugAndImportAddressTableDirectories", firmwareImage, [](Bytes& b, const PeLayout& l) {
         // Both directories point at the first section, which puts them inside the image, so their
         // presence is what is being tried and not their range.
         setDirectory(b, l, 6, l.sections.front().rva, 28);
         setDirectory(b, l, 12, l.sections.front().rva, 16);
       }},
  };
}

class AcceptedImageTest : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedImageTest, Loads) {
  std::filesystem::path path;
  ASSERT_NO_THROW(path = GetParam().image());
  std::vector<std::uint8_t> bytes = test::readBytes(path);
  const PeLayout layout = test::readLayout(bytes);
  // An empty std::function converts to false, and calling it would throw std::bad_function_call.
  if (GetParam().apply) GetParam().apply(bytes, layout);
  const auto patched = test::workDir() / fmt::format("accepted-{}.efi", GetParam().name);
  test::writeBytes(patched, bytes);
  std::unique_ptr<LoadedImage> image;
  // Declared before the macro and assigned inside it, because the image is still needed by the
  // checks that follow.
  ASSERT_NO_THROW(image = loadPeImage(patched));
  EXPECT_GT(image->relocationsApplied(), 0u);
  // The headers are the file's, untouched by any fix-up.
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(image->loadAddress()), bytes.data(), layout.sizeOfHeaders), 0);
}

INSTANTIATE_TEST_SUITE_P(Rules, AcceptedImageTest, ::testing::ValuesIn(accepted()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the real firmware image -------------------------------------------------

class FirmwareImageHeadersTest : public ::testing::TestWithParam<ImageUnderCheck> {};

// Takes the text after the first "field: " up to the end of that line, so "IATRVA: 0x0" gives 0x0.
// On a last line without a newline the length becomes very large and substr stops at the end of
// the text. A field that is not there gives the word missing, which callers compare like any other
// value.
std::string directoryValue(const std::string& headers, const std::string& field) {
  const auto at = headers.find(field + ": ");
  if (at == std::string::npos) return "missing";
  const auto begin = at + field.size() + 2;
  return headers.substr(begin, headers.find('\n', begin) - begin);
}

TEST_P(FirmwareImageHeadersTest, IsAnX64EfiBootServiceDriverWithRelocationsAndNoImports) {
  std::filesystem::path path;
  ASSERT_NO_THROW(path = GetParam().path());
  // The image is built before the tests; a missing one is a failure of
  // the build, not a reason to pass.
  ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing";
  // The path is put in single quotes so that spaces in it do not split the command's argument.
  const auto headers = test::runCommand(fmt::format("{} --file-headers '{}'", QOR_LLVM_READOBJ, path.string()));
  ASSERT_EQ(headers.status, 0) << headers.output;
  EXPECT_THAT(headers.output, HasSubstr("Format: COFF-x86-64"));
  EXPECT_THAT(headers.output, HasSubstr("Machine: IMAGE_FILE_MACHINE_AMD64 (0x8664)"));
  EXPECT_THAT(headers.output, HasSubstr("Magic: 0x20B"));
  EXPECT_THAT(headers.output, HasSubstr("Subsystem: IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER (0xB)"));
  EXPECT_NE(directoryValue(headers.output, "BaseRelocationTableRVA"), "0x0");
  EXPECT_NE(directoryValue(headers.output, "BaseRelocationTableSize"), "0x0");
  // The word missing also differs from 0x0, so the check above would pass for an absent field;
  // this one rules that out for the size.
  EXPECT_NE(directoryValue(headers.output, "BaseRelocationTableSize"), "missing");
  for (const char* field : {"ImportTableRVA", "ImportTableSize", "IATRVA", "IATSize", "DelayImportDescriptorRVA",
                            "DelayImportDescriptorSize"}) {
    // Equality needs no separate test for an absent field, since missing is not equal to 0x0 and
    // fails here.
    EXPECT_EQ(directoryValue(headers.output, field), "0x0") << field;
  }
  const auto imports = test::runCommand(fmt::format("{} --coff-imports '{}'", QOR_LLVM_READOBJ, path.string()));
  ASSERT_EQ(imports.status, 0) << imports.output;
  // Complements the directory values above: the tool's import listing must contain no import block
  // either.
  EXPECT_THAT(imports.output, ::testing::Not(HasSubstr("Import {")));

  // And the loader takes it.
  const auto image = loadPeImage(path);
  EXPECT_GT(image->relocationsApplied(), 0u);
  // Ties two answers of the loader together: the entry point it hands out must lie in a range it
  // reports as code.
  EXPECT_TRUE(image->containsCode(reinterpret_cast<std::uintptr_t>(image->entry())));
}

// Uses the same image list as the refusal tests, so an image added to kImages is checked by both
// suites.
INSTANTIATE_TEST_SUITE_P(Images, FirmwareImageHeadersTest, ::testing::ValuesIn(kImages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qor::emu
