// The debug level mask of the image: where it comes from (build values,
// the generic-variable GUID HOB, CMOS 0x7A..0x7D), when CMOS is read (only
// at TPL_CALLBACK or below), what it lets through, and the life of
// EFI_DEBUG_MASK_PROTOCOL on the image handle.
#include "DiagnosticSupport.h"

#include <Protocol/DebugMask.h>

#include <algorithm>
#include <cctype>

namespace qor::test {
namespace {

using emu::operator==;

// Priority probes of GetDebugPrintErrorLevel: a raise to TPL_HIGH_LEVEL
// restored at once.
std::size_t tplProbes(const emu::LiveBoot& r) {
  const auto raises = only<emu::TplEvent>(entryEvents(r));
  return static_cast<std::size_t>(std::count_if(raises.begin(), raises.end(), [](const emu::TplEvent& e) {
    return e.raise && e.to == TPL_HIGH_LEVEL;
  }));
}

const emu::ProtocolRecord* debugMaskRecord(const emu::LiveBoot& r) {
  const EFI_GUID guid = EFI_DEBUG_MASK_PROTOCOL_GUID;
  for (const auto& rec : (*r.record.database)) {
    if (rec.guid == guid) {
      return &rec;
    }
  }
  return nullptr;
}

struct MaskCase {
  const char* name;
  std::string toml;
  std::uint64_t mask;  // as GetDebugMask reports it after the boot
  bool cmosRead;       // CMOS 0x7A..0x7D were read (once each)
  std::size_t probes;  // priority probes made during the entry
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class DebugMaskSourceTest : public ::testing::TestWithParam<std::tuple<std::string, MaskCase>> {};

TEST_P(DebugMaskSourceTest, MaskComesFromTheFirstSourceThatHasIt) {
  const auto& [image, c] = GetParam();
  const auto r = bootOn(image, scenario(c.toml));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  EXPECT_EQ(r.record.entryStatus, EFI_SUCCESS);
  ASSERT_TRUE(r.record.consumer.debugMaskProtocol);
  ASSERT_TRUE(r.record.consumer.debugMask.has_value());
  EXPECT_EQ(*r.record.consumer.debugMask, c.mask) << fmt::format("mask {:#x}", *r.record.consumer.debugMask);

  const std::size_t reads = c.cmosRead ? 1 : 0;
  for (std::uint8_t index = 0x7A; index <= 0x7D; ++index) {
    EXPECT_EQ(cmosReads(r, index), reads) << fmt::format("CMOS {:#x}", index);
  }
  EXPECT_EQ(tplProbes(r), c.probes);
  EXPECT_TRUE(r.record.faults.empty()) << r.record.faults.front();
  expectBothLinesWhole(r);
}

const MaskCase kMaskCases[] = {
    // CMOS decides when no HOB carries the mask; 0x7A is bits 0 to 7.
    {"cmos_error_only", "[cmos]\n0x7A = 0\n0x7B = 0\n0x7C = 0\n0x7D = 0x80\n", 0x80000000u, true, 1},
    {"cmos_low_byte", "[cmos]\n0x7A = 0x80\n0x7B = 0\n0x7C = 0\n0x7D = 0\n", 0x00000080u, true, 1},
    {"cmos_little_endian", "[cmos]\n0x7A = 0x12\n0x7B = 0x34\n0x7C = 0x56\n0x7D = 0x78\n", 0x78563412u, true, 1},
    {"cmos_all_zero", "[cmos]\n0x7D = 0\n", 0x0u, true, 1},
    {"cmos_at_tpl_callback", "[firmware]\ntpl = 8\n[cmos]\n0x7A = 0x40\n0x7D = 0x80\n", 0x80000040u, true, 1},
    // The generic-variable GUID HOB settles the mask: CMOS is never read
    // and the priority is never probed.
    {"hob_generic_variable", "[hob]\ndebug_level = 0x40\n", 0x40u, false, 0},
    {"hob_item_low_half", "[hob]\ndebug_level = 0x7FFFFFFF00000041\n", 0x41u, false, 0},
    {"hob_after_foreign_guid", "[hob]\ndebug_level = 0x40\nforeign_guid_before = true\n", 0x40u, false, 0},
    {"hob_longer_than_item", "[hob]\ndebug_level = 0x40\ndebug_level_hob_length = 40\n", 0x40u, false, 0},
    {"hob_at_high_tpl", "[firmware]\ntpl = 16\n[hob]\ndebug_level = 0x40\n", 0x40u, false, 0},
    // A HOB with a length below its header ends the walk: the HOB after it
    // is not seen, and CMOS decides.
    {"hob_zero_length_ends_walk", "[hob]\ndebug_level = 0x40\nzero_length_before = true\n", 0x80000000u, true, 1},
    // A list without its end HOB runs into zeros: a zero length ends the
    // walk there instead of looping on the same HOB.
    {"hob_list_without_end", "[hob]\nend = false\n", 0x80000000u, true, 1},
    {"hob_before_missing_end", "[hob]\nend = false\ndebug_level = 0x40\n", 0x40u, false, 0},
    // A generic-variable HOB too short for its item is passed over (the
    // bytes after it belong to the end HOB), and CMOS decides.
    {"hob_short_24", "[hob]\ndebug_level = 0x40\ndebug_level_hob_length = 24\n", 0x80000000u, true, 1},
    {"hob_short_16", "[hob]\ndebug_level = 0x40\ndebug_level_hob_length = 16\n", 0x80000000u, true, 1},
    {"hob_short_8", "[hob]\ndebug_level = 0x40\ndebug_level_hob_length = 8\n", 0x80000000u, true, 1},
    // No HOB of the name, no HOB list, no configuration tables at all (the
    // fallback build value has bit 63 clear): CMOS decides.
    {"hob_list_without_it", "[hob]\nforeign_guid_before = true\n", 0x80000000u, true, 1},
    {"no_hob_list", "[hob]\nlist = false\ndebug_level = 0x40\n", 0x80000000u, true, 1},
    {"no_configuration_tables", "[firmware]\nconfiguration_tables = false\n[hob]\ndebug_level = 0x40\n",
     0x80000000u, true, 1},
    // Above TPL_CALLBACK the level stays unsettled: the mask stays 0 and
    // CMOS is not read.
    {"unsettled_at_tpl_notify", "[firmware]\ntpl = 16\n", 0x0u, false, 1},
    {"unsettled_at_tpl_high", "[firmware]\ntpl = 31\n", 0x0u, false, 1},
    {"unsettled_without_tables", "[firmware]\ntpl = 16\nconfiguration_tables = false\n", 0x0u, false, 1},
};

INSTANTIATE_TEST_SUITE_P(Sources, DebugMaskSourceTest,
                         ::testing::Combine(::testing::ValuesIn(images()), ::testing::ValuesIn(kMaskCases)),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + std::get<1>(info.param).name;
                         });

// A handoff HOB list whose own bounds are broken (fixtures): the walk
// stays inside what the handoff HOB bounds and ends at once, the boot runs
// to its end, and the mask comes from CMOS as the fallback says, never
// from the generic-variable HOB that lies past the bound.
struct BrokenListCase {
  const char* fixture;
  std::uint32_t cmosMask;  // CMOS 0x7A..0x7D of the fixture
};

void PrintTo(const BrokenListCase& c, std::ostream* os) { *os << c.fixture; }

class BrokenHobListTest : public ::testing::TestWithParam<std::tuple<std::string, BrokenListCase>> {};

TEST_P(BrokenHobListTest, WalkStaysBoundedAndCmosGivesTheMask) {
  const auto& [image, c] = GetParam();
  const auto r = bootOn(image, scenario(fixtureText(c.fixture)));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  EXPECT_EQ(r.record.entryStatus, EFI_SUCCESS);
  ASSERT_TRUE(r.record.consumer.debugMask.has_value());
  EXPECT_EQ(*r.record.consumer.debugMask, c.cmosMask) << fmt::format("mask {:#x}", *r.record.consumer.debugMask);
  for (std::uint8_t index = 0x7A; index <= 0x7D; ++index) {
    EXPECT_EQ(cmosReads(r, index), 1u) << fmt::format("CMOS {:#x}", index);
  }
  EXPECT_EQ(emu::debugMaskSource(r.record), "cmos");
  ASSERT_TRUE(r.record.hobList.has_value());
  EXPECT_TRUE(r.record.hobList->inConfigurationTable);
  EXPECT_FALSE(r.record.hobList->debugLevelReadable);
  EXPECT_TRUE(r.record.faults.empty()) << r.record.faults.front();
  expectBothLinesWhole(r);
}

const BrokenListCase kBrokenLists[] = {
    {"hob-end-below-list.toml", 0x80000044u},
    {"hob-end-below-list-no-end-hob.toml", 0x80000011u},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, BrokenHobListTest,
                         ::testing::Combine(::testing::ValuesIn(images()), ::testing::ValuesIn(kBrokenLists)),
                         [](const auto& info) {
                           std::string name = std::get<0>(info.param) + "_" + std::get<1>(info.param).fixture;
                           std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
                           return name;
                         });

// The CMOS read itself: each index written to 0x70, then one read of 0x71,
// 0x7A to 0x7D in that order, right after the priority probe.
class DebugMaskCmosTest : public ::testing::TestWithParam<std::string> {};

TEST_P(DebugMaskCmosTest, ReadsTheFourBytesInOrderBeforeAnyOtherAccess) {
  const auto r = bootOn(GetParam(), scenario("[cmos]\n0x7A = 0x01\n0x7B = 0x02\n0x7C = 0x03\n0x7D = 0x84\n"));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  const auto& trace = r.machine->trace();
  ASSERT_GE(trace.size(), 8u);
  const std::vector<emu::TraceRecord> first(trace.begin(), trace.begin() + 8);
  const std::vector<std::string> expected = {
      "out 0x70 0x7a", "in 0x71 0x01", "out 0x70 0x7b", "in 0x71 0x02",
      "out 0x70 0x7c", "in 0x71 0x03", "out 0x70 0x7d", "in 0x71 0x84",
  };
  EXPECT_EQ(transcriptOf(first), expected);
  EXPECT_EQ(r.record.consumer.debugMask, std::optional<std::uint64_t>(0x84030201u));

  // The probe comes first: the install on the image handle, then the raise
  // and restore, then (above) the CMOS reads.
  const auto events = entryEvents(r);
  ASSERT_GE(events.size(), 3u);
  const auto* install = std::get_if<emu::ProtocolEvent>(&events[0]);
  ASSERT_NE(install, nullptr);
  EXPECT_TRUE(install->install);
  EXPECT_EQ(emu::guidName(install->guid), "gEfiDebugMaskProtocolGuid");
  EXPECT_EQ(install->handle, 1u);
  EXPECT_TRUE(install->imageHandle);
  EXPECT_EQ(install->status, EFI_SUCCESS);
  const auto* raise = std::get_if<emu::TplEvent>(&events[1]);
  ASSERT_NE(raise, nullptr);
  EXPECT_TRUE(raise->raise);
  EXPECT_EQ(raise->from, TPL_APPLICATION);
  EXPECT_EQ(raise->to, TPL_HIGH_LEVEL);
  const auto* restore = std::get_if<emu::TplEvent>(&events[2]);
  ASSERT_NE(restore, nullptr);
  EXPECT_FALSE(restore->raise);
  EXPECT_EQ(restore->to, TPL_APPLICATION);
  EXPECT_EQ(r.record.finalTpl, TPL_APPLICATION);
}

INSTANTIATE_TEST_SUITE_P(Images, DebugMaskCmosTest, ::testing::ValuesIn(images()), imageName);

// ---------------------------------------------------------------------------
// What the mask lets through. The image's only debug message is the one of
// the EFI-error assertion (level DEBUG_ERROR); a failing install of the
// driver's protocol raises it. The assertion line itself is printed
// whatever the mask says.

struct FilterCase {
  const char* name;
  std::string toml;
  bool messagePrinted;
  std::size_t probes;  // the constructor's, plus one per message while unsettled
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class DebugMaskFilterTest : public ::testing::TestWithParam<std::tuple<std::string, FilterCase>> {};

constexpr const char* kFailDriverInstall = "diag-driver-install-fails.toml";

TEST_P(DebugMaskFilterTest, OnlyTheErrorLevelPassesAMaskWithBit31) {
  const auto& [image, c] = GetParam();
  const auto r = bootOn(image, scenario(fixtureText(kFailDriverInstall) + c.toml));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  EXPECT_EQ(r.record.entryStatus, EFI_LOAD_ERROR);

  const int line = sourceLine("Feature/QorCpuVrDxe/QorCpuVrDxe.cpp", "ASSERT_EFI_ERROR (Status);");
  const std::string assertion = fmt::format("ASSERT Feature/QorCpuVrDxe/QorCpuVrDxe.cpp({}): !EFI_ERROR (Status)\n", line);
  const std::string message = "\nASSERT_EFI_ERROR (Status = Load Error)\n";
  EXPECT_EQ(serialText(r, 0x3F8), c.messagePrinted ? message + assertion : assertion);
  EXPECT_EQ(r.machine->breakpoints(), 1u);
  EXPECT_EQ(tplProbes(r), c.probes);
  expectBothLinesWhole(r);
}

const FilterCase kFilterCases[] = {
    {"cmos_error_level", "[cmos]\n0x7D = 0x80\n", true, 1},
    {"cmos_every_level", "[cmos]\n0x7A = 0xFF\n0x7B = 0xFF\n0x7C = 0xFF\n0x7D = 0xFF\n", true, 1},
    {"cmos_all_but_error", "[cmos]\n0x7A = 0xFF\n0x7B = 0xFF\n0x7C = 0xFF\n0x7D = 0x7F\n", false, 1},
    {"hob_info_only", "[hob]\ndebug_level = 0x40\n", false, 0},
    {"hob_error_level", "[hob]\ndebug_level = 0x80000000\n", true, 0},
    // Unsettled at TPL_NOTIFY: the message's query probes again, finds the
    // priority still high and filters with the mask as it stands, 0.
    {"unsettled_at_tpl_notify", "[firmware]\ntpl = 16\n", false, 2},
};

INSTANTIATE_TEST_SUITE_P(Levels, DebugMaskFilterTest,
                         ::testing::Combine(::testing::ValuesIn(images()), ::testing::ValuesIn(kFilterCases)),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + std::get<1>(info.param).name;
                         });

// ---------------------------------------------------------------------------
// The protocol on the image handle.

class DebugMaskProtocolTest : public ::testing::TestWithParam<std::string> {};

TEST_P(DebugMaskProtocolTest, InstalledOnTheImageHandleByTheImage) {
  const auto r = bootOn(GetParam(), emu::defaultScenario());
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  const auto* rec = debugMaskRecord(r);
  ASSERT_NE(rec, nullptr);
  EXPECT_TRUE(rec->onImageHandle);
  EXPECT_EQ(rec->installedBy, "image");
  // Its interface is the image's own instance, not pool.
  EXPECT_GE(rec->interface, r.record.image.loadAddress);
  EXPECT_LT(rec->interface, r.record.image.loadAddress + r.record.image.size);
  // Exactly one instance of it in the database.
  const EFI_GUID guid = EFI_DEBUG_MASK_PROTOCOL_GUID;
  EXPECT_EQ(std::count_if((*r.record.database).begin(), (*r.record.database).end(), [&](const auto& p) { return p.guid == guid; }), 1);
}

TEST_P(DebugMaskProtocolTest, DestructorUninstallsItWhenTheEntryFails) {
  const auto r = bootOn(GetParam(), scenario(fixtureText(kFailDriverInstall)));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  EXPECT_EQ(r.record.entryStatus, EFI_LOAD_ERROR);
  EXPECT_EQ(debugMaskRecord(r), nullptr);
  EXPECT_FALSE(r.record.consumer.debugMaskProtocol);
  const auto events = entryEvents(r);
  ASSERT_FALSE(events.empty());
  // The destructor runs last, after the entry's failed install.
  const auto* last = std::get_if<emu::ProtocolEvent>(&events.back());
  ASSERT_NE(last, nullptr);
  EXPECT_FALSE(last->install);
  EXPECT_EQ(emu::guidName(last->guid), "gEfiDebugMaskProtocolGuid");
  EXPECT_EQ(last->handle, 1u);
  EXPECT_EQ(last->status, EFI_SUCCESS);
  expectBothLinesWhole(r);
}

TEST_P(DebugMaskProtocolTest, StaysWhenTheEntrySucceeds) {
  const auto r = bootOn(GetParam(), emu::defaultScenario());
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  EXPECT_EQ(r.record.entryStatus, EFI_SUCCESS);
  for (const auto& e : r.record.eventsOf<emu::ProtocolEvent>()) {
    EXPECT_TRUE(e.install) << emu::guidName(e.guid);
  }
  EXPECT_NE(debugMaskRecord(r), nullptr);
}

TEST_P(DebugMaskProtocolTest, FailedUninstallRaisesTheEfiErrorAssertion) {
  const auto r = bootOn(GetParam(), scenario(fixtureText(kFailDriverInstall) +
                                             "[[faults.status]]\n"
                                             "target = \"BootServices.UninstallMultipleProtocolInterfaces\"\n"
                                             "status = \"EFI_NOT_FOUND\"\n"));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  EXPECT_EQ(r.record.entryStatus, EFI_LOAD_ERROR);

  const int driverLine = sourceLine("Feature/QorCpuVrDxe/QorCpuVrDxe.cpp", "ASSERT_EFI_ERROR (Status);");
  // The assertion that follows the destructor's call in the glue.
  const int glueLine = sourceLine("Feature/QorCpuVrDxe/AutoGen.cpp", "ASSERT_EFI_ERROR (Status);",
                                  "DebugPrintLevelLibDestructor (ImageHandle, SystemTable);");
  ASSERT_GT(glueLine, 0);
  const std::string expected =
      fmt::format("\nASSERT_EFI_ERROR (Status = Load Error)\n"
                  "ASSERT Feature/QorCpuVrDxe/QorCpuVrDxe.cpp({}): !EFI_ERROR (Status)\n"
                  "\nASSERT_EFI_ERROR (Status = Not Found)\n"
                  "ASSERT Feature/QorCpuVrDxe/AutoGen.cpp({}): !EFI_ERROR (Status)\n",
                  driverLine, glueLine);
  EXPECT_EQ(serialText(r, 0x3F8), expected);
  EXPECT_EQ(r.machine->breakpoints(), 2u);
  expectBothLinesWhole(r);
}

// A fresh image per boot: the level settled by CMOS in one boot does not
// leak into the next, which runs above TPL_CALLBACK.
TEST_P(DebugMaskProtocolTest, EveryBootStartsUnsettled) {
  const auto first = bootOn(GetParam(), emu::defaultScenario());
  const auto second = bootOn(GetParam(), scenario("[firmware]\ntpl = 16\n"));
  const auto third = bootOn(GetParam(), emu::defaultScenario());
  EXPECT_EQ(first.record.consumer.debugMask, std::optional<std::uint64_t>(0x80000000u));
  EXPECT_EQ(second.record.consumer.debugMask, std::optional<std::uint64_t>(0u));
  EXPECT_EQ(third.record.consumer.debugMask, first.record.consumer.debugMask);
}

INSTANTIATE_TEST_SUITE_P(Images, DebugMaskProtocolTest, ::testing::ValuesIn(images()), imageName);

}  // namespace
}  // namespace qor::test
