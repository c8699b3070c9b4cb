// The debug print level library on its own, for what a boot of the image
// never asks of it: queries before the constructor, EFI_DEBUG_MASK_PROTOCOL
// used while the level is still unsettled and after it settled, the
// priority probe of every unsettled query, the one settling, the statuses
// of the constructor and the destructor, and HOB lists no scenario builds.
//
// The library's translation unit is part of this one, so that each test
// sets the module state back to what a fresh load of the image has. CMOS
// is the scripted port bus behind IoLib. The boot services are the
// emulator's own (its system tables, handle database and task priority),
// with only the four the library may call provided; each call the image
// makes is a typed event of the firmware, rendered onto the same bus as it
// happens, so a transcript shows the probe, the install and the CMOS reads
// in the order they were made.
#include "PortBus.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

// The emulator's firmware services, which speak the kit's ABI (after the
// host headers, like the kit's own).
#include "Firmware/Context.h"
#include "Firmware/EventLog.h"
#include "Firmware/FaultInjector.h"
#include "Firmware/HandleDatabase.h"
#include "Firmware/SystemTables.h"
#include "Firmware/TaskPriority.h"
#include "Uefi/Uefi.h"

#include "DebugPrintLevelLib.cpp"

namespace qor::test {
namespace {

constexpr EFI_GUID kDebugMaskGuid = EFI_DEBUG_MASK_PROTOCOL_GUID;
constexpr EFI_GUID kHobListGuid = HOB_LIST_GUID;
constexpr EFI_GUID kGenericVariableGuid = EFI_GENERIC_VARIABLE_GUID;
constexpr EFI_GUID kForeignGuid = {0x1F0C4A11, 0x2B3C, 0x4D5E, {0x8F, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}};

constexpr std::uint16_t kCmosIndexPort = 0x70;
constexpr std::uint16_t kCmosDataPort = 0x71;

// The boot services the library calls, through the table it is handed.
const std::vector<std::string> kLibraryBootServices = {"RaiseTPL", "RestoreTPL", "InstallMultipleProtocolInterfaces",
                                                       "UninstallMultipleProtocolInterfaces"};

bool sameGuid(const EFI_GUID *a, const EFI_GUID &b) { return a != nullptr && std::memcmp(a, &b, sizeof(b)) == 0; }

// ---------------------------------------------------------------------------
// A call of the image into the firmware as one transcript entry, read from
// the firmware's event: "RaiseTPL(31) -> 4", "RestoreTPL(4)",
// "InstallMultipleProtocolInterfaces(image handle, gEfiDebugMaskProtocolGuid,
// mDebugMask) -> EFI_SUCCESS", "unexpected BootServices.Stall". Interfaces
// the firmware put on its handles itself are not the image's calls.

std::string interfaceName(std::uint64_t interface) {
  return interface == reinterpret_cast<std::uintptr_t>(&mDebugMask) ? std::string("mDebugMask")
                                                                    : fmt::format("{:#x}", interface);
}

std::string protocolName(const EFI_GUID &guid) {
  return sameGuid(&guid, kDebugMaskGuid)  ? std::string("gEfiDebugMaskProtocolGuid")
         : sameGuid(&guid, kForeignGuid) ? std::string("foreign GUID")
                                         : emu::guidName(guid);
}

std::optional<std::string> firmwareCallEntry(const emu::BootEvent &event) {
  if (const auto *tpl = std::get_if<emu::TplEvent>(&event)) {
    return tpl->raise ? fmt::format("RaiseTPL({}) -> {}", tpl->to, tpl->from) : fmt::format("RestoreTPL({})", tpl->to);
  }
  if (const auto *protocol = std::get_if<emu::ProtocolEvent>(&event)) {
    if (protocol->by != "image") {
      return std::nullopt;
    }
    const std::string handle = protocol->imageHandle   ? std::string("image handle")
                               : protocol->handle == 0 ? std::string("no handle")
                                                       : fmt::format("handle {}", protocol->handle);
    return fmt::format("{}({}, {}, {}) -> {}", protocol->service, handle, protocolName(protocol->guid),
                       interfaceName(protocol->interface), emu::statusName(protocol->status));
  }
  if (const auto *unexpected = std::get_if<emu::UnexpectedCallEvent>(&event)) {
    return "unexpected " + unexpected->member;
  }
  return std::visit([](const auto &e) { return fmt::format("{} event", e.kKind); }, event);
}

// ---------------------------------------------------------------------------
// Transcript pieces.


// The priority probe of an unsettled query made at `tpl`.
std::vector<std::string> probe(EFI_TPL tpl) {
  return {fmt::format("RaiseTPL(31) -> {}", tpl), fmt::format("RestoreTPL({})", tpl)};
}

// The four CMOS reads of the mask, 0x7A to 0x7D.
std::vector<std::string> cmosReads(const std::array<std::uint8_t, 4> &bytes) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out.push_back(fmt::format("out 0x70 {:#04x}", 0x7A + i));
    out.push_back(fmt::format("in 0x71 {:#04x}", bytes[i]));
  }
  return out;
}

