// What the boot record says happened, checked on both images: the report's
// decision section on the roads where the driver leaves its main road, the
// entry routine's calls in order on each of its paths, GetVrSettingList's
// statuses, warnings where the contract names them, the GUIDs against their
// registry text, and the driver's private context.
#include "BootSupport.h"
#include "Report/Report.h"

#include <Guid/GenericVariable.h>
#include <Guid/HobList.h>
#include <Protocol/CpuInfo.h>
#include <Protocol/DebugMask.h>
#include <Protocol/PlatformInfo.h>
#include <Protocol/SetupString.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

namespace qor::test {
namespace {

using nlohmann::json;

// --- The report states only what the boot showed --------------------------

struct ReportCase {
  // The name becomes the end of the gtest case name, so it must be unique within the table and use
  // only letters, digits and underscores.
  std::string name;
  // Scenario text for the boot. Keys it leaves out keep the scenario's defaults, so an empty
  // string boots the default platform, as in MainRoad.
  std::string toml;
  std::vector<std::pair<std::string, json>> fields;  // JSON pointer, value
  // Each entry is searched for as a substring, so it may be a whole line or part of one; column
  // spacing inside it must match exactly. An empty list leaves just the JSON checks and the
  // forbidden words.
  std::vector<std::string> text;                   // lines of the text report
};

// gtest finds this by argument-dependent lookup and prints the case name when a test fails, rather
// than a dump of the struct.
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

// Left without its call number: each user appends "call = N". The text ends with a newline so that
// the key lands in the same faults.status table. Calls count from 1, so "call = 2" hits socket 1.
const std::string kSocketFails = "[[faults.status]]\ntarget = \"CpuInfo.GetSocketRecord\"\nstatus = \"EFI_DEVICE_ERROR\"\n";

// Uses kSocketFails while it is being built, so that string must stay defined above it:
// namespace-scope objects of one source file are initialised in order of definition. A nullptr
// value means the key must be present and hold JSON null, which is not the same as a missing key.
const std::vector<ReportCase> kReportCases = {
    // Not "MaxPerf": the default word; no identifier, no sockets asked.
    {"BalancedProfile",
     "[setup]\nProcPwrPerf = \"Balanced\"",
     {{"/decision/word", "0x00F9"},
      {"/decision/in_force", true},
      {"/decision/inputs/profile", "Balanced"},
      {"/decision/inputs/platform", nullptr},
      {"/decision/inputs/sockets", json::array()}},
     {"  profile     \"Balanced\"", "  platform id never asked", "  word        0x00F9  in force: yes"}},
    // GetPlatformId failed: no identifier, not in force.
    {"NoDataBlock",
     "[platform]\ndata_block = false",
     {{"/decision/inputs/platform", "no block (EFI_NOT_FOUND)"},
      {"/decision/inputs/platform_id", nullptr},
      {"/decision/word", "0x0000"},
      {"/decision/in_force", false}},
     {"  platform id no block (EFI_NOT_FOUND)", "  word        0x0000  in force: no"}},
    // The mask was set through the mask protocol, not read from CMOS.
    {"MaskSetThroughProtocol",
     "[consumer]\nset_debug_mask = 0x1234",
     {{"/debug_mask", "0x00001234"}, {"/debug_mask_source", "protocol"}},
     {"Debug mask    0x00001234, set through the debug mask protocol"}},
    // Decided 0x00F9 in force, but the consumer's list call failed: the
    // word cannot be seen.
    {"BalancedWithNullSummary",
     "[setup]\nProcPwrPerf = \"Balanced\"\n[cpu]\nsummary = false",
     {{"/decision/word", "not observable"},
      {"/decision/in_force", nullptr},
      {"/decision/not_observable", "GetVrSettingList answered EFI_DEVICE_ERROR"},
      {"/decision/inputs/profile", "Balanced"},
      {"/list_status", "EFI_DEVICE_ERROR"},
      {"/setting", nullptr}},
     {"  word        not observable: GetVrSettingList answered EFI_DEVICE_ERROR"}},
    // The power walk failed at socket 1: not in force, and the failure shows.
    {"SecondSocketRecordFails",
     kSocketFails + "call = 2",
     {{"/decision/inputs/socket_power", json::parse("[150000, null]")},
      {"/decision/inputs/sockets/1/answer", "failed"},
      {"/decision/inputs/sockets/1/status", "EFI_DEVICE_ERROR"},
      {"/decision/word", "0x0000"},
      {"/decision/in_force", false}},
     {"  sockets     0: rating 150000; 1: EFI_DEVICE_ERROR (injected)", "  word        0x0000  in force: no"}},
    // The other failure paths of the entry routine.
    {"FeatureOff",
     "[platform]\nvr_feature = 0",
     {{"/decision/inputs/vr_feature", 0},
      {"/decision/inputs/profile", nullptr},
      {"/protocol_installed", false},
      {"/decision/word", "not observable"},
      {"/decision/not_observable", "the setting-list protocol was not installed (the entry answered EFI_SUCCESS)"}},
     {"IsFeatureSupported(22) 0", "  profile     none served",
      "  word        not observable: the setting-list protocol was not installed (the entry answered EFI_SUCCESS)"}},
    {"NoPlatformInfo",
     "[platform]\npresent = false",
     {{"/decision/inputs/platform_info", false}, {"/decision/inputs/vr_feature", nullptr}, {"/decision/word", "not observable"}},
     {"information protocol not located; IsFeatureSupported(22) never asked"}},
    {"FeatureLookupWarns",
     "[[faults.status]]\ntarget = \"BootServices.LocateProtocol\"\nguid = \"gPlatformInfoProtocolGuid\"\n"
     "status = \"EFI_WARN_STALE_DATA\"",
     {{"/decision/inputs/platform_info", false}, {"/decision/inputs/vr_feature", nullptr}, {"/protocol_installed", false}},
     {}},
    {"SummaryFailsAtStartUp",
     "[[faults.status]]\ntarget = \"CpuInfo.GetCpuSummary\"\nstatus = \"EFI_DEVICE_ERROR\"\ncall = 1",
     {{"/decision/inputs/summary", "EFI_DEVICE_ERROR (injected)"}, {"/decision/word", "0x0000"}, {"/decision/in_force", false}},
     {"  cpu         summary EFI_DEVICE_ERROR (injected)"}},
    {"InstallFails",
     "[[faults.status]]\ntarget = \"BootServices.InstallMultipleProtocolInterfaces\"\nstatus = \"EFI_OUT_OF_RESOURCES\"\n"
     "call = 2",
     {{"/status", "EFI_OUT_OF_RESOURCES"},
      {"/decision/not_observable",
       "the setting-list protocol was not installed (the entry answered EFI_OUT_OF_RESOURCES)"}},
     {"Entry status  EFI_OUT_OF_RESOURCES"}},
    {"Hung",
     "[uart.0x3F8]\nstuck_lsr = true\n[machine]\nbudget_ms = 20",
     {{"/outcome", "hung"}, {"/status", nullptr}, {"/decision/not_observable", "the boot hung before the entry returned"}},
     {"Entry status  (did not return)", "  last access in 0x3fd"}},
    {"MainRoad",
     "",
     {{"/decision/word", "0xFAF9"},
      {"/decision/in_force", true},
      {"/decision/inputs/platform_id", "0x0A21"},
      {"/decision/inputs/socket_power", json::parse("[150000, 165000, 150000, 205000]")},
      {"/debug_mask_source", "cmos"}},
     {"  word        0xFAF9  in force: yes", "Debug mask    0x80000000, from CMOS bytes 0x7A to 0x7D"}},
    {"MaskFromHob", "[hob]\ndebug_level = 0x80000040", {{"/debug_mask_source", "hob"}}, {"from the debug-level HOB"}},
};

// The parameter is the pair (image, case), so each scenario runs once on each image and both must
// give the same report.
class ReportCaseTest : public ::testing::TestWithParam<std::tuple<std::string, ReportCase>> {};

// Boots once and renders the same record as JSON and as text, so a difference between the two
// forms cannot come from two different boots.
TEST_P(ReportCaseTest, SaysWhatTheBootShowed) {
  const auto& [image, c] = GetParam();
  const auto r = bootOn(image, scenario(c.toml));
  const auto j = emu::reportJson(r.record, {});
  const auto text = emu::reportText(r.record, {});
  for (const auto& [pointer, value] : c.fields) {
    const json::json_pointer at(pointer);
    // Checked before at(), which throws on a missing pointer. A key holding null counts as
    // contained, so the nullptr cases pass here and are compared on the next line. The decision
    // section is printed because most pointers lead into it.
    ASSERT_TRUE(j.contains(at)) << pointer << "\n" << j["decision"].dump(2);
    EXPECT_EQ(j.at(at), value) << pointer;
  }
  for (const auto& line : c.text) {
    EXPECT_NE(text.find(line), std::string::npos) << "no '" << line << "' in\n" << text;
  }
  // Nothing the report worked out for itself.
  for (const char* guess : {"rung", "ladder", "lowest"}) {
    // These words would describe how a decision was reached, which the record does not show. The
    // text is searched whole, the JSON in its decision section.
    EXPECT_EQ(text.find(guess), std::string::npos) << guess << " in\n" << text;
    EXPECT_EQ(j["decision"].dump().find(guess), std::string::npos) << guess;
  }
}

// Combine forms the full product of images and cases. The lambda joins both parts into names such
// as host_MainRoad and efi_MainRoad, which keeps them distinct across images.
INSTANTIATE_TEST_SUITE_P(Roads, ReportCaseTest,
                         ::testing::Combine(::testing::ValuesIn(images()), ::testing::ValuesIn(kReportCases)),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param).name; });

