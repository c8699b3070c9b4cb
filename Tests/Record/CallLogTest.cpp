// The call log rendered from the typed events: each kind of event, and each
// way its call ended, gives the line the log holds for it; one protocol
// call is one line however many GUIDs it named; and the log a real boot's
// record and report carry is the rendering of that record's events, also
// after the record crossed in its binary form and its JSON form.
#include "BootSupport.h"
#include "Record/BootRecord.h"
#include "Record/CallLog.h"
#include "Report/Report.h"
#include "Uefi/Uefi.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace qor::test {
namespace {

using emu::Phase;

// parseGuid's result is dereferenced unchecked, so the name has to be one it knows. The tables
// below expect the log to print the same three names back, which ties each constant to the text of
// the expected lines.
const EFI_GUID kMask = *emu::parseGuid("gEfiDebugMaskProtocolGuid");
const EFI_GUID kSettingList = *emu::parseGuid("gQorCpuVrDxeProtocolGuid");
const EFI_GUID kCpuInfo = *emu::parseGuid("gCpuInfoProtocolGuid");

// One pair of an install or uninstall call by the image.
emu::ProtocolEvent pairOf(const char* service, bool install, const EFI_GUID& guid, std::uint32_t pair,
                          std::uint32_t pairs, EFI_STATUS status, std::uint64_t handle = 0, std::string reason = "",
                          bool injected = false) {
  // The phase keeps the default of its type; everything else the log prints for the pair comes
  // from the parameters, apart from who made the call.
  emu::ProtocolEvent e;
  e.install = install;
  e.guid = guid;
  e.handle = handle;
  // The log gives lines to the image's installs and not to the firmware's, so this default makes
  // the event visible. The FirmwareInstall case overrides it and expects no line.
  e.by = "image";
  e.status = status;
  e.injected = injected;
  // The service name opens the line as it stands, so a row may pass a name without a constant, as
  // the UninstallProtocolInterface row does.
  e.service = service;
  // Position within the call and size of the call together tell where one call ends and the next
  // begins. Pairs 0 and 1 of 2 share a line, while two events that are each pair 0 of 1 are two
  // lines, even on the same handle.
  e.pair = pair;
  e.pairs = pairs;
  e.reason = std::move(reason);
  return e;
}

// These two serve both as the service of the events and as the spelling expected at the start of
// their lines.
constexpr const char* kInstall = "InstallMultipleProtocolInterfaces";
constexpr const char* kUninstall = "UninstallMultipleProtocolInterfaces";

// The answer kind decides how the sizes are read: with 14 answered, Served ends in "(14 bytes)"
// and TooSmall in "(needs 14)". An offered size of nullopt stands for a call that gave none; its
// line then has no argument list.
emu::SetupStringEvent setupOf(emu::SetupAnswer answer, EFI_STATUS status, std::optional<std::uint16_t> offered,
                              std::optional<std::uint16_t> answered = std::nullopt, bool injected = false) {
  emu::SetupStringEvent e;
  e.name = "ProcPwrPerf";
  e.setupNamespace = true;
  e.offeredSize = offered;
  e.answeredSize = answered;
  e.status = status;
  e.injected = injected;
  e.answer = answer;
  return e;
}

// The rating matters to the Rating answer alone, so the other rows leave it out. Without an index
// the line drops its parentheses too.
emu::SocketRecordEvent socketOf(std::optional<std::uint32_t> index, emu::SocketAnswer answer, EFI_STATUS status,
                                std::optional<std::uint64_t> rating = std::nullopt, bool injected = false) {
  return {.phase = Phase::Entry, .index = index, .status = status, .injected = injected, .answer = answer,
          .rating = rating};
}

// Size and type are fixed, so each line made from this helper starts with "AllocatePool(4, 24)".
// The serial shows only on success, as "#1"; a failure shows a reason or nothing in its place.
emu::PoolEvent allocationOf(std::uint64_t serial, EFI_STATUS status, std::string reason) {
  return {.phase = Phase::Entry, .allocate = true, .serial = serial, .size = 24, .type = 4, .status = status,
          .reason = std::move(reason)};
}

// One row of the rendering table. Events and lines need not match in number: two pairs of one
// install give one line, and a firmware install gives none.
struct LogCase {
  // Also the suffix of the generated test's name, so it must be unique within the table and hold
  // only letters, digits and underscores, or GoogleTest rejects it.
  std::string name;
  std::vector<emu::BootEvent> events;
  // The lines after "== entry".
  std::vector<std::string> lines;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of LogCase.
// Without it a failure would print the bytes of the struct instead of the case's name.
void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

// Built on the first call and handed out by reference afterwards. Both the whole-log suite and,
// through oneEventCalls, the single-event suite read it, so a new row with one event and one line
// is tested twice.
const std::vector<LogCase>& logCases() {
  // Many rows pin what a line leaves out. EFI_INVALID_PARAMETER drops the socket index or the GUID
  // even when the event holds one. The pool reasons "injected" and "allocation 2 fails" are
  // printed, but "bad memory type" is not. A refused install lists all its GUIDs and names the
  // refused one in the reason, whereas a refused uninstall lists just the GUID not on the handle.
  // An install of no pairs keeps the separator, giving "(handle 6, )".
  static const std::vector<LogCase> cases = {
      {"PlatformDataServed",
       {emu::PlatformDataEvent{.phase = Phase::Entry, .status = EFI_SUCCESS, .injected = false, .platformId = 0x0A2C}},
       {"PlatformInfo.GetPlatformData -> EFI_SUCCESS (PlatformId 0x0a2c)"}},
      {"PlatformDataWithoutBlock",
       {emu::PlatformDataEvent{.phase = Phase::Entry, .status = EFI_NOT_FOUND, .injected = false, .platformId = {}}},
       {"PlatformInfo.GetPlatformData -> EFI_NOT_FOUND (no data block)"}},
      {"PlatformDataNullPointer",
       {emu::PlatformDataEvent{.phase = Phase::Entry, .status = EFI_INVALID_PARAMETER, .injected = false,
                               .platformId = {}}},
       {"PlatformInfo.GetPlatformData -> EFI_INVALID_PARAMETER"}},
      {"PlatformDataInjected",
       {emu::PlatformDataEvent{.phase = Phase::Entry, .status = EFI_NOT_FOUND, .injected = true, .platformId = {}}},
       {"PlatformInfo.GetPlatformData -> EFI_NOT_FOUND (injected)"}},
      {"Feature",
       {emu::FeatureEvent{.phase = Phase::Entry, .featureCode = 22, .answer = 1},
        emu::FeatureEvent{.phase = Phase::Entry, .featureCode = 7, .answer = 0}},
       {"PlatformInfo.IsFeatureSupported(22) -> 1", "PlatformInfo.IsFeatureSupported(7) -> 0"}},
      {"SetupServed",
       {setupOf(emu::SetupAnswer::Served, EFI_SUCCESS, 32, 14),
        setupOf(emu::SetupAnswer::Served, EFI_WARN_STALE_DATA, 32, 64)},
       {"SetupString.GetString(ProcPwrPerf, size 32) -> EFI_SUCCESS (14 bytes)",
        "SetupString.GetString(ProcPwrPerf, size 32) -> EFI_WARN_STALE_DATA (64 bytes)"}},
      {"SetupTooSmall",
       {setupOf(emu::SetupAnswer::TooSmall, EFI_BUFFER_TOO_SMALL, 4, 14)},
       {"SetupString.GetString(ProcPwrPerf, size 4) -> EFI_BUFFER_TOO_SMALL (needs 14)"}},
      {"SetupNotFound",
       {[] {
         // The helper always names ProcPwrPerf, so a lambda called on the spot builds the event
         // and changes that one field. It shows that the name printed comes from the event.
         auto e = setupOf(emu::SetupAnswer::NotFound, EFI_NOT_FOUND, 32);
         e.name = "Other";
         return e;
       }()},
       {"SetupString.GetString(Other, size 32) -> EFI_NOT_FOUND"}},
      {"SetupNullArguments",
       {setupOf(emu::SetupAnswer::NullArgument, EFI_INVALID_PARAMETER, std::nullopt),
        setupOf(emu::SetupAnswer::NullArgument, EFI_INVALID_PARAMETER, 32)},
       {"SetupString.GetString -> EFI_INVALID_PARAMETER", "SetupString.GetString -> EFI_INVALID_PARAMETER"}},
      {"SetupNullBuffer",
       {setupOf(emu::SetupAnswer::NullBuffer, EFI_INVALID_PARAMETER, 32)},
       {"SetupString.GetString -> EFI_INVALID_PARAMETER (NULL buffer)"}},
      {"SetupInjected",
       {setupOf(emu::SetupAnswer::Failed, EFI_DEVICE_ERROR, 32, std::nullopt, true)},
       {"SetupString.GetString(ProcPwrPerf, size 32) -> EFI_DEVICE_ERROR (injected)"}},
      {"CpuSummary",
       {emu::CpuSummaryEvent{.phase = Phase::Entry, .status = EFI_SUCCESS, .injected = false, .nullSummary = false,
                             .socketCount = 4},
        emu::CpuSummaryEvent{.phase = Phase::Entry, .status = EFI_SUCCESS, .injected = false, .nullSummary = true,
                             .socketCount = {}},
        emu::CpuSummaryEvent{.phase = Phase::Entry, .status = EFI_INVALID_PARAMETER, .injected = false,
                             .nullSummary = false, .socketCount = {}},
        emu::CpuSummaryEvent{.phase = Phase::Entry, .status = EFI_TIMEOUT, .injected = true, .nullSummary = false,
                             .socketCount = {}}},
       {"CpuInfo.GetCpuSummary -> EFI_SUCCESS (SocketCount 4)", "CpuInfo.GetCpuSummary -> EFI_SUCCESS (NULL summary)",
        "CpuInfo.GetCpuSummary -> EFI_INVALID_PARAMETER", "CpuInfo.GetCpuSummary -> EFI_TIMEOUT (injected)"}},
      {"SocketRecords",
       {socketOf(0, emu::SocketAnswer::Rating, EFI_SUCCESS, 150000), socketOf(1, emu::SocketAnswer::Empty, EFI_SUCCESS),
        socketOf(2, emu::SocketAnswer::NullRecord, EFI_SUCCESS), socketOf(9, emu::SocketAnswer::Failed, EFI_NOT_FOUND),
        socketOf(3, emu::SocketAnswer::Failed, EFI_DEVICE_ERROR, std::nullopt, true),
        socketOf(std::nullopt, emu::SocketAnswer::Failed, EFI_INVALID_PARAMETER),
        socketOf(1, emu::SocketAnswer::Failed, EFI_INVALID_PARAMETER)},
       {"CpuInfo.GetSocketRecord(0) -> EFI_SUCCESS (PowerRating 150000)",
        "CpuInfo.GetSocketRecord(1) -> EFI_SUCCESS (empty socket)",
        "CpuInfo.GetSocketRecord(2) -> EFI_SUCCESS (NULL record)", "CpuInfo.GetSocketRecord(9) -> EFI_NOT_FOUND",
        "CpuInfo.GetSocketRecord(3) -> EFI_DEVICE_ERROR (injected)", "CpuInfo.GetSocketRecord -> EFI_INVALID_PARAMETER",
        "CpuInfo.GetSocketRecord -> EFI_INVALID_PARAMETER"}},
      {"Locate",
       {emu::LocateEvent{.phase = Phase::Entry, .guid = kCpuInfo, .status = EFI_SUCCESS, .injected = false},
        emu::LocateEvent{.phase = Phase::Entry, .guid = kSettingList, .status = EFI_NOT_FOUND, .injected = false},
        emu::LocateEvent{.phase = Phase::Entry, .guid = kCpuInfo, .status = EFI_NOT_FOUND, .injected = true},
        emu::LocateEvent{.phase = Phase::Entry, .guid = kCpuInfo, .status = EFI_WARN_STALE_DATA, .injected = true},
        emu::LocateEvent{.phase = Phase::Entry, .guid = {}, .status = EFI_INVALID_PARAMETER, .injected = false},
        emu::LocateEvent{.phase = Phase::Entry, .guid = kCpuInfo, .status = EFI_INVALID_PARAMETER, .injected = false}},
       {"LocateProtocol(gCpuInfoProtocolGuid) -> EFI_SUCCESS", "LocateProtocol(gQorCpuVrDxeProtocolGuid) -> EFI_NOT_FOUND",
        "LocateProtocol(gCpuInfoProtocolGuid) -> EFI_NOT_FOUND (injected)",
        "LocateProtocol(gCpuInfoProtocolGuid) -> EFI_WARN_STALE_DATA (injected)", "LocateProtocol -> EFI_INVALID_PARAMETER",
        "LocateProtocol -> EFI_INVALID_PARAMETER"}},
      {"Allocations",
       {allocationOf(1, EFI_SUCCESS, ""), allocationOf(2, EFI_OUT_OF_RESOURCES, "allocation 2 fails"),
        allocationOf(3, EFI_DEVICE_ERROR, "injected"), allocationOf(4, EFI_INVALID_PARAMETER, "NULL buffer pointer"),
        allocationOf(5, EFI_INVALID_PARAMETER, "bad memory type"),
        allocationOf(6, EFI_OUT_OF_RESOURCES, "larger than the pool")},
       {"AllocatePool(4, 24) -> EFI_SUCCESS #1", "AllocatePool(4, 24) -> EFI_OUT_OF_RESOURCES (allocation 2 fails)",
        "AllocatePool(4, 24) -> EFI_DEVICE_ERROR (injected)", "AllocatePool(4, 24) -> EFI_INVALID_PARAMETER",
        "AllocatePool(4, 24) -> EFI_INVALID_PARAMETER", "AllocatePool(4, 24) -> EFI_OUT_OF_RESOURCES"}},
      {"Frees",
       {emu::PoolEvent{.phase = Phase::Entry, .allocate = false, .serial = 3, .size = 24, .type = 4,
                       .status = EFI_SUCCESS, .reason = ""},
        emu::PoolEvent{.phase = Phase::Entry, .allocate = false, .serial = 3, .size = 24, .type = 4,
                       .status = EFI_INVALID_PARAMETER, .reason = "freed twice"},
        emu::PoolEvent{.phase = Phase::Entry, .allocate = false, .serial = 0, .size = 0, .type = 0,
                       .status = EFI_INVALID_PARAMETER, .reason = "never allocated"},
        emu::PoolEvent{.phase = Phase::Entry, .allocate = false, .serial = 0, .size = 0, .type = 0,
                       .status = EFI_SECURITY_VIOLATION, .reason = "injected"}},
       {"FreePool(#3) -> EFI_SUCCESS", "FreePool -> EFI_INVALID_PARAMETER", "FreePool -> EFI_INVALID_PARAMETER",
        "FreePool -> EFI_SECURITY_VIOLATION (injected)"}},
      {"Tpl",
       {emu::TplEvent{.phase = Phase::Entry, .raise = true, .from = 4, .to = 31},
        emu::TplEvent{.phase = Phase::Entry, .raise = false, .from = 31, .to = 4}},
       {"RaiseTPL(31) -> 4", "RestoreTPL(4)"}},
      {"Unexpected",
       {emu::UnexpectedCallEvent{.phase = Phase::Entry, .member = "BootServices.Stall"}},
       {"BootServices.Stall -> EFI_UNSUPPORTED (not provided)"}},
      {"SocketCount",
       {emu::SocketCountEvent{.phase = Phase::Consumer, .socketCount = 1}},
       {"CPU information now reports 1 sockets"}},
      // The consumer's calls into the image and of the debug mask protocol
      // are no calls of the firmware; the entry's return starts the
      // consumer's part.
      {"ConsumerPart",
       {emu::EntryEvent{.status = EFI_SUCCESS},
        emu::DebugMaskEvent{.phase = Phase::Consumer, .set = true, .nullOut = false, .value = 0x42,
                            .status = EFI_SUCCESS},
        emu::ConsumerCallEvent{.call = "GetVersion", .status = {}, .value = 0x10},
        emu::LocateEvent{.phase = Phase::Consumer, .guid = kSettingList, .status = EFI_SUCCESS, .injected = false}},
       {"== consumer", "LocateProtocol(gQorCpuVrDxeProtocolGuid) -> EFI_SUCCESS"}},
      // The firmware's own installs are not the image's calls.
      {"FirmwareInstall",
       {[] {
         // Apart from who made it, this is a plain successful install of one GUID on handle 3. The
         // expected list is empty, so the log here is just its heading.
         auto e = pairOf("", true, kCpuInfo, 0, 1, EFI_SUCCESS, 3);
         e.by = "firmware";
         return e;
       }()},
       {}},
      {"InstallOfTwoIsOneLine",
       {pairOf(kInstall, true, kSettingList, 0, 2, EFI_SUCCESS, 5), pairOf(kInstall, true, kMask, 1, 2, EFI_SUCCESS, 5)},
       {"InstallMultipleProtocolInterfaces(handle 5, gQorCpuVrDxeProtocolGuid, gEfiDebugMaskProtocolGuid) -> EFI_SUCCESS"}},
      {"TwoInstallsOnOneHandleAreTwoLines",
       {pairOf(kInstall, true, kSettingList, 0, 1, EFI_SUCCESS, 5), pairOf(kInstall, true, kMask, 0, 1, EFI_SUCCESS, 5)},
       {"InstallMultipleProtocolInterfaces(handle 5, gQorCpuVrDxeProtocolGuid) -> EFI_SUCCESS",
        "InstallMultipleProtocolInterfaces(handle 5, gEfiDebugMaskProtocolGuid) -> EFI_SUCCESS"}},
      {"InstallOfNone",
       {pairOf(kInstall, true, EFI_GUID{}, 0, 0, EFI_SUCCESS, 6)},
       {"InstallMultipleProtocolInterfaces(handle 6, ) -> EFI_SUCCESS"}},
      {"InstallRefused",
       {pairOf(kInstall, true, kMask, 0, 1, EFI_INVALID_PARAMETER, 0, "NULL handle"),
        pairOf(kInstall, true, kMask, 0, 1, EFI_INVALID_PARAMETER, 0, "no such handle"),
        pairOf(kInstall, true, kSettingList, 0, 2, EFI_INVALID_PARAMETER, 1),
        pairOf(kInstall, true, kMask, 1, 2, EFI_INVALID_PARAMETER, 1, "already on the handle"),
        pairOf(kInstall, true, kSettingList, 0, 1, EFI_LOAD_ERROR, 0, "", true)},
       {"InstallMultipleProtocolInterfaces(NULL, gEfiDebugMaskProtocolGuid) -> EFI_INVALID_PARAMETER",
        "InstallMultipleProtocolInterfaces(gEfiDebugMaskProtocolGuid) -> EFI_INVALID_PARAMETER (no such handle)",
        "InstallMultipleProtocolInterfaces(gQorCpuVrDxeProtocolGuid, gEfiDebugMaskProtocolGuid) -> "
        "EFI_INVALID_PARAMETER (gEfiDebugMaskProtocolGuid already on the handle)",
        "InstallMultipleProtocolInterfaces(gQorCpuVrDxeProtocolGuid) -> EFI_LOAD_ERROR (injected)"}},
      {"Uninstalls",
       {pairOf(kUninstall, false, kSettingList, 0, 2, EFI_SUCCESS, 5),
        pairOf(kUninstall, false, kMask, 1, 2, EFI_SUCCESS, 5),
        pairOf("UninstallProtocolInterface", false, kMask, 0, 1, EFI_SUCCESS, 1),
        pairOf(kUninstall, false, kSettingList, 0, 2, EFI_INVALID_PARAMETER, 5),
        pairOf(kUninstall, false, kMask, 1, 2, EFI_INVALID_PARAMETER, 5, "not on the handle"),
        pairOf(kUninstall, false, kMask, 0, 1, EFI_INVALID_PARAMETER, 0, "no such handle"),
        pairOf(kUninstall, false, kMask, 0, 1, EFI_ACCESS_DENIED, 5, "", true)},
       {"UninstallMultipleProtocolInterfaces(handle 5, gQorCpuVrDxeProtocolGuid, gEfiDebugMaskProtocolGuid) -> "
        "EFI_SUCCESS",
        "UninstallProtocolInterface(handle 1, gEfiDebugMaskProtocolGuid) -> EFI_SUCCESS",
        "UninstallMultipleProtocolInterfaces(gEfiDebugMaskProtocolGuid) -> EFI_INVALID_PARAMETER",
        "UninstallMultipleProtocolInterfaces -> EFI_INVALID_PARAMETER (no such handle)",
        "UninstallMultipleProtocolInterfaces -> EFI_ACCESS_DENIED (injected)"}},
  };
  return cases;
}

// Empty on purpose: TEST_P needs a fixture class that carries the parameter type, and there is no
// shared setup.
class CallLogTest : public ::testing::TestWithParam<LogCase> {};

// Compares the complete log, so a missing, extra or reordered line fails as well as a misspelt
// one. For the Tpl row the expectation is "== entry", "RaiseTPL(31) -> 4", "RestoreTPL(4)".
TEST_P(CallLogTest, EachCallIsTheLineOfItsEvents) {
  const LogCase& c = GetParam();
  // The heading is added here because the log opens with it whenever there is at least one event,
  // even if none of them earns a line. The "== consumer" heading is not added: a row that contains
  // the entry's return lists it among its own lines.
  std::vector<std::string> expected = {"== entry"};
  expected.insert(expected.end(), c.lines.begin(), c.lines.end());
  EXPECT_EQ(emu::callLog(c.events), expected);
}

// ValuesIn copies the rows, and the lambda turns each row's name into the test's suffix, so a
// failing case can be picked with a filter by name.
INSTANTIATE_TEST_SUITE_P(Events, CallLogTest, ::testing::ValuesIn(logCases()),
                         [](const auto& info) { return info.param.name; });

// A call of one event: the event alone is named by the log's line for it
// (the timeline's name of the event).
std::vector<LogCase> oneEventCalls() {
  std::vector<LogCase> out;
  for (const LogCase& c : logCases()) {
    // Both counts are needed. Rows with several events do not say which event owns which line, so
    // even the Tpl row is skipped. FirmwareInstall has one event but no line, and letting it
    // through would make the test below call front() on an empty vector.
    if (c.events.size() == 1 && c.lines.size() == 1) out.push_back(c);
  }
  return out;
}

// A fixture of its own, because this suite runs on the filtered rows; instantiating CallLogTest
// with them would just repeat the whole-log test.
class EventLineTest : public ::testing::TestWithParam<LogCase> {};

// Guards against the two renderings drifting apart: eventLine must give the text callLog gives for
// the same event, without the heading. The calls to front() rely on the filter in oneEventCalls.
TEST_P(EventLineTest, AnEventAloneIsNamedByItsLine) {
  EXPECT_EQ(emu::eventLine(GetParam().events.front()), GetParam().lines.front());
}

INSTANTIATE_TEST_SUITE_P(Events, EventLineTest, ::testing::ValuesIn(oneEventCalls()),
                         [](const auto& info) { return info.param.name; });

// The events the log leaves out, in its words.
TEST(CallLog, TheEventsTheLogLeavesOutAreNamedInItsWords) {
  // Each row pairs an event with the text eventLine gives it. A missing status drops the arrow as
  // well, so the LocateProtocol row ends after the name, and the value of a consumer call is not
  // printed. The debug mask is printed in hexadecimal, or as NULL when the caller passed no place
  // for it.
  const std::vector<std::pair<emu::BootEvent, std::string>> rows = {
      {emu::DebugMaskEvent{.set = true, .value = 0x1234, .status = EFI_SUCCESS}, "SetDebugMask(0x1234) -> EFI_SUCCESS"},
      {emu::DebugMaskEvent{.set = false, .nullOut = true, .value = std::nullopt, .status = EFI_INVALID_PARAMETER},
       "GetDebugMask(NULL) -> EFI_INVALID_PARAMETER"},
      {emu::ConsumerCallEvent{.call = "GetVersion", .status = EFI_SUCCESS, .value = 1},
       "consumer GetVersion -> EFI_SUCCESS"},
      {emu::ConsumerCallEvent{.call = "LocateProtocol", .status = std::nullopt, .value = std::nullopt},
       "consumer LocateProtocol"},
      {emu::EntryEvent{.status = EFI_UNSUPPORTED}, "entry returned -> EFI_UNSUPPORTED"},
  };
  for (const auto& [event, line] : rows) {
    // These events have a name although callLog gives them no line, so the two functions are
    // checked separately on the same event.
    EXPECT_EQ(emu::eventLine(event), line);
    // The log itself has no line for it (the entry's return is the start
    // of the consumer's part).
    std::vector<std::string> log = {"== entry"};
    // The heading comes from the entry's return and not from an event's phase: the SocketCount row
    // above has an event of the consumer phase and still expects no such heading. It appears even
    // when nothing follows it.
    if (std::holds_alternative<emu::EntryEvent>(event)) log.emplace_back("== consumer");
    // The braces make a record of one event. Streaming the line tells which row failed, since all
    // rows share one test.
    EXPECT_EQ(emu::callLog({event}), log) << line;
  }
}

// A record without events (a boot that never started) has no log.
TEST(CallLog, NoEventsNoLines) { EXPECT_TRUE(emu::callLog({}).empty()); }

// --- Real boots ------------------------------------------------------------

struct BootLogCase {
  // Joined to the image's name to form the test's name, so the same limits on characters and
  // uniqueness hold as for LogCase.
  std::string name;
  // TOML text handed to scenario() just before the boot; the Default row passes none.
  std::string toml;
};

// The parameter is a tuple, and GoogleTest prints its elements one by one, so this overload is
// still the one used for the second element.
void PrintTo(const BootLogCase& c, std::ostream* os) { *os << c.name; }

// Each scenario must still end in the outcome Ran, because the test stops otherwise; a fault that
// keeps the image from running does not belong here. The numbers pick a call by its order. In the
// two-socket log further down, the first install is the debug mask's and the second the driver's,
// so call 2 is the one that hits the driver.
const BootLogCase kBootLogCases[] = {
    {"Default", ""},
    {"ListReadAgain", "[consumer]\nlist_calls = 2\nsocket_count_after_first_list = 1\n"},
    {"PoolFails", "[faults]\npool_fail_at = 2\n"},
    {"SocketRecordFails",
     "[[faults.status]]\ntarget = \"CpuInfo.GetSocketRecord\"\nstatus = \"EFI_DEVICE_ERROR\"\ncall = 2\n"},
    {"DriverInstallFails",
     "[[faults.status]]\ntarget = \"BootServices.InstallMultipleProtocolInterfaces\"\ncall = 2\n"
     "status = \"EFI_LOAD_ERROR\"\n"},
};

// The order of the tuple, image first and case second, must match the order of the generators
// given to Combine and the std::get indices in the test and the name lambda.
class BootCallLogTest : public ::testing::TestWithParam<std::tuple<std::string, BootLogCase>> {};

// The record's JSON, the report's JSON, and the record after its binary
// form and its JSON form all carry the rendering of the boot's events.
TEST_P(BootCallLogTest, RecordAndReportCarryTheRenderingOfTheEvents) {
  const std::string& image = std::get<0>(GetParam());
  const BootLogCase& c = std::get<1>(GetParam());
  const auto r = bootOn(image, scenario(c.toml));
  // A boot that did not run would leave little or nothing to compare, so the test stops here and
  // shows the recorded reason, or an empty text if there is none.
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  // Rendered once from the events of the live record; the four checks below all compare against
  // this list.
  const std::vector<std::string> log = emu::callLog(r.record.events);
  // The two headings alone would make a log of two lines. Asking for more ensures that at least
  // one call was logged, so the comparisons below cannot pass on headings only.
  ASSERT_GT(log.size(), 2u);
  // The list becomes a JSON array of strings, so text and order both count. at() throws when the
  // key is absent, which fails the test rather than comparing with null.
  EXPECT_EQ(emu::toJson(r.record).at("calls"), nlohmann::json(log));
  EXPECT_EQ(emu::reportJson(r.record, emu::ReportOptions{}).at("calls"), nlohmann::json(log));
  // The log is rendered again from the decoded events, not read back as text, so a field that a
  // line depends on and the binary form loses shows up as a difference.
  EXPECT_EQ(emu::callLog(emu::decodeRecord(emu::encodeRecord(r.record)).events), log);
  // Dumping and parsing sends the record through real JSON text instead of passing the in-memory
  // value along. Again the events are what is rendered, so the "calls" array stored beside them
  // cannot hide a lost field.
  EXPECT_EQ(emu::callLog(emu::fromJson(nlohmann::json::parse(emu::toJson(r.record).dump())).events), log);
}

// Runs each image with each of the five scenarios. The image's name goes into the test's name
// unchanged, so it too must consist of characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Boots, BootCallLogTest,
                         ::testing::Combine(::testing::ValuesIn(images()), ::testing::ValuesIn(kBootLogCases)),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param).name; });