std::string install(EFI_STATUS status = EFI_SUCCESS) {
  return "InstallMultipleProtocolInterfaces(image handle, gEfiDebugMaskProtocolGuid, mDebugMask) -> " +
         emu::statusName(status);
}

std::string uninstall(EFI_STATUS status = EFI_SUCCESS) {
  return "UninstallMultipleProtocolInterfaces(image handle, gEfiDebugMaskProtocolGuid, mDebugMask) -> " +
         emu::statusName(status);
}

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto &part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

constexpr std::array<std::uint8_t, 4> kCmosMask = {0x01, 0x02, 0x03, 0x84};
constexpr UINT32 kCmosMaskValue = 0x84030201u;
constexpr std::array<std::uint8_t, 4> kOtherCmosMask = {0x40, 0x00, 0x00, 0x80};

// ---------------------------------------------------------------------------

class DebugPrintLevelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The module state of a freshly loaded image.
    mDebugLevel = 0;
    mDebugLevelSettled = FALSE;
    mDebugSystemTable = nullptr;

    bus().reset();
    setCmos(kCmosMask);
    bus().answer(kCmosDataPort, [this]() -> std::uint32_t {
      const auto index = bus().lastWritten(kCmosIndexPort);
      if (!index) {
        ADD_FAILURE() << "CMOS data read before any index was written";
        return 0xFF;
      }
      const auto found = cmos_.find(static_cast<std::uint8_t>(*index));
      if (found == cmos_.end()) {
        ADD_FAILURE() << fmt::format("read of CMOS {:#x}, which holds no part of the mask", *index);
        return 0xFF;
      }
      return found->second;
    });

    // The image handle, as the DXE core makes it before it starts an image;
    // the image's calls go onto the bus as they are made.
    imageHandle_ = database_.newHandle();
    database_.setImageHandle(imageHandle_);
    events_.setObserver([](const emu::BootEvent &event) {
      if (auto text = firmwareCallEntry(event)) {
        bus().note(std::move(*text));
      }
    });
    context_.events = &events_;
    context_.database = &database_;
    context_.tpl = &tpl_;
    scope_.emplace(context_);
  }

  void TearDown() override {
    // A fault the firmware noticed (a boot service the library has no
    // business calling, a priority lowered by a raise, a list of pairs
    // without its end) fails the test that caused it.
    for (const auto &fault : events_.faults()) {
      ADD_FAILURE() << "firmware fault: " << fault;
    }
    scope_.reset();
    events_.setObserver(nullptr);
    bus().reset();  // its CMOS answer refers to this test
  }

  void setCmos(const std::array<std::uint8_t, 4> &bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      cmos_[static_cast<std::uint8_t>(0x7A + i)] = bytes[i];
    }
  }

  // The constructor as the image glue calls it, running at `tpl`, handed a
  // system table with configuration_ as its configuration table.
  EFI_STATUS construct(EFI_TPL tpl) {
    tpl_.set(tpl);
    emu::SystemTablesConfig config;
    config.entries = configuration_;
    config.bootServices = kLibraryBootServices;
    tables_.emplace(config);
    return DebugPrintLevelLibConstructor(imageHandle_, tables_->systemTable());
  }

  // The destructor as the image glue calls it, with the constructor's table.
  EFI_STATUS destruct() {
    if (!tables_) {
      ADD_FAILURE() << "the destructor before the constructor";
      return EFI_NOT_READY;
    }
    return DebugPrintLevelLibDestructor(imageHandle_, tables_->systemTable());
  }

  // The next install (or uninstall) of the image answers `status`.
  void failNext(const char *service, EFI_STATUS status) {
    database_.addFault({.target = std::string("BootServices.") + service, .status = status, .call = 0, .guid = std::nullopt});
  }

  // The interface on the image handle, as another driver would find it.
  EFI_DEBUG_MASK_PROTOCOL *installed() {
    for (const auto &held : database_.find(kDebugMaskGuid)) {
      if (held.onImageHandle) {
        return reinterpret_cast<EFI_DEBUG_MASK_PROTOCOL *>(held.interface);
      }
    }
    return nullptr;
  }

  // GetDebugMask through the installed interface.
  UINTN reportedMask() {
    EFI_DEBUG_MASK_PROTOCOL *protocol = installed();
    if (protocol == nullptr) {
      ADD_FAILURE() << "no EFI_DEBUG_MASK_PROTOCOL on the image handle";
      return ~UINTN{0};
    }
    UINTN mask = ~UINTN{0};
    EXPECT_EQ(protocol->GetDebugMask(protocol, &mask), EFI_SUCCESS);
    return mask;
  }

  // SetDebugMask through the installed interface.
  void setMask(UINTN value) {
    EFI_DEBUG_MASK_PROTOCOL *protocol = installed();
    ASSERT_NE(protocol, nullptr) << "no EFI_DEBUG_MASK_PROTOCOL on the image handle";
    EXPECT_EQ(protocol->SetDebugMask(protocol, value), EFI_SUCCESS);
  }

  // One query, with what it did.
  std::pair<UINT32, std::vector<std::string>> query() {
    bus().clearRecord();
    const UINT32 level = GetDebugPrintErrorLevel();
    return {level, bus().transcript()};
  }

  emu::EventLog events_;
  emu::HandleDatabase database_{emu::HandleDatabaseConfig{}, events_};
  emu::TaskPriority tpl_{emu::TaskPriorityConfig{}, events_};
  emu::FirmwareContext context_;
  std::optional<emu::ContextScope> scope_;
  std::optional<emu::SystemTables> tables_;
  std::vector<EFI_CONFIGURATION_TABLE> configuration_;
  EFI_HANDLE imageHandle_ = nullptr;
  std::map<std::uint8_t, std::uint8_t> cmos_;
};