// --- The entry routine's calls in order ------------------------------------

struct CallOrderCase {
  std::string name;
  std::string toml;
  // The complete expected sequence. It is compared for equality, so an extra call, a missing one
  // or a swapped pair fails the case.
  std::vector<std::string> calls;
};

void PrintTo(const CallOrderCase& c, std::ostream* os) { *os << c.name; }

// The opening steps on each path that gets past the feature check. With the feature answered as 0
// the routine stops there, which is why FeatureOff spells out its own two lines.
const std::vector<std::string> kFeature = {"locate gPlatformInfoProtocolGuid EFI_SUCCESS", "feature 22 -> 1"};
const std::vector<std::string> kProfile = {"locate gSetupStringProtocolGuid EFI_SUCCESS", "setup ProcPwrPerf EFI_SUCCESS"};
// The platform information protocol is located a second time before the identifier is read, so
// paths that get this far show the same locate line twice. The platform_data line is left to each
// case because its status differs.
const std::vector<std::string> kIdentifier = {"locate gPlatformInfoProtocolGuid EFI_SUCCESS"};
// Comes after a successful platform_data call; the socket lines follow it, one for each record
// asked for.
const std::vector<std::string> kCpu = {"locate gCpuInfoProtocolGuid EFI_SUCCESS", "cpu_summary EFI_SUCCESS"};
// With assertions on, the routine looks its own protocol up before it installs it.
const std::vector<std::string> kInstall = {"locate gQorCpuVrDxeProtocolGuid EFI_NOT_FOUND",
                                           "install gQorCpuVrDxeProtocolGuid EFI_SUCCESS"};

