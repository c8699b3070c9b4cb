// The setting word and its in-force flag, as a consumer reads them after a
// boot, across both ladders, the other platforms, the profiles and the
// failure paths of the platform queries.
#include "BootSupport.h"

#include <Protocol/QorCpuVrDxe.h>

#include <fmt/format.h>

namespace qor::test {
namespace {

struct LadderCase {
  unsigned id;
  std::vector<std::uint64_t> power;  // 0: empty socket
  std::uint16_t word;
};

void PrintTo(const LadderCase& c, std::ostream* os) {
  *os << fmt::format("id {:#06x} power [{}] -> {:#06x}", c.id, fmt::join(c.power, ","), c.word);
}

class LadderTest : public ::testing::TestWithParam<std::tuple<std::string, LadderCase>> {};

TEST_P(LadderTest, ConsumerReadsTheWordOfTheRung) {
  const auto& [image, c] = GetParam();
  const auto r = bootOn(image, scenario(platformToml(c.id, c.power)));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  EXPECT_EQ(r.record.entryStatus, EFI_SUCCESS);
  ASSERT_TRUE(r.record.consumer.protocolInstalled);
  EXPECT_EQ(head(r).setting(), c.word);
  EXPECT_EQ(head(r).enabled(), 1);
}

// Every boundary of both ladders: the comparisons are strictly greater.
const LadderCase kLadderCases[] = {
    // Ladder A.
    {0x0A21, {205001}, 0x00F9}, {0x0A21, {205000}, 0xF8F9}, {0x0A3B, {205000}, 0xF8F9},
    {0x0A3B, {205001}, 0x00F9}, {0x0A21, {165001}, 0xF8F9}, {0x0A21, {165000}, 0xFAF9},
    {0x0A22, {145001}, 0xFAF9}, {0x0A22, {145000}, 0xFBF9}, {0x0A24, {120001}, 0xFBF9},
    {0x0A24, {120000}, 0xFCF9}, {0x0A21, {85001}, 0xFCF9},  {0x0A21, {85000}, 0xFDF9},
    {0x0A22, {75001}, 0xFDF9},  {0x0A22, {75000}, 0xFEF9},  {0x0A3B, {0x1}, 0xFEF9},
    {0x0A21, {0x7FFFFFFFFFFFFFFFull}, 0x00F9},
    // Ladder B: no 0xF8F9 rung, tops out at 165000.
    {0x0A2C, {165001}, 0x00F9}, {0x0A2C, {165000}, 0xFAF9}, {0x0A2C, {145001}, 0xFAF9},
    {0x0A2C, {145000}, 0xFBF9}, {0x0A2C, {120001}, 0xFBF9}, {0x0A2C, {120000}, 0xFCF9},
    {0x0A2C, {85001}, 0xFCF9},  {0x0A2C, {85000}, 0xFDF9},  {0x0A2C, {75001}, 0xFDF9},
    {0x0A2C, {75000}, 0xFEF9},  {0x0A2C, {205000}, 0x00F9},
    // Other platforms: the default word whatever the power.
    {0x0A23, {75000}, 0x00F9},  {0x0000, {1}, 0x00F9},      {0xFFFF, {150000}, 0x00F9},
    {0x0A2D, {100000}, 0x00F9},
    // Zero sockets: P stays 65535.
    {0x0A21, {}, 0xFEF9},       {0x0A2C, {}, 0xFEF9},       {0x0A23, {}, 0x00F9},
    // The lowest populated rating counts; empty sockets are passed over,
    // socket 0 included.
    {0x0A21, {165000, 0, 120000}, 0xFCF9}, {0x0A21, {85000, 205000}, 0xFDF9},
    {0x0A21, {205001, 205001, 205001, 165000}, 0xFAF9}, {0x0A21, {0, 165001, 205001}, 0xF8F9},
    {0x0A21, {0, 0, 0, 0}, 0xFEF9},         {0x0A2C, {0, 150000}, 0xFAF9},
    {0x0A21, {150000, 150000}, 0xFAF9},
};

INSTANTIATE_TEST_SUITE_P(Boundaries, LadderTest,
                         ::testing::Combine(::testing::ValuesIn(images()), ::testing::ValuesIn(kLadderCases)));

// ---------------------------------------------------------------------------

struct ProfileCase {
  const char* name;
  std::string setup;  // the [setup] table
  bool maxPerf;
};

void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }

class ProfileTest : public ::testing::TestWithParam<std::tuple<std::string, ProfileCase>> {};

TEST_P(ProfileTest, OnlyMaxPerfClimbsTheLadder) {
  const auto& [image, c] = GetParam();
  // Ladder A platform whose ladder gives 0xFCF9; any other profile gives 0x00F9.
  const auto r = bootOn(image, scenario("[platform]\nid = 0x0A21\n" + c.setup +
                                        "\n[cpu]\n[[cpu.socket]]\npower = 100000\n"));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  ASSERT_TRUE(r.record.consumer.protocolInstalled);
  EXPECT_EQ(head(r).enabled(), 1);
  EXPECT_EQ(head(r).setting(), c.maxPerf ? 0xFCF9 : 0x00F9);
  // The processor service is asked at start-up only on "MaxPerf".
  const auto entry = entryEvents(r);
  EXPECT_EQ(!only<emu::CpuSummaryEvent>(entry).empty() || !only<emu::SocketRecordEvent>(entry).empty(), c.maxPerf);
  // The scratch and result buffers of the string reader are all released.
  EXPECT_TRUE(livePool(r).empty()) << livePool(r).size() << " blocks left";
}

std::string bytesToml(const std::vector<std::uint8_t>& bytes) {
  return fmt::format("[setup]\nProcPwrPerf_bytes = [{}]", fmt::join(bytes, ", "));
}

std::vector<std::uint8_t> utf16(const std::string& s) { return emu::utf16Bytes(s); }

std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const ProfileCase kProfileCases[] = {
    {"MaxPerf", "[setup]\nProcPwrPerf = \"MaxPerf\"", true},
    {"CaseDiffers", "[setup]\nProcPwrPerf = \"maxperf\"", false},
    {"Longer", "[setup]\nProcPwrPerf = \"MaxPerfX\"", false},
    {"Shorter", "[setup]\nProcPwrPerf = \"MaxPer\"", false},
    {"OtherProfile", "[setup]\nProcPwrPerf = \"Balanced\"", false},
    {"NoSetting", "[setup]\npresent = true", false},
    {"NoStore", "[setup]\npresent = false", false},
    {"Empty", "[setup]\nProcPwrPerf = \"\"", false},
    // Stored after an inner NUL is not looked at.
    {"InnerNul", bytesToml(concat(concat(utf16("MaxPerf"), {0, 0}), utf16("Tail"))), true},
    // 2n+1 bytes: the last byte is lost under the NUL at character n.
    {"OddSizeLosesLastByte", bytesToml(concat(utf16("MaxPerf"), {0x41})), true},
    {"OddSizeCutsCharacter", bytesToml({0x4D, 0x00, 0x61, 0x00, 0x78}), false},
    // 40 bytes: the first read answers EFI_BUFFER_TOO_SMALL, the second reads it.
    {"FortyBytes", bytesToml(concat(concat(utf16("MaxPerf"), {0, 0}), std::vector<std::uint8_t>(24, 0x41))), true},
    {"LongOtherValue", "[setup]\nProcPwrPerf = \"MaxPerformanceProfileWithAVeryLongName\"", false},
    // Exactly 32 bytes: read in one call.
    {"ThirtyTwoBytes", bytesToml(concat(concat(utf16("MaxPerf"), {0, 0}), std::vector<std::uint8_t>(16, 0x42))),
     true},
    // A warning of the store counts as success.
    {"WarningIsSuccess", "[setup]\nProcPwrPerf = \"MaxPerf\"\n[faults]\nsetup_success_status = \"EFI_WARN_STALE_DATA\"",
     true},
    {"StoreFails", "[setup]\nProcPwrPerf = \"MaxPerf\"\n[[faults.status]]\ntarget = \"SetupString.GetString\"\n"
                   "status = \"EFI_DEVICE_ERROR\"",
     false},
    {"SecondReadFails", bytesToml(std::vector<std::uint8_t>(40, 0x41)) +
                            "\n[[faults.status]]\ntarget = \"SetupString.GetString\"\ncall = 2\n"
                            "status = \"EFI_NOT_READY\"",
     false},
    // The value grows between the two reads: the second read is short again.
    {"GrowsBetweenReads", bytesToml(concat(concat(utf16("MaxPerf"), {0, 0}), std::vector<std::uint8_t>(24, 0x41))) +
                              "\n[faults]\nsetup_size_after_first_read = 60",
     false},
    // The store claims more bytes than the buffer it was handed.
    {"StoreOverstatesSize", "[setup]\nProcPwrPerf = \"MaxPerf\"\n[faults]\nsetup_reported_size = 100", false},
    {"ScratchAllocationFails", "[setup]\nProcPwrPerf = \"MaxPerf\"\n[faults]\npool_fail_at = 1", false},
    {"ResultAllocationFails", "[setup]\nProcPwrPerf = \"MaxPerf\"\n[faults]\npool_fail_at = 2", false},
    {"SecondScratchAllocationFails", bytesToml(std::vector<std::uint8_t>(40, 0x41)) + "\n[faults]\npool_fail_at = 2",
     false},
};

std::string profileName(const ::testing::TestParamInfo<ProfileTest::ParamType>& info) {
  return std::get<0>(info.param) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Profiles, ProfileTest,
                         ::testing::Combine(::testing::ValuesIn(images()), ::testing::ValuesIn(kProfileCases)),
                         profileName);

// The report states the whole profile the store served with its warning:
// the value as the driver took it and every answer of the store, with its
// sizes and the warning, in JSON and in the text, as the driver took them
// (a warning is success).
struct SetupWarningCase {
  const char* name;
  std::string toml;
  const char* profile;                 // decision.inputs.profile
  std::vector<std::string> answers;    // decision.inputs.setup_answers
};

void PrintTo(const SetupWarningCase& c, std::ostream* os) { *os << c.name; }

class SetupWarningReportTest : public ::testing::TestWithParam<std::tuple<std::string, SetupWarningCase>> {};

TEST_P(SetupWarningReportTest, TheReportShowsTheWholeProfileServedWithAWarning) {
  const auto& [image, c] = GetParam();
  const auto r = bootOn(image, scenario(c.toml));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  const auto j = emu::reportJson(r.record, {});
  EXPECT_EQ(j["decision"]["inputs"]["profile"], c.profile) << j["decision"].dump(1);
  EXPECT_EQ(j["decision"]["inputs"]["setup_answers"].get<std::vector<std::string>>(), c.answers)
      << j["decision"].dump(1);

  // The text's profile block: its line, then one line an answer, up to the
  // platform identifier.
  const std::string text = emu::reportText(r.record, {});
  std::string block = fmt::format("  profile     \"{}\"\n", c.profile);
  for (const std::string& answer : c.answers) {
    block += "                " + answer + "\n";
  }
  block += "  platform id";
  EXPECT_NE(text.find(block), std::string::npos) << "no block\n" << block << "\nin\n" << text;
}

const SetupWarningCase kSetupWarningCases[] = {
    {"MaxPerfStale", "[setup]\nProcPwrPerf = \"MaxPerf\"\n[faults]\nsetup_success_status = \"EFI_WARN_STALE_DATA\"",
     "MaxPerf", {"GetString(ProcPwrPerf, size 32) -> EFI_WARN_STALE_DATA (size 14)"}},
    {"BalancedBufferTooSmall",
     "[setup]\nProcPwrPerf = \"Balanced\"\n[faults]\nsetup_success_status = \"EFI_WARN_BUFFER_TOO_SMALL\"", "Balanced",
     {"GetString(ProcPwrPerf, size 32) -> EFI_WARN_BUFFER_TOO_SMALL (size 16)"}},
    // Too long for the first read: the warning comes with the second.
    {"LongValueSecondRead",
     "[setup]\nProcPwrPerf = \"MaxPerformanceProfileWithAVeryLongName\"\n[faults]\n"
     "setup_success_status = \"EFI_WARN_WRITE_FAILURE\"",
     "MaxPerformanceProfileWithAVeryLongName",
     {"GetString(ProcPwrPerf, size 32) -> EFI_BUFFER_TOO_SMALL (size 76)",
      "GetString(ProcPwrPerf, size 76) -> EFI_WARN_WRITE_FAILURE (size 76)"}},
};

INSTANTIATE_TEST_SUITE_P(Warnings, SetupWarningReportTest,
                         ::testing::Combine(::testing::ValuesIn(images()), ::testing::ValuesIn(kSetupWarningCases)),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + std::get<1>(info.param).name;
                         });