// Before the constructor there is no system table to probe through: the
// build value comes back, not even the mask SetDebugMask stored meanwhile,
// and neither a boot service nor a port is touched.
TEST_F(DebugPrintLevelTest, QueryBeforeTheConstructorGivesTheBuildValueAndTouchesNothing) {
  tpl_.set(TPL_APPLICATION);  // a query that could settle would read CMOS here
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(query(), (std::pair<UINT32, std::vector<std::string>>{0u, {}})) << "query " << n;
  }
  ASSERT_EQ(mDebugMask.SetDebugMask(&mDebugMask, 0x2), EFI_SUCCESS);
  EXPECT_EQ(query(), (std::pair<UINT32, std::vector<std::string>>{0u, {}}));
  UINTN mask = 0;
  ASSERT_EQ(mDebugMask.GetDebugMask(&mDebugMask, &mask), EFI_SUCCESS);
  EXPECT_EQ(mask, 0x2u);
  EXPECT_TRUE(bus().record().empty());
}

// An unsettled level is probed at every query, through the boot services
// of the table the constructor was handed (this binary links no gBS), and
// the priority is left as it was found.
TEST_F(DebugPrintLevelTest, EveryUnsettledQueryProbesThePriorityOfTheHandedTable) {
  ASSERT_EQ(construct(TPL_NOTIFY), EFI_SUCCESS);
  EXPECT_EQ(bus().transcript(), join({{install()}, probe(TPL_NOTIFY)}));
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(fmt::format("query {}", n));
    const auto [level, transcript] = query();
    EXPECT_EQ(level, 0u);
    EXPECT_EQ(transcript, probe(TPL_NOTIFY));
    EXPECT_EQ(tpl_.current(), TPL_NOTIFY);
  }
}