// Concatenates the fragments in the order given. A braced list of strings inside the call becomes
// a fragment of its own, which lets a case put single lines between the shared pieces.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Apart from FeatureOff, every path ends with kInstall: a profile other than MaxPerf, a failed
// identifier or a failed socket record skips the remaining inputs but still installs the protocol.
// In PowerFails the walk stops at socket 1, so sockets 2 and 3 must not appear.
const std::vector<CallOrderCase> kCallOrders = {
    {"FeatureOff", "[platform]\nvr_feature = 0",
     {"locate gPlatformInfoProtocolGuid EFI_SUCCESS", "feature 22 -> 0"}},
    {"NotMaxPerf", "[setup]\nProcPwrPerf = \"Eco\"", join({kFeature, kProfile, kInstall})},
    {"IdentifierFails", "[platform]\ndata_block = false",
     join({kFeature, kProfile, kIdentifier, {"platform_data EFI_NOT_FOUND"}, kInstall})},
    {"PowerFails", kSocketFails + "call = 2",
     join({kFeature, kProfile, kIdentifier, {"platform_data EFI_SUCCESS"}, kCpu,
           {"socket 0 EFI_SUCCESS", "socket 1 EFI_DEVICE_ERROR"}, kInstall})},
    {"MainRoad", "",
     join({kFeature, kProfile, kIdentifier, {"platform_data EFI_SUCCESS"}, kCpu,
           {"socket 0 EFI_SUCCESS", "socket 1 EFI_SUCCESS", "socket 2 EFI_SUCCESS", "socket 3 EFI_SUCCESS"},
           kInstall})},
};

class EntryCallOrderTest : public ::testing::TestWithParam<std::tuple<std::string, CallOrderCase>> {};

TEST_P(EntryCallOrderTest, AsTheRecordShowsIt) {
  const auto& [image, c] = GetParam();
  const auto r = bootOn(image, scenario(c.toml));
  // A boot that hung or crashed would leave a shortened call list, so the outcome is settled
  // before the sequences are compared.
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran);
  EXPECT_EQ(platformCalls(entryEvents(r)), c.calls);
}

INSTANTIATE_TEST_SUITE_P(Paths, EntryCallOrderTest,
                         ::testing::Combine(::testing::ValuesIn(images()), ::testing::ValuesIn(kCallOrders)),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param).name; });

// --- GetVrSettingList statuses ---------------------------------------------