// The parameter is the image's name alone, since the scenario is fixed by the test.
class BootCallLogLinesTest : public ::testing::TestWithParam<std::string> {};

// The whole log of a two-socket boot, on each image: the libraries' and the
// driver's calls in the entry, the consumer's lookups after it.
TEST_P(BootCallLogLinesTest, TwoSocketBootLogsEveryCallInOrder) {
  // QOR_FIXTURE_DIR is a macro defined outside this file. Wrapping it in std::string makes the + a
  // string concatenation, as two literals cannot be added.
  const auto r = bootOn(GetParam(), emu::loadScenario(std::string(QOR_FIXTURE_DIR) + "/ladder-b-two-sockets.toml"));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  // One list serves all images, so they must make the same calls in the same order. Handle
  // numbers, pool serials and sizes are literal, and an added allocation or handle shifts the ones
  // after it. Serials are not reused: #1 and #2 are freed in the entry, yet the consumer's
  // allocation is #3. RaiseTPL(31) returns the old level 4, which RestoreTPL then puts back. The
  // driver's own protocol is not found before its install and is found by the consumer afterwards.
  const std::vector<std::string> expected = {
      "== entry",
      "InstallMultipleProtocolInterfaces(handle 1, gEfiDebugMaskProtocolGuid) -> EFI_SUCCESS",
      "RaiseTPL(31) -> 4",
      "RestoreTPL(4)",
      "LocateProtocol(gPlatformInfoProtocolGuid) -> EFI_SUCCESS",
      "PlatformInfo.IsFeatureSupported(22) -> 1",
      "AllocatePool(4, 32) -> EFI_SUCCESS #1",
      "LocateProtocol(gSetupStringProtocolGuid) -> EFI_SUCCESS",
      "SetupString.GetString(ProcPwrPerf, size 32) -> EFI_SUCCESS (14 bytes)",
      "AllocatePool(4, 16) -> EFI_SUCCESS #2",
      "FreePool(#1) -> EFI_SUCCESS",
      "FreePool(#2) -> EFI_SUCCESS",
      "LocateProtocol(gPlatformInfoProtocolGuid) -> EFI_SUCCESS",
      "PlatformInfo.GetPlatformData -> EFI_SUCCESS (PlatformId 0x0a2c)",
      "LocateProtocol(gCpuInfoProtocolGuid) -> EFI_SUCCESS",
      "CpuInfo.GetCpuSummary -> EFI_SUCCESS (SocketCount 2)",
      "CpuInfo.GetSocketRecord(0) -> EFI_SUCCESS (PowerRating 150000)",
      "CpuInfo.GetSocketRecord(1) -> EFI_SUCCESS (PowerRating 120001)",
      "LocateProtocol(gQorCpuVrDxeProtocolGuid) -> EFI_NOT_FOUND",
      "InstallMultipleProtocolInterfaces(handle 5, gQorCpuVrDxeProtocolGuid) -> EFI_SUCCESS",
      "== consumer",
      "LocateProtocol(gQorCpuVrDxeProtocolGuid) -> EFI_SUCCESS",
      "LocateProtocol(gCpuInfoProtocolGuid) -> EFI_SUCCESS",
      "CpuInfo.GetCpuSummary -> EFI_SUCCESS (SocketCount 2)",
      "CpuInfo.GetSocketRecord(1) -> EFI_SUCCESS (PowerRating 120001)",
      "AllocatePool(4, 16) -> EFI_SUCCESS #3",
  };
  EXPECT_EQ(emu::callLog(r.record.events), expected);
}

// Here imageName supplies the test names, so a failure shows which image departed from the shared
// list.
INSTANTIATE_TEST_SUITE_P(Images, BootCallLogLinesTest, ::testing::ValuesIn(images()), imageName);

}  // namespace
}  // namespace qor::test