struct PriorityCase {
  const char *name;
  EFI_TPL tpl;   // the priority of the query after SetDebugMask
  bool settles;  // CMOS decides at this priority
};

void PrintTo(const PriorityCase &c, std::ostream *os) { *os << c.name; }

class UnsettledMaskTest : public DebugPrintLevelTest, public ::testing::WithParamInterface<PriorityCase> {};

// The constructor ran above TPL_CALLBACK, so the level is unsettled; a
// mask set then lasts only until the first query at TPL_CALLBACK or below,
// which reads CMOS 0x7A..0x7D in order and replaces it. GetDebugMask never
// looks at a source itself.
TEST_P(UnsettledMaskTest, SetMaskLastsUntilAQueryAtCallbackOrBelow) {
  const PriorityCase &c = GetParam();
  ASSERT_EQ(construct(TPL_HIGH_LEVEL), EFI_SUCCESS);
  EXPECT_EQ(bus().transcript(), join({{install()}, probe(TPL_HIGH_LEVEL)}));
  EXPECT_EQ(reportedMask(), 0u);

  setMask(0x2);
  tpl_.set(c.tpl);
  bus().clearRecord();
  EXPECT_EQ(reportedMask(), 0x2u);
  EXPECT_TRUE(bus().record().empty()) << "GetDebugMask consulted a source";

  const auto [level, transcript] = query();
  const UINT32 expected = c.settles ? kCmosMaskValue : 0x2u;
  EXPECT_EQ(level, expected) << fmt::format("level {:#x}", level);
  EXPECT_EQ(transcript, c.settles ? join({probe(c.tpl), cmosReads(kCmosMask)}) : probe(c.tpl));
  EXPECT_EQ(reportedMask(), expected);
  EXPECT_EQ(tpl_.current(), c.tpl);

  // A settled level is not probed again; an unsettled one is.
  const auto [again, againTranscript] = query();
  EXPECT_EQ(again, expected);
  EXPECT_EQ(againTranscript, c.settles ? std::vector<std::string>{} : probe(c.tpl));
}

const PriorityCase kPriorityCases[] = {
    {"application", TPL_APPLICATION, true},
    {"between_application_and_callback", 5, true},
    {"callback", TPL_CALLBACK, true},
    {"just_above_callback", 9, false},
    {"notify", TPL_NOTIFY, false},
    {"high_level", TPL_HIGH_LEVEL, false},
};