struct ListStatusCase {
  std::string name;
  std::string toml;
  // What GetVrSettingList must return to the consumer, not the status of the entry routine.
  EFI_STATUS status;
  std::string headBytes;  // the first 8 bytes of the head; empty: the out pointer stays unwritten
};

void PrintTo(const ListStatusCase& c, std::ostream* os) { *os << c.name; }

// Builds one faults.status table that makes the given call of a service answer with a warning.
// Calls count from 1. Any extra text must end with a newline, because the status key follows it
// directly; LocateWarns uses it to narrow the fault to one GUID.
std::string warnAt(const std::string& target, unsigned call, const std::string& extra = "") {
  return fmt::format("[[faults.status]]\ntarget = \"{}\"\n{}status = \"EFI_WARN_STALE_DATA\"\ncall = {}", target, extra,
                     call);
}

// Four sockets, of which the one at index 1 has no record. The bare [cpu] header comes first so
// that the socket entries attach to it.
const std::string kSocketsNullAt1 =
    "[cpu]\n[[cpu.socket]]\npower = 150000\n[[cpu.socket]]\nrecord = false\n[[cpu.socket]]\npower = 150000\n"
    "[[cpu.socket]]\npower = 150000";
// The same platform with the missing record at the last index, so a list call that stopped looking
// early would miss it.
const std::string kSocketsNullAt3 =
    "[cpu]\n[[cpu.socket]]\npower = 150000\n[[cpu.socket]]\npower = 150000\n[[cpu.socket]]\npower = 150000\n"
    "[[cpu.socket]]\nrecord = false";

// On the default four-socket platform the start-up walk uses up GetSocketRecord calls 1 to 4, so
// call 5 is the first one after it and call 6 the second. A warning on call 5 must fail the list
// call, while one on call 6 must leave status and head as on the main road. GetCpuSummary is asked
// once at start-up, so its second call is the one to fault.
const std::vector<ListStatusCase> kListStatuses = {
    {"NullOutPointer", "[consumer]\nlist_null_out = true", EFI_INVALID_PARAMETER, ""},
    {"NullSummary", "[cpu]\nsummary = false", EFI_DEVICE_ERROR, ""},
    {"NullRecordAtIndex1", kSocketsNullAt1, EFI_DEVICE_ERROR, ""},
    {"NullRecordAtIndex3", kSocketsNullAt3, EFI_DEVICE_ERROR, ""},
    // The start-up walk made the first call of each; the list call makes the next.
    {"LocateWarns", warnAt("BootServices.LocateProtocol", 2, "guid = \"gCpuInfoProtocolGuid\"\n"), EFI_SUCCESS,
     "01 01 f9 fa 00 00 c0 04"},
    {"SummaryWarns", warnAt("CpuInfo.GetCpuSummary", 2), EFI_DEVICE_ERROR, ""},
    {"SocketRecordWarnsAtIndex1", warnAt("CpuInfo.GetSocketRecord", 5), EFI_DEVICE_ERROR, ""},
    {"SocketRecordWarnsAtIndex2", warnAt("CpuInfo.GetSocketRecord", 6), EFI_SUCCESS, "01 01 f9 fa 00 00 c0 04"},
    {"MainRoad", "", EFI_SUCCESS, "01 01 f9 fa 00 00 c0 04"},
};

class ListStatusTest : public ::testing::TestWithParam<std::tuple<std::string, ListStatusCase>> {};

// Checks that status, out pointer and head agree: a case with expected head bytes needs a written
// pointer and at least one node, a case without them needs the pointer untouched.
TEST_P(ListStatusTest, StatusOutPointerAndHead) {
  const auto& [image, c] = GetParam();
  const auto r = bootOn(image, scenario(c.toml));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  // The front() below relies on this, and a second list call would shift the call numbers that the
  // fault cases count on.
  ASSERT_EQ(r.record.consumer.listCalls.size(), 1u);
  const auto& call = r.record.consumer.listCalls.front();
  // Compared as names so that a failure prints EFI_DEVICE_ERROR rather than a large integer.
  EXPECT_EQ(emu::statusName(call.status), emu::statusName(c.status));
  EXPECT_EQ(call.headWritten, !c.headBytes.empty());
  if (!c.headBytes.empty()) {
    ASSERT_FALSE(call.nodes.empty());
    // In the expected "01 01 f9 fa 00 00 c0 04" the bytes at offsets 2 and 3 read little-endian as
    // 0xFAF9, the word the report gives for the main road.
    EXPECT_EQ(hexBytes(call.nodes.front(), 8), c.headBytes);
  }
  if (call.nullOut) {
    // Refused before anything else: no CPU information call, no pool.
    std::vector<emu::BootEvent> consumer;
    // The start-up walk already made CPU information calls in this same boot, so the events are
    // cut down to the consumer phase first; without that the checks below would trip over the
    // entry's calls.
    for (const auto& e : r.record.events) {
      if (phaseOf(e) == emu::Phase::Consumer) {
        consumer.push_back(e);
      }
    }
    EXPECT_TRUE(only<emu::CpuSummaryEvent>(consumer).empty());
    EXPECT_TRUE(only<emu::SocketRecordEvent>(consumer).empty());
    EXPECT_TRUE(only<emu::PoolEvent>(consumer).empty());
    // Other locates are allowed in this phase, so only the CPU information protocol is ruled out
    // rather than the whole event type.
    for (const auto& l : only<emu::LocateEvent>(consumer)) {
      EXPECT_NE(emu::guidName(*l.guid), "gCpuInfoProtocolGuid");
    }
  }
  // The streamed operand is evaluated only when the expectation fails, so front() is never reached
  // on an empty list.
  EXPECT_TRUE(r.record.faults.empty()) << r.record.faults.front();
}