// ---------------------------------------------------------------------------

class SetupValueTest : public ::testing::TestWithParam<std::string> {};

// A 65535-byte value gets a 65537-byte result buffer: the size arithmetic
// does not wrap at 16 bits.
TEST_P(SetupValueTest, LargestValueGetsRoomForItsNul) {
  std::vector<std::uint8_t> value(65535, 0x41);
  const auto maxPerf = utf16("MaxPerf");
  std::copy(maxPerf.begin(), maxPerf.end(), value.begin());
  value[14] = 0;
  value[15] = 0;
  const auto r = bootOn(GetParam(), scenario("[platform]\nid = 0x0A21\n" + bytesToml(value) +
                                             "\n[cpu]\n[[cpu.socket]]\npower = 100000\n"));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  EXPECT_EQ(head(r).setting(), 0xFCF9);
  std::vector<std::size_t> sizes;
  for (const auto& b : (*r.record.pool)) {
    sizes.push_back(b.size);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{32, 65535, 65537}));
  EXPECT_TRUE(livePool(r).empty());
}

INSTANTIATE_TEST_SUITE_P(Images, SetupValueTest, ::testing::ValuesIn(images()), imageName);

// ---------------------------------------------------------------------------

struct FailureCase {
  const char* name;
  std::string toml;
  bool protocol;        // the protocol is installed
  std::uint8_t enabled; // Enabled of the nodes
  std::uint16_t word;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailurePathTest : public ::testing::TestWithParam<std::tuple<std::string, FailureCase>> {};

TEST_P(FailurePathTest, EntrySucceedsAndRecordsTheSettingAsNotInForce) {
  const auto& [image, c] = GetParam();
  const auto r = bootOn(image, scenario(c.toml));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  EXPECT_EQ(r.record.entryStatus, EFI_SUCCESS);
  ASSERT_EQ(r.record.consumer.protocolInstalled, c.protocol);
  if (c.protocol) {
    EXPECT_EQ(r.record.consumer.version, 0x10u);
    ASSERT_FALSE(r.record.consumer.listCalls.empty());
    for (const auto& call : r.record.consumer.listCalls) {
      for (const auto& n : call.nodes) {
        EXPECT_EQ(n.enabled(), c.enabled);
        EXPECT_EQ(n.setting(), c.word);
      }
    }
  }
  EXPECT_TRUE(r.record.faults.empty()) << r.record.faults.front();
}

const FailureCase kFailureCases[] = {
    {"FeatureZero", "[platform]\nvr_feature = 0", false, 0, 0},
    {"FeatureTwo", "[platform]\nvr_feature = 2", false, 0, 0},
    {"FeatureFF", "[platform]\nvr_feature = 0xFF", false, 0, 0},
    {"NoPlatformInfo", "[platform]\npresent = false", false, 0, 0},
    // The identifier cannot be read: not in force, the word stays 0x0000.
    {"NoDataBlock", "[platform]\ndata_block = false", true, 0, 0x0000},
    {"PlatformLookupFails", "[[faults.status]]\ntarget = \"BootServices.LocateProtocol\"\n"
                            "guid = \"gPlatformInfoProtocolGuid\"\ncall = 2\nstatus = \"EFI_NOT_FOUND\"",
     true, 0, 0x0000},
    {"PlatformLookupWarns", "[[faults.status]]\ntarget = \"BootServices.LocateProtocol\"\n"
                            "guid = \"gPlatformInfoProtocolGuid\"\ncall = 2\nstatus = \"EFI_WARN_STALE_DATA\"",
     true, 0, 0x0000},
    // The processor query fails: not in force.
    {"NoCpuInfoAtStartUp", "[[faults.status]]\ntarget = \"BootServices.LocateProtocol\"\n"
                           "guid = \"gCpuInfoProtocolGuid\"\ncall = 1\nstatus = \"EFI_NOT_FOUND\"",
     true, 0, 0x0000},
    {"NullSummary", "[cpu]\nsummary = false", true, 0, 0x0000},
    {"SummaryFails", "[[faults.status]]\ntarget = \"CpuInfo.GetCpuSummary\"\ncall = 1\nstatus = \"EFI_DEVICE_ERROR\"",
     true, 0, 0x0000},
    {"NullRecord", "[cpu]\n[[cpu.socket]]\npower = 150000\n[[cpu.socket]]\nrecord = false", true, 0, 0x0000},
    {"RecordFails", "[[faults.status]]\ntarget = \"CpuInfo.GetSocketRecord\"\ncall = 3\nstatus = \"EFI_DEVICE_ERROR\"",
     true, 0, 0x0000},
    // Not "MaxPerf": in force with the default word whatever the platform.
    {"OtherProfileOtherPlatform", "[platform]\nid = 0x1234\ndata_block = false\n[setup]\nProcPwrPerf = \"Eco\"", true,
     1, 0x00F9},
};

std::string failureName(const ::testing::TestParamInfo<FailurePathTest::ParamType>& info) {
  return std::get<0>(info.param) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Failures, FailurePathTest,
                         ::testing::Combine(::testing::ValuesIn(images()), ::testing::ValuesIn(kFailureCases)),
                         failureName);

// ---------------------------------------------------------------------------

class EntryTest : public ::testing::TestWithParam<std::string> {};

// The installation failing: its status is returned, and the protocol is
// absent afterwards.
TEST_P(EntryTest, InstallFailureIsReturned) {
  const auto r = bootOn(GetParam(), scenario("[[faults.status]]\ntarget = \"BootServices.InstallMultipleProtocolInterfaces\"\n"
                                             "status = \"EFI_OUT_OF_RESOURCES\""));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  EXPECT_EQ(r.record.entryStatus, EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(r.record.consumer.protocolInstalled);
}

// The protocol goes on a new handle of its own.
TEST_P(EntryTest, ProtocolInstalledOnANewHandle) {
  const auto r = bootOn(GetParam(), emu::defaultScenario());
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  const EFI_GUID guid = QOR_CPU_VR_DXE_PROTOCOL_GUID;
  std::vector<emu::ProtocolRecord> mine;
  for (const auto& p : (*r.record.database)) {
    if (emu::guidName(p.guid) == emu::guidName(guid)) {
      mine.push_back(p);
    }
  }
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].installedBy, "image");
  EXPECT_FALSE(mine[0].onImageHandle);
  const auto sameHandle = std::count_if((*r.record.database).begin(), (*r.record.database).end(),
                                        [&](const emu::ProtocolRecord& p) { return p.handle == mine[0].handle; });
  EXPECT_EQ(sameHandle, 1);
}