INSTANTIATE_TEST_SUITE_P(Priorities, UnsettledMaskTest, ::testing::ValuesIn(kPriorityCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Settled by CMOS in the constructor's own query: a mask set afterwards is
// what both GetDebugPrintErrorLevel and GetDebugMask give, at any priority,
// without a probe or a CMOS read; its low 32 bits are kept.
TEST_F(DebugPrintLevelTest, MaskSetAfterSettlingLastsWithoutAnotherLook) {
  ASSERT_EQ(construct(TPL_APPLICATION), EFI_SUCCESS);
  EXPECT_EQ(bus().transcript(), join({{install()}, probe(TPL_APPLICATION), cmosReads(kCmosMask)}));
  EXPECT_EQ(reportedMask(), kCmosMaskValue);
  setCmos(kOtherCmosMask);  // a fresh look would find another mask

  const struct {
    UINTN set;
    UINT32 kept;
  } values[] = {{0x2, 0x2}, {0x0, 0x0}, {0xFFFFFFFF, 0xFFFFFFFFu}, {0x1234567800000040ULL, 0x40}, {0x2, 0x2}};
  for (const auto &v : values) {
    setMask(v.set);
    for (EFI_TPL tpl : {TPL_APPLICATION, TPL_CALLBACK, TPL_NOTIFY, TPL_HIGH_LEVEL}) {
      SCOPED_TRACE(fmt::format("mask {:#x} at TPL {}", v.set, tpl));
      tpl_.set(tpl);
      EXPECT_EQ(query(), (std::pair<UINT32, std::vector<std::string>>{v.kept, {}}));
      EXPECT_EQ(reportedMask(), v.kept);
    }
  }
}

// The level settles once: unsettled queries above TPL_CALLBACK, then the
// first at TPL_CALLBACK reads CMOS, and no later query, at whatever
// priority, reads it again, though CMOS now holds another mask.
TEST_F(DebugPrintLevelTest, SettlesAtMostOnce) {
  ASSERT_EQ(construct(TPL_NOTIFY), EFI_SUCCESS);
  EXPECT_EQ(query(), (std::pair<UINT32, std::vector<std::string>>{0u, probe(TPL_NOTIFY)}));

  tpl_.set(TPL_CALLBACK);
  EXPECT_EQ(query(), (std::pair<UINT32, std::vector<std::string>>{kCmosMaskValue,
                                                                  join({probe(TPL_CALLBACK), cmosReads(kCmosMask)})}));

  setCmos(kOtherCmosMask);
  for (EFI_TPL tpl : {TPL_APPLICATION, TPL_CALLBACK, TPL_HIGH_LEVEL, TPL_APPLICATION}) {
    SCOPED_TRACE(fmt::format("TPL {}", tpl));
    tpl_.set(tpl);
    EXPECT_EQ(query(), (std::pair<UINT32, std::vector<std::string>>{kCmosMaskValue, {}}));
  }
  EXPECT_EQ(reportedMask(), kCmosMaskValue);
}

// ---------------------------------------------------------------------------
// The protocol's life on the image handle.

// The destructor takes off the very interface the constructor put on the
// image handle, and nothing else: an interface another driver installed on
// the same handle stays.
TEST_F(DebugPrintLevelTest, DestructorUninstallsExactlyTheInstalledInterface) {
  ASSERT_EQ(construct(TPL_APPLICATION), EFI_SUCCESS);
  const auto before = database_.records();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_TRUE(before[0].onImageHandle);
  EXPECT_EQ(before[0].installedBy, "image");
  EXPECT_TRUE(sameGuid(&before[0].guid, kDebugMaskGuid));
  EXPECT_EQ(before[0].interface, reinterpret_cast<std::uintptr_t>(&mDebugMask));
  EXPECT_EQ(mDebugMask.Revision, 0x00010000);

  int other = 0;
  database_.installByFirmware(imageHandle_, kForeignGuid, &other);
  bus().clearRecord();
  EXPECT_EQ(destruct(), EFI_SUCCESS);
  EXPECT_EQ(bus().transcript(), std::vector<std::string>{uninstall()});
  const auto after = database_.records();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].onImageHandle);
  EXPECT_TRUE(sameGuid(&after[0].guid, kForeignGuid));
  EXPECT_EQ(installed(), nullptr);

  // The uninstall as the firmware recorded it: the image's own call, for
  // its interface on its handle.
  const auto *last = std::get_if<emu::ProtocolEvent>(&events_.events().back());
  ASSERT_NE(last, nullptr);
  EXPECT_FALSE(last->install);
  EXPECT_EQ(last->service, "UninstallMultipleProtocolInterfaces");
  EXPECT_EQ(last->by, "image");
  EXPECT_TRUE(last->imageHandle);
  EXPECT_TRUE(sameGuid(&last->guid, kDebugMaskGuid));
  EXPECT_EQ(last->interface, reinterpret_cast<std::uintptr_t>(&mDebugMask));
  EXPECT_EQ(last->status, EFI_SUCCESS);
}

// The status the firmware answers: an error injected into the handle
// database, or the database's own success.
struct StatusCase {
  const char *name;
  EFI_STATUS status;
};

void PrintTo(const StatusCase &c, std::ostream *os) { *os << c.name; }