INSTANTIATE_TEST_SUITE_P(Statuses, ListStatusTest,
                         ::testing::Combine(::testing::ValuesIn(images()), ::testing::ValuesIn(kListStatuses)),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param).name; });

// --- A warning from GetSocketRecord in the start-up walk -------------------

// The record pointer is set to NULL once before the walk: a warning that
// leaves it unwritten at index 0 ends the walk; at a later index the walk
// goes on with the record of the index before. The word is then the one of
// a platform whose socket carries that earlier rating.
class StartUpWarningTest : public ::testing::TestWithParam<std::tuple<std::string, unsigned>> {};

// Covers each socket index in turn. From index 1 on, the expected head is not written down but
// taken from a second boot, without a fault, of the platform that the stale record would make it
// look like.
TEST_P(StartUpWarningTest, RecordLeftUnwritten) {
  const auto& [image, index] = GetParam();
  // All four ratings differ, so reusing a neighbour's record really changes the input of the
  // decision.
  const std::vector<std::uint64_t> ratings = {205001, 120000, 165001, 145001};
  // The walk asks for socket 0 in call 1, hence index + 1. platformToml writes the identifier in
  // decimal, so 0x0A21 appears as id = 2593, and its default profile is MaxPerf, which the routine
  // needs to reach the socket walk at all.
  const auto r = bootOn(image, scenario(platformToml(0x0A21, ratings) + "\n" +
                                        warnAt("CpuInfo.GetSocketRecord", index + 1)));
  const auto sockets = only<emu::SocketRecordEvent>(entryEvents(r));
  // Guards the indexing below: the walk must have got at least as far as the faulted socket.
  ASSERT_GT(sockets.size(), index);
  EXPECT_EQ(sockets[index].status, EFI_WARN_STALE_DATA);
  // The record classes a warning as a failed answer even though, at later indexes, the driver
  // carries on past it.
  EXPECT_EQ(sockets[index].answer, emu::SocketAnswer::Failed);
  // No earlier record exists to fall back on, so a single socket event is seen and the head is
  // left disabled. The list call itself still has to deliver a head node.
  if (index == 0) {
    EXPECT_EQ(sockets.size(), 1u);
    EXPECT_EQ(head(r).enabled(), 0);
    return;
  }
  // For index 2 this gives {205001, 120000, 120000, 145001}: socket 2 carries the rating of socket
  // 1 and the others keep their own.
  auto stale = ratings;
  stale[index] = ratings[index - 1];
  const auto reference = bootOn(image, scenario(platformToml(0x0A21, stale)));
  EXPECT_EQ(hexBytes(head(r), 8), hexBytes(head(reference), 8));
}

// Four indexes match the four ratings in the test; a further index would run past that vector.
INSTANTIATE_TEST_SUITE_P(Indexes, StartUpWarningTest,
                         ::testing::Combine(::testing::ValuesIn(images()), ::testing::Values(0u, 1u, 2u, 3u)),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_index" + std::to_string(std::get<1>(info.param));
                         });

// --- GUIDs against their registry text --------------------------------------