// The default platform: four sockets on ladder A, lowest rating 150000.
TEST_P(EntryTest, DefaultPlatformSelectsFAF9) {
  const auto r = bootOn(GetParam(), emu::defaultScenario());
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  EXPECT_EQ(r.record.entryStatus, EFI_SUCCESS);
  EXPECT_EQ(head(r).setting(), 0xFAF9);
  EXPECT_EQ(head(r).enabled(), 1);
  EXPECT_EQ(r.record.consumer.listCalls.front().nodes.size(), 4u);
}

// Every boot loads the image afresh: module state starts as the image
// defines it, so a second boot in the same process gives the same result
// even after a boot that changed the state.
TEST_P(EntryTest, EveryBootStartsFromAFreshImage) {
  const auto first = bootOn(GetParam(), emu::defaultScenario());
  const auto failing = bootOn(GetParam(), scenario("[platform]\ndata_block = false"));
  const auto second = bootOn(GetParam(), emu::defaultScenario());
  ASSERT_EQ(failing.record.consumer.listCalls.size(), 1u);
  EXPECT_EQ(head(failing).enabled(), 0);
  // The fields, not the Next pointer: pool addresses differ between boots.
  EXPECT_TRUE(std::equal(head(first).bytes.begin(), head(first).bytes.begin() + 8, head(second).bytes.begin()));
  EXPECT_EQ(first.record.consumer.listCalls.front().nodes.size(), second.record.consumer.listCalls.front().nodes.size());
}

INSTANTIATE_TEST_SUITE_P(Images, EntryTest, ::testing::ValuesIn(images()), imageName);

}  // namespace
}  // namespace qor::test