class ServiceStatusTest : public DebugPrintLevelTest, public ::testing::WithParamInterface<StatusCase> {};

// The constructor returns the install status, after its query ran all the
// same (CMOS settles the level at TPL_APPLICATION).
TEST_P(ServiceStatusTest, ConstructorReturnsTheInstallStatusAfterItsQuery) {
  if (GetParam().status != EFI_SUCCESS) {
    failNext("InstallMultipleProtocolInterfaces", GetParam().status);
  }
  EXPECT_EQ(construct(TPL_APPLICATION), GetParam().status);
  EXPECT_EQ(bus().transcript(), join({{install(GetParam().status)}, probe(TPL_APPLICATION), cmosReads(kCmosMask)}));
  EXPECT_EQ(query().first, kCmosMaskValue);
}

// The destructor returns the uninstall status and touches nothing else.
TEST_P(ServiceStatusTest, DestructorReturnsTheUninstallStatus) {
  ASSERT_EQ(construct(TPL_APPLICATION), EFI_SUCCESS);
  if (GetParam().status != EFI_SUCCESS) {
    failNext("UninstallMultipleProtocolInterfaces", GetParam().status);
  }
  bus().clearRecord();
  EXPECT_EQ(destruct(), GetParam().status);
  EXPECT_EQ(bus().transcript(), std::vector<std::string>{uninstall(GetParam().status)});
}

const StatusCase kStatusCases[] = {
    {"success", EFI_SUCCESS},
    {"out_of_resources", EFI_OUT_OF_RESOURCES},
    {"invalid_parameter", EFI_INVALID_PARAMETER},
    {"not_found", EFI_NOT_FOUND},
};

INSTANTIATE_TEST_SUITE_P(Statuses, ServiceStatusTest, ::testing::ValuesIn(kStatusCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A second install of the same interface on the image handle is refused by
// the firmware; the constructor passes that on.
TEST_F(DebugPrintLevelTest, ConstructorPassesOnARefusedInstall) {
  int earlier = 0;
  database_.installByFirmware(imageHandle_, kDebugMaskGuid, &earlier);
  EXPECT_EQ(construct(TPL_APPLICATION), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bus().transcript(), join({{install(EFI_INVALID_PARAMETER)}, probe(TPL_APPLICATION), cmosReads(kCmosMask)}));
  const auto held = database_.records();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].interface, reinterpret_cast<std::uintptr_t>(&earlier));
}

// ---------------------------------------------------------------------------
// HOB lists and configuration tables: the walk stops at the end HOB or at a
// HOB shorter than its header, passes over a GUID HOB too short for the
// item, and reads HOBs at any alignment.

struct HobLayout {
  std::uint16_t type;
  std::uint16_t length;
  const EFI_GUID *name = nullptr;  // at offset 8, as far as the length holds it
  std::uint64_t item = 0;          // at offset 24, as far as the length holds it
};

HobLayout generic(std::uint16_t length, std::uint64_t item) {
  return {EFI_HOB_TYPE_GUID_EXTENSION, length, &kGenericVariableGuid, item};
}

HobLayout foreign(std::uint16_t length) { return {EFI_HOB_TYPE_GUID_EXTENSION, length, &kForeignGuid, 0x40}; }

HobLayout other(std::uint16_t type, std::uint16_t length) { return {type, length}; }

constexpr HobLayout kEnd = {EFI_HOB_TYPE_END_OF_HOB_LIST, 8};

// The bytes of HOBs, each exactly as long as its length says. A HOB
// shorter than its header is cut short too: the next HOB starts where its
// length points, inside the 8 header bytes the walk reads, so a walk that
// went on past it would find that HOB. Filler bytes are 0xA5.
std::vector<std::uint8_t> hobBytes(const std::vector<HobLayout> &hobs) {
  std::vector<std::uint8_t> out;
  for (const auto &h : hobs) {
    std::vector<std::uint8_t> bytes(std::max<std::size_t>(h.length, sizeof(EFI_HOB_GENERIC_HEADER)), 0xA5);
    const EFI_HOB_GENERIC_HEADER header = {h.type, h.length, 0};
    std::memcpy(bytes.data(), &header, sizeof(header));
    if (h.name != nullptr && h.length > 8) {
      std::memcpy(bytes.data() + 8, h.name, std::min<std::size_t>(sizeof(EFI_GUID), h.length - 8u));
    }
    if (h.name != nullptr && h.length > 24) {
      std::memcpy(bytes.data() + 24, &h.item, std::min<std::size_t>(sizeof(h.item), h.length - 24u));
    }
    out.insert(out.end(), bytes.begin(), bytes.begin() + h.length);
  }
  return out;
}