// The registry form parsed here, without the kit headers or the emulator's
// own parser.
EFI_GUID registryGuid(const char* text) {
  // Read into unsigned because %x needs that type; the values are narrowed to the GUID's field
  // widths afterwards. Zeros stand in for anything sscanf does not reach.
  unsigned d1 = 0, d2 = 0, d3 = 0, b[8] = {};
  // Three numbers and eight byte pairs make eleven conversions. The widths split the last two
  // groups into bytes: "9AEE" gives b[0] = 0x9A and b[1] = 0xEE.
  const int n = std::sscanf(text, "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
                            &b[4], &b[5], &b[6], &b[7]);
  // EXPECT rather than ASSERT, because ASSERT's bare return does not compile in a function that
  // returns a value.
  EXPECT_EQ(n, 11) << text;
  EFI_GUID g{};
  g.Data1 = d1;
  g.Data2 = static_cast<UINT16>(d2);
  g.Data3 = static_cast<UINT16>(d3);
  // Data4 is a byte array, so its bytes keep the order of the text, while Data1 to Data3 are
  // integers and lie in memory in host byte order.
  for (int i = 0; i < 8; ++i) {
    g.Data4[i] = static_cast<UINT8>(b[i]);
  }
  return g;
}

// Ties four things together for each GUID: the header macro, the registry text, the emulator's
// formatter and its name table. A new GUID needs a row here with its text written out
// independently of the macro.
TEST(GuidRegistryTest, KitValuesAndNamesMatchTheRegistryText) {
  const struct {
    const char* name;
    const char* text;
    EFI_GUID kit;
  } kGuids[] = {
      {"gQorCpuVrDxeProtocolGuid", "78260A2A-3C55-4ABF-9AEE-0EB5CD8C0B61", QOR_CPU_VR_DXE_PROTOCOL_GUID},
      {"gPlatformInfoProtocolGuid", "87C6B749-63CF-430D-87B8-E8CBDC8739E2", PLATFORM_INFO_PROTOCOL_GUID},
      {"gCpuInfoProtocolGuid", "539F3BB3-5B3F-41BE-A365-03273B4D47D1", CPU_INFO_PROTOCOL_GUID},
      {"gSetupStringProtocolGuid", "85A3C2A8-0B8A-41D9-9153-1447AC375EFF", SETUP_STRING_PROTOCOL_GUID},
      {"gSetupStringNamespaceGuid", "DB4B9AA9-459A-488C-A3E6-07E63CF20308", SETUP_STRING_NAMESPACE_GUID},
      {"gEfiDebugMaskProtocolGuid", "4C8A2451-C207-405B-9694-99EA13251341", EFI_DEBUG_MASK_PROTOCOL_GUID},
      {"gEfiHobListGuid", "7739F24C-93D7-11D4-9A3A-0090273FC14D", HOB_LIST_GUID},
      {"gEfiGenericVariableGuid", "59D1C24F-50F1-401A-B101-F33E0DAED443", EFI_GENERIC_VARIABLE_GUID},
  };
  for (const auto& g : kGuids) {
    const EFI_GUID registry = registryGuid(g.text);
    // A bytewise comparison is sound because EFI_GUID has no padding: 4 + 2 + 2 + 8 bytes fill all
    // 16.
    EXPECT_EQ(std::memcmp(&registry, &g.kit, sizeof(EFI_GUID)), 0) << g.name;
    // The formatter must give upper-case digits with the usual dashes, since the comparison is
    // exact.
    EXPECT_EQ(emu::guidText(registry), g.text) << g.name;
    EXPECT_EQ(emu::guidName(registry), g.name);
    // parseGuid must accept the symbolic name as well, which is how the scenarios above name a
    // GUID in a fault.
    EXPECT_EQ(emu::guidName(*emu::parseGuid(g.name)), g.name);
  }
}

// The image's own GUIDs, as the firmware saw them in its calls.
TEST(GuidRegistryTest, TheImageUsesTheRegistryValues) {
  // Loops over the images inside one test, so the failure message has to name the image itself.
  for (const auto& image : images()) {
    const auto r = bootOn(image, emu::defaultScenario());
    std::set<std::string> seen;
    for (const auto& e : r.record.eventsOf<emu::LocateEvent>()) {
      seen.insert(emu::guidText(*e.guid));
    }
    for (const auto& e : r.record.eventsOf<emu::ProtocolEvent>()) {
      // Protocol events also carry who caused them; interfaces that did not come from the image
      // say nothing about the GUIDs compiled into it.
      if (e.by == "image") {
        seen.insert(emu::guidText(e.guid));
      }
    }
    for (const char* text : {"78260A2A-3C55-4ABF-9AEE-0EB5CD8C0B61", "87C6B749-63CF-430D-87B8-E8CBDC8739E2",
                             "539F3BB3-5B3F-41BE-A365-03273B4D47D1", "85A3C2A8-0B8A-41D9-9153-1447AC375EFF",
                             "4C8A2451-C207-405B-9694-99EA13251341"}) {
      EXPECT_TRUE(seen.count(text)) << image << ": " << text;
    }
    const auto setup = r.record.eventsOf<emu::SetupStringEvent>();
    // front() needs at least one request; the default scenario reaches the profile lookup, so an
    // empty list means the entry left its main road.
    ASSERT_FALSE(setup.empty());
    EXPECT_TRUE(setup.front().setupNamespace) << "asked in the namespace " << "DB4B9AA9-459A-488C-A3E6-07E63CF20308";
  }
}

// --- The driver's private context ------------------------------------------

// The installed interface is the Protocol field of mPrivate (offset 24);
// Signature sits at offset 0 and Handle at offset 16 of that context.
class PrivateContextTest : public ::testing::TestWithParam<std::string> {};

// Takes the installed interface address back to the start of the context and reads two fields from
// there, then compares the stored handle with the one the firmware's database holds.
TEST_P(PrivateContextTest, SignatureAndTheNewHandle) {
  std::uint64_t signature = 0;
  std::uintptr_t handleField = 0;
  std::uintptr_t installedOn = 0;
  emu::BootOptions options;
  options.image = GetParam();
  // Runs after the entry has returned, with the firmware and the loaded image at hand. The values
  // are copied into the locals above, and most checks wait until the boot is over.
  options.afterEntry = [&](emu::Firmware& firmware, const emu::LoadedImage& image) {
    const EFI_GUID guid = QOR_CPU_VR_DXE_PROTOCOL_GUID;
    for (const auto& p : firmware.find(guid)) {
      if (p.installedBy != "image") {
        continue;
      }
      const std::uintptr_t context = p.interface - 24;
      // Both bounds come before the raw reads, so that a wrong interface address fails the test
      // instead of reading outside the image. A failed ASSERT here leaves just the lambda; the
      // locals then stay 0 and the checks after the boot fail too.
      ASSERT_GE(context, image.loadAddress());
      ASSERT_LE(p.interface + 16, image.loadAddress() + image.imageSize());
      std::memcpy(&signature, reinterpret_cast<const void*>(context), sizeof(signature));
      std::memcpy(&handleField, reinterpret_cast<const void*>(context + 16), sizeof(handleField));
      installedOn = p.handle;
    }
  };
  const auto r = emu::boot(emu::defaultScenario(), options);
  ASSERT_EQ(r.outcome.kind, emu::OutcomeKind::Ran);
  // The letters lie in memory in reading order, so the little-endian value is 0x52564351. All
  // eight bytes are compared, which means the upper four must be zero.
  EXPECT_EQ(signature, std::uint64_t{'Q'} | (std::uint64_t{'C'} << 8) | (std::uint64_t{'V'} << 16) |
                           (std::uint64_t{'R'} << 24));
  // Without this the next check could pass as 0 == 0 when no interface of the image was found.
  ASSERT_NE(installedOn, 0u);
  EXPECT_EQ(handleField, installedOn);
  // A new handle, not the image's.
  const auto installs = r.eventsOf<emu::ProtocolEvent>();
  // Finds the first protocol event with the driver's GUID; the end check below must precede the
  // dereference.
  const auto vr = std::find_if(installs.begin(), installs.end(),
                               [](const auto& e) { return emu::guidName(e.guid) == "gQorCpuVrDxeProtocolGuid"; });
  ASSERT_NE(vr, installs.end());
  EXPECT_FALSE(vr->imageHandle);
}

INSTANTIATE_TEST_SUITE_P(Images, PrivateContextTest, ::testing::ValuesIn(images()), imageName);

}  // namespace
}  // namespace qor::test