// Where the handoff HOB that leads a list says the list ends.
enum class End {
  AtEndHob,          // the address of the end HOB (the end of the bytes when there is none)
  AtLastHob,         // the address of the last HOB before the end HOB
  InsideLastHob,     // 16 bytes into the last HOB before the end HOB
  NoHandoff,         // the list does not start with a handoff HOB
};

// A HOB list as the earlier phases hand it over: the handoff HOB first,
// whose EfiEndOfHobList is filled in once the bytes have their address.
class HobList {
 public:
  HobList(const std::vector<HobLayout> &hobs, End end) {
    std::size_t offset = end == End::NoHandoff ? 0 : sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
    for (const auto &h : hobs) {
      if (h.type == EFI_HOB_TYPE_END_OF_HOB_LIST && !endHob_) {
        endHob_ = offset;
      }
      if (!endHob_) {
        lastHob_ = offset;
      }
      offset += h.length;
    }
    if (end != End::NoHandoff) {
      EFI_HOB_HANDOFF_INFO_TABLE handoff{};
      handoff.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0};
      handoff.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
      bytes_.resize(sizeof(handoff));
      std::memcpy(bytes_.data(), &handoff, sizeof(handoff));
    }
    const auto rest = hobBytes(hobs);
    bytes_.insert(bytes_.end(), rest.begin(), rest.end());
    const std::size_t endOffset = end == End::AtLastHob       ? lastHob_
                                  : end == End::InsideLastHob ? lastHob_ + 16
                                                              : endHob_.value_or(bytes_.size());
    if (end != End::NoHandoff) {
      const std::uint64_t address = reinterpret_cast<std::uintptr_t>(bytes_.data()) + endOffset;
      std::memcpy(bytes_.data() + OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList), &address, sizeof(address));
    }
  }
  HobList(const HobList &) = delete;
  HobList &operator=(const HobList &) = delete;

  VOID *data() { return bytes_.data(); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::optional<std::size_t> endHob_;
  std::size_t lastHob_ = 0;
};

enum class Tables {
  ListOnly,             // the HOB list entry alone
  ForeignEntryFirst,    // another vendor's entry, then the HOB list
  NullListEntryFirst,   // a HOB list entry with a NULL table, then the list
  SecondListIgnored,    // the list, then a second HOB list entry with the generic-variable HOB
};

struct HobCase {
  const char *name;
  std::vector<HobLayout> hobs;
  Tables tables;
  std::optional<UINT32> hobMask;  // the mask the list settles, or none: CMOS decides
  End end = End::AtEndHob;
};

void PrintTo(const HobCase &c, std::ostream *os) { *os << c.name; }

class HobWalkTest : public DebugPrintLevelTest, public ::testing::WithParamInterface<HobCase> {};