namespace qor::test {
namespace {

// --- What the consumer follows ---------------------------------------------

// The image holds the system table and its own interfaces after the entry;
// what it leaves there is checked before the consumer follows it. Each
// case spoils one pointer after the entry, as a faulty image would.
struct SpoiledCase {
  std::string name;
  // Called once between the entry's return and the consumer's first step, with write access to the
  // firmware's tables.
  std::function<void(emu::Firmware&)> spoil;
  // A fragment that must occur both in the outcome's reason and in one of the recorded faults.
  std::string fault;  // the fault the record names
};

void PrintTo(const SpoiledCase& c, std::ostream* os) { *os << c.name; }

// Gives the address of the interface the image installed, or 0 when there is none. The spoiling
// case writes through the result unchecked, so it relies on a scenario in which the entry installs
// the protocol.
std::uintptr_t settingListInterface(emu::Firmware& firmware) {
  const EFI_GUID guid = QOR_CPU_VR_DXE_PROTOCOL_GUID;
  for (const auto& p : firmware.find(guid)) {
    if (p.installedBy == "image") {
      return p.interface;
    }
  }
  return 0;
}

const std::vector<SpoiledCase> kSpoiled = {
    {"BootServicesPointer",
     [](emu::Firmware& f) { f.systemTable()->BootServices = reinterpret_cast<EFI_BOOT_SERVICES*>(0x10); },
     "SystemTable->BootServices was changed"},
    {"BootServicesMember",
     [](emu::Firmware& f) {
       // Only the member changes and the header's checksum is not recomputed, so the table pointer
       // itself still looks right and the mismatch shows through the CRC32.
       f.bootServices()->LocateProtocol = reinterpret_cast<EFI_LOCATE_PROTOCOL>(0x20);
     },
     "no longer matches its CRC32"},
    {"GetVrSettingListMember",
     [](emu::Firmware& f) {
       auto* protocol = reinterpret_cast<QOR_CPU_VR_DXE_PROTOCOL*>(settingListInterface(f));
       // The interface has no checksum to betray the change; 0x30 is caught because it does not
       // lie in the image's code.
       protocol->GetVrSettingList = reinterpret_cast<QOR_CPU_VR_GET_VR_SETTING_LIST>(0x30);
     },
     "GetVrSettingList of the setting-list interface is not code of the image"},
};

class SpoiledPointerTest : public ::testing::TestWithParam<std::tuple<std::string, SpoiledCase>> {};

// The boot ends as crashed, with the pointer named, instead of qorvr
// following it.
TEST_P(SpoiledPointerTest, EndsTheBootAsAFaultOfTheImage) {
  // Named rather than bound: clang 14 cannot capture structured bindings.
  const std::string& image = std::get<0>(GetParam());
  const SpoiledCase& c = std::get<1>(GetParam());
  emu::BootOptions options;
  options.image = image;
  // Holding the case by reference is enough, because boot() finishes before this test body
  // returns.
  options.afterEntry = [&](emu::Firmware& firmware, const emu::LoadedImage&) { c.spoil(firmware); };
  const auto r = emu::boot(emu::defaultScenario(), options);
  EXPECT_EQ(r.outcome.kind, emu::OutcomeKind::Crashed);
  EXPECT_NE(r.outcome.reason.value_or("").find(c.fault), std::string::npos)
      << r.outcome.reason.value_or("(no reason)");
  ASSERT_FALSE(r.faults.empty());
  EXPECT_TRUE(std::any_of(r.faults.begin(), r.faults.end(),
                          [&](const std::string& f) { return f.find(c.fault) != std::string::npos; }))
      << r.faults.front();
  // The boot must stop before GetVrSettingList is called, not merely report a bad result from it.
  EXPECT_TRUE(r.consumer.listCalls.empty());
  EXPECT_EQ(emu::reportJson(r, {})["decision"]["word"], "not observable");
}

INSTANTIATE_TEST_SUITE_P(Pointers, SpoiledPointerTest,
                         ::testing::Combine(::testing::ValuesIn(images()), ::testing::ValuesIn(kSpoiled)),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param).name; });

// A thunk whose service is missing, or throws, answers an error status and
// records a fault instead of unwinding into the image's frames.
TEST(FirmwareContextTest, AThunkWithoutItsServiceAnswersAnErrorAndRecordsIt) {
  // Stands alone without a boot: just the tables, a context and an event log, so that the missing
  // services are certain.
  emu::EventLog events;
  emu::SystemTables tables({});
  emu::FirmwareContext context;
  context.events = &events;  // no pool, no database, no task priority
  // The boot services take no context argument, so the scope is what connects the thunks to this
  // context. It must be in place before the first call through bs.
  emu::ContextScope scope(context);
  EFI_BOOT_SERVICES* bs = tables.bootServices();
  VOID* buffer = nullptr;
  // The caller sees an ordinary EFI error that it can handle, and the out pointer keeps its null
  // value.
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 16, &buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(buffer, nullptr);
  EFI_GUID guid = QOR_CPU_VR_DXE_PROTOCOL_GUID;
  VOID* interface = nullptr;
  EXPECT_EQ(bs->LocateProtocol(&guid, nullptr, &interface), EFI_NOT_FOUND);
  // One fault for each call, in call order. The count is asserted first because the two lines
  // below index into the list.
  ASSERT_EQ(events.faults().size(), 2u);
  EXPECT_NE(events.faults()[0].find("BootServices.AllocatePool"), std::string::npos) << events.faults()[0];
  EXPECT_NE(events.faults()[1].find("BootServices.LocateProtocol"), std::string::npos) << events.faults()[1];
}

}  // namespace
}  // namespace qor::test