TEST_P(HobWalkTest, MaskComesFromTheFirstGenericVariableHobTheWalkReaches) {
  const HobCase &c = GetParam();
  HobList list(c.hobs, c.end);
  HobList decoy({generic(32, 0x7777), kEnd}, End::AtEndHob);
  int foreignTable = 0;
  switch (c.tables) {
    case Tables::ListOnly:
      configuration_ = {{kHobListGuid, list.data()}};
      break;
    case Tables::ForeignEntryFirst:
      configuration_ = {{kForeignGuid, &foreignTable}, {kHobListGuid, list.data()}};
      break;
    case Tables::NullListEntryFirst:
      configuration_ = {{kHobListGuid, nullptr}, {kHobListGuid, list.data()}};
      break;
    case Tables::SecondListIgnored:
      configuration_ = {{kHobListGuid, list.data()}, {kHobListGuid, decoy.data()}};
      break;
  }

  ASSERT_EQ(construct(TPL_APPLICATION), EFI_SUCCESS);
  if (c.hobMask) {
    // Settled by the HOB: no probe, no CMOS, now or later.
    EXPECT_EQ(bus().transcript(), std::vector<std::string>{install()});
    EXPECT_EQ(reportedMask(), *c.hobMask);
    EXPECT_EQ(query(), (std::pair<UINT32, std::vector<std::string>>{*c.hobMask, {}}));
  } else {
    EXPECT_EQ(bus().transcript(), join({{install()}, probe(TPL_APPLICATION), cmosReads(kCmosMask)}));
    EXPECT_EQ(reportedMask(), kCmosMaskValue);
  }
}

const HobCase kHobCases[] = {
    {"header_length_4_ends_walk", {other(EFI_HOB_TYPE_CPU, 4), generic(32, 0x40), kEnd}, Tables::ListOnly, {}},
    {"header_length_7_ends_walk", {other(EFI_HOB_TYPE_CPU, 7), generic(32, 0x40), kEnd}, Tables::ListOnly, {}},
    {"header_length_8_goes_on", {other(EFI_HOB_TYPE_CPU, 8), generic(32, 0x40), kEnd}, Tables::ListOnly, 0x40},
    {"generic_hob_at_odd_offset", {other(EFI_HOB_TYPE_CPU, 13), generic(32, 0x40), kEnd}, Tables::ListOnly, 0x40},
    {"foreign_hob_at_odd_offset",
     {other(EFI_HOB_TYPE_FV, 11), foreign(37), generic(41, 0x41), kEnd},
     Tables::ListOnly,
     0x41},
    {"short_generic_hob_passed_over",
     {generic(31, 0x40), generic(32, 0x41), kEnd},
     Tables::ListOnly,
     0x41},
    {"first_of_two_generic_hobs", {generic(32, 0x40), generic(32, 0x80), kEnd}, Tables::ListOnly, 0x40},
    {"generic_name_in_a_resource_hob",
     {{EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 48, &kGenericVariableGuid, 0x40}, kEnd},
     Tables::ListOnly,
     {}},
    {"item_with_low_half_zero_settles_at_zero", {generic(32, 0xFFFFFFFF00000000ULL), kEnd}, Tables::ListOnly, 0x0},
    {"foreign_entry_before_the_list", {generic(32, 0x40), kEnd}, Tables::ForeignEntryFirst, 0x40},
    {"null_list_entry_ends_the_search", {generic(32, 0x40), kEnd}, Tables::NullListEntryFirst, {}},
    {"only_the_first_list_entry_is_walked", {foreign(32), kEnd}, Tables::SecondListIgnored, {}},
    // The handoff HOB bounds the walk: nothing at or past its end address
    // is read, so a list without an end HOB is never read past its end.
    {"no_end_hob_found_before_the_end", {other(EFI_HOB_TYPE_CPU, 16), generic(32, 0x40)}, Tables::ListOnly, 0x40},
    {"no_end_hob_nothing_found", {other(EFI_HOB_TYPE_CPU, 16), foreign(32)}, Tables::ListOnly, {}},
    {"end_address_before_the_generic_hob", {other(EFI_HOB_TYPE_CPU, 16), generic(32, 0x40), kEnd}, Tables::ListOnly,
     {}, End::AtLastHob},
    {"generic_hob_crossing_the_end_not_read", {other(EFI_HOB_TYPE_CPU, 16), generic(32, 0x40), kEnd},
     Tables::ListOnly, {}, End::InsideLastHob},
    {"list_without_a_handoff_hob_not_walked", {generic(32, 0x40), kEnd}, Tables::ListOnly, {}, End::NoHandoff},
};

INSTANTIATE_TEST_SUITE_P(Lists, HobWalkTest, ::testing::ValuesIn(kHobCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qor::test
