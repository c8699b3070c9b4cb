// The emulated firmware's boot services as a driver calls them through the
// table: the handle database, the Microsoft x64 variadic install lists,
// pool accounting and its faults, the TPL, a table limited to some
// services, and the event log's observer.
#include "BootSupport.h"
#include "Firmware/Firmware.h"
#include "Record/CallLog.h"

#include <Guid/HobList.h>
#include <Protocol/DebugMask.h>
#include <Protocol/QorCpuVrDxe.h>
#include <Protocol/SetupString.h>

#include <fmt/format.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace qor::test {
namespace {

class FirmwareServicesTest : public ::testing::Test {
 protected:
  emu::Scenario scenario_ = emu::defaultScenario();
  emu::Firmware firmware_{scenario_.firmware};
  emu::Firmware::Activation active_{firmware_};
  EFI_BOOT_SERVICES* bs_ = firmware_.systemTable()->BootServices;
  EFI_GUID a_ = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
  EFI_GUID b_ = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
  int ia_ = 0;
  int ib_ = 0;
};

TEST_F(FirmwareServicesTest, TablesCarryTheirSignatures) {
  EXPECT_EQ(firmware_.systemTable()->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(bs_->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_EQ(bs_->Hdr.HeaderSize, sizeof(EFI_BOOT_SERVICES));
  EXPECT_EQ(firmware_.systemTable()->NumberOfTableEntries, 2u);
}

TEST_F(FirmwareServicesTest, VariadicInstallMakesOneNewHandle) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs_->InstallMultipleProtocolInterfaces(&handle, &a_, &ia_, &b_, &ib_, nullptr), EFI_SUCCESS);
  ASSERT_NE(handle, nullptr);
  VOID* found = nullptr;
  EXPECT_EQ(bs_->LocateProtocol(&b_, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &ib_);
  EXPECT_EQ(bs_->HandleProtocol(handle, &a_, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &ia_);
}

TEST_F(FirmwareServicesTest, DuplicateOnTheSameHandleUndoesTheWholeCall) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs_->InstallMultipleProtocolInterfaces(&handle, &a_, &ia_, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs_->InstallMultipleProtocolInterfaces(&handle, &b_, &ib_, &a_, &ia_, nullptr), EFI_INVALID_PARAMETER);
  VOID* found = nullptr;
  EXPECT_EQ(bs_->LocateProtocol(&b_, nullptr, &found), EFI_NOT_FOUND) << "b was not left installed";
  EXPECT_EQ(found, nullptr);
  // The same GUID on another handle is allowed.
  EFI_HANDLE other = nullptr;
  EXPECT_EQ(bs_->InstallMultipleProtocolInterfaces(&other, &a_, &ib_, nullptr), EFI_SUCCESS);
  EXPECT_NE(other, handle);
}

TEST_F(FirmwareServicesTest, UninstallRemovesAnEmptiedHandle) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs_->InstallMultipleProtocolInterfaces(&handle, &a_, &ia_, &b_, &ib_, nullptr), EFI_SUCCESS);
  // A pair that is not there: nothing is removed.
  EXPECT_EQ(bs_->UninstallMultipleProtocolInterfaces(handle, &a_, &ia_, &b_, &ia_, nullptr), EFI_INVALID_PARAMETER);
  VOID* found = nullptr;
  EXPECT_EQ(bs_->HandleProtocol(handle, &a_, &found), EFI_SUCCESS);
  EXPECT_EQ(bs_->UninstallMultipleProtocolInterfaces(handle, &a_, &ia_, &b_, &ib_, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs_->HandleProtocol(handle, &a_, &found), EFI_INVALID_PARAMETER) << "the handle is gone";
}

TEST_F(FirmwareServicesTest, PoolFaultsAreRecorded) {
  VOID* block = nullptr;
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 24, &block), EFI_SUCCESS);
  EXPECT_EQ(bs_->FreePool(block), EFI_SUCCESS);
  EXPECT_EQ(bs_->FreePool(block), EFI_INVALID_PARAMETER);
  int notPool = 0;
  EXPECT_EQ(bs_->FreePool(&notPool), EFI_INVALID_PARAMETER);
  ASSERT_EQ(firmware_.faults().size(), 2u);
  EXPECT_NE(firmware_.faults()[0].find("freed twice"), std::string::npos) << firmware_.faults()[0];
  EXPECT_NE(firmware_.faults()[1].find("never allocated"), std::string::npos) << firmware_.faults()[1];
  ASSERT_EQ(firmware_.pool().size(), 1u);
  EXPECT_TRUE(firmware_.pool()[0].freed);
  EXPECT_EQ(firmware_.pool()[0].size, 24u);
}

TEST_F(FirmwareServicesTest, RaiseAndRestoreTpl) {
  EXPECT_EQ(bs_->RaiseTPL(TPL_HIGH_LEVEL), TPL_APPLICATION);
  EXPECT_EQ(firmware_.tpl(), TPL_HIGH_LEVEL);
  bs_->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(firmware_.tpl(), TPL_APPLICATION);
  EXPECT_TRUE(firmware_.faults().empty());
  // Raising to a lower level is a fault of the caller.
  bs_->RaiseTPL(TPL_CALLBACK);
  bs_->RaiseTPL(TPL_APPLICATION);
  EXPECT_EQ(firmware_.faults().size(), 1u);
}

TEST_F(FirmwareServicesTest, ServicesTheDriverNeverCallsAreReported) {
  EXPECT_EQ(bs_->Stall(10), EFI_UNSUPPORTED);
  ASSERT_EQ(firmware_.faults().size(), 1u);
  EXPECT_EQ(firmware_.faults()[0], "unexpected call of BootServices.Stall");
}

// A registration key comes only from RegisterProtocolNotify, which this
// firmware does not provide: a lookup with one is the caller's fault, and
// is answered as a lookup without one.
TEST_F(FirmwareServicesTest, LocateWithARegistrationKeyIsAFault) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs_->InstallMultipleProtocolInterfaces(&handle, &a_, &ia_, nullptr), EFI_SUCCESS);
  int key = 0;
  VOID* found = nullptr;
  EXPECT_EQ(bs_->LocateProtocol(&a_, &key, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &ia_);
  ASSERT_EQ(firmware_.faults().size(), 1u);
  EXPECT_NE(firmware_.faults()[0].find("registration key"), std::string::npos) << firmware_.faults()[0];
  EXPECT_EQ(bs_->LocateProtocol(&a_, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(firmware_.faults().size(), 1u) << "a lookup without a key is no fault";
}

// What the services record of a call is enough for its line of the call
// log: each way an install, an uninstall, a lookup, a setup string read or
// an allocation of the image ends, called through the tables on the
// default platform (its protocols on handles 2 to 4, so the image's first
// new handle is 5).
struct ServiceLogCase {
  const char* name;
  std::function<void(EFI_BOOT_SERVICES*)> calls;
  std::vector<std::string> lines;  // after "== entry"
};

EFI_GUID gMask = EFI_DEBUG_MASK_PROTOCOL_GUID;
EFI_GUID gList = QOR_CPU_VR_DXE_PROTOCOL_GUID;
int gFirst = 0;
int gSecond = 0;

// GetString of the setup string protocol the firmware serves.
EFI_STATUS getString(EFI_BOOT_SERVICES* bs, EFI_GUID ns, const CHAR16* name, UINT16* size, VOID* buffer) {
  EFI_GUID guid = SETUP_STRING_PROTOCOL_GUID;
  SETUP_STRING_PROTOCOL* setup = nullptr;
  if (bs->LocateProtocol(&guid, nullptr, reinterpret_cast<VOID**>(&setup)) != EFI_SUCCESS) {
    ADD_FAILURE() << "no setup string protocol";
    return EFI_NOT_FOUND;
  }
  return setup->GetString(setup, &ns, const_cast<CHAR16*>(name), 0, size, buffer);
}

constexpr EFI_GUID kSetupNamespace = SETUP_STRING_NAMESPACE_GUID;
constexpr CHAR16 kProfile[] = u"ProcPwrPerf";
constexpr char kSetupLocated[] = "LocateProtocol(gSetupStringProtocolGuid) -> EFI_SUCCESS";

const ServiceLogCase kServiceLogCases[] = {
    {"InstallOfTwo",
     [](EFI_BOOT_SERVICES* bs) {
       EFI_HANDLE h = nullptr;
       bs->InstallMultipleProtocolInterfaces(&h, &gMask, &gFirst, &gList, &gSecond, nullptr);
     },
     {"InstallMultipleProtocolInterfaces(handle 5, gEfiDebugMaskProtocolGuid, gQorCpuVrDxeProtocolGuid) -> "
      "EFI_SUCCESS"}},
    {"InstallsOnOneHandle",
     [](EFI_BOOT_SERVICES* bs) {
       EFI_HANDLE h = nullptr;
       bs->InstallMultipleProtocolInterfaces(&h, &gMask, &gFirst, nullptr);
       bs->InstallMultipleProtocolInterfaces(&h, &gList, &gSecond, nullptr);
       bs->InstallProtocolInterface(&h, &gMask, EFI_NATIVE_INTERFACE, &gSecond);
     },
     {"InstallMultipleProtocolInterfaces(handle 5, gEfiDebugMaskProtocolGuid) -> EFI_SUCCESS",
      "InstallMultipleProtocolInterfaces(handle 5, gQorCpuVrDxeProtocolGuid) -> EFI_SUCCESS",
      "InstallProtocolInterface(gEfiDebugMaskProtocolGuid) -> EFI_INVALID_PARAMETER (gEfiDebugMaskProtocolGuid already "
      "on the handle)"}},
    {"InstallNamingNone",
     [](EFI_BOOT_SERVICES* bs) {
       EFI_HANDLE h = nullptr;
       bs->InstallMultipleProtocolInterfaces(&h, nullptr);
     },
     {"InstallMultipleProtocolInterfaces(handle 5, ) -> EFI_SUCCESS"}},
    {"InstallRefused",
     [](EFI_BOOT_SERVICES* bs) {
       bs->InstallMultipleProtocolInterfaces(nullptr, &gMask, &gFirst, nullptr);
       EFI_HANDLE notAHandle = &gFirst;
       bs->InstallMultipleProtocolInterfaces(&notAHandle, &gMask, &gFirst, nullptr);
       EFI_HANDLE h = nullptr;
       bs->InstallMultipleProtocolInterfaces(&h, &gList, &gFirst, &gMask, &gFirst, &gList, &gSecond, nullptr);
     },
     {"InstallMultipleProtocolInterfaces(NULL, gEfiDebugMaskProtocolGuid) -> EFI_INVALID_PARAMETER",
      "InstallMultipleProtocolInterfaces(gEfiDebugMaskProtocolGuid) -> EFI_INVALID_PARAMETER (no such handle)",
      "InstallMultipleProtocolInterfaces(gQorCpuVrDxeProtocolGuid, gEfiDebugMaskProtocolGuid, "
      "gQorCpuVrDxeProtocolGuid) -> EFI_INVALID_PARAMETER (gQorCpuVrDxeProtocolGuid already on the handle)"}},
    {"Uninstalls",
     [](EFI_BOOT_SERVICES* bs) {
       EFI_HANDLE h = nullptr;
       bs->InstallMultipleProtocolInterfaces(&h, &gMask, &gFirst, &gList, &gSecond, nullptr);
       bs->UninstallMultipleProtocolInterfaces(h, &gMask, &gFirst, &gList, &gFirst, nullptr);
       bs->UninstallProtocolInterface(h, &gList, &gSecond);
       bs->UninstallMultipleProtocolInterfaces(h, &gMask, &gFirst, nullptr);
       bs->UninstallMultipleProtocolInterfaces(h, &gMask, &gFirst, nullptr);
     },
     {"InstallMultipleProtocolInterfaces(handle 5, gEfiDebugMaskProtocolGuid, gQorCpuVrDxeProtocolGuid) -> "
      "EFI_SUCCESS",
      "UninstallMultipleProtocolInterfaces(gQorCpuVrDxeProtocolGuid) -> EFI_INVALID_PARAMETER",
      "UninstallProtocolInterface(handle 5, gQorCpuVrDxeProtocolGuid) -> EFI_SUCCESS",
      "UninstallMultipleProtocolInterfaces(handle 5, gEfiDebugMaskProtocolGuid) -> EFI_SUCCESS",
      "UninstallMultipleProtocolInterfaces -> EFI_INVALID_PARAMETER (no such handle)"}},
    {"Lookups",
     [](EFI_BOOT_SERVICES* bs) {
       VOID* found = nullptr;
       bs->LocateProtocol(&gList, nullptr, &found);
       bs->LocateProtocol(nullptr, nullptr, &found);
       bs->LocateProtocol(&gList, nullptr, nullptr);
     },
     {"LocateProtocol(gQorCpuVrDxeProtocolGuid) -> EFI_NOT_FOUND", "LocateProtocol -> EFI_INVALID_PARAMETER",
      "LocateProtocol -> EFI_INVALID_PARAMETER"}},
    {"SetupString",
     [](EFI_BOOT_SERVICES* bs) {
       UINT8 buffer[32] = {};
       UINT16 size = 4;
       getString(bs, kSetupNamespace, kProfile, &size, buffer);
       size = 32;
       getString(bs, kSetupNamespace, kProfile, &size, nullptr);
       getString(bs, kSetupNamespace, nullptr, &size, buffer);
       getString(bs, gList, kProfile, &size, buffer);
       getString(bs, kSetupNamespace, kProfile, &size, buffer);
     },
     {kSetupLocated, "SetupString.GetString(ProcPwrPerf, size 4) -> EFI_BUFFER_TOO_SMALL (needs 14)", kSetupLocated,
      "SetupString.GetString -> EFI_INVALID_PARAMETER (NULL buffer)", kSetupLocated,
      "SetupString.GetString -> EFI_INVALID_PARAMETER", kSetupLocated,
      "SetupString.GetString(ProcPwrPerf, size 32) -> EFI_NOT_FOUND", kSetupLocated,
      "SetupString.GetString(ProcPwrPerf, size 32) -> EFI_SUCCESS (14 bytes)"}},
    {"Pool",
     [](EFI_BOOT_SERVICES* bs) {
       VOID* block = nullptr;
       bs->AllocatePool(EfiConventionalMemory, 8, &block);
       bs->AllocatePool(EfiBootServicesData, 8, nullptr);
       bs->AllocatePool(EfiBootServicesData, 8, &block);
       bs->FreePool(block);
       bs->FreePool(block);
     },
     {"AllocatePool(7, 8) -> EFI_INVALID_PARAMETER", "AllocatePool(4, 8) -> EFI_INVALID_PARAMETER",
      "AllocatePool(4, 8) -> EFI_SUCCESS #3", "FreePool(#3) -> EFI_SUCCESS", "FreePool -> EFI_INVALID_PARAMETER"}},
};

TEST(ServiceCallLogTest, EachWayACallEndsIsItsLine) {
  for (const auto& c : kServiceLogCases) {
    SCOPED_TRACE(c.name);
    emu::Firmware firmware{emu::defaultScenario().firmware};
    emu::Firmware::Activation active{firmware};
    firmware.setPhase(emu::Phase::Entry);
    c.calls(firmware.systemTable()->BootServices);
    std::vector<std::string> expected = {"== entry"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(emu::callLog(firmware.events().events()), expected);
  }
}

// Faults naming one GUID count the lookups of that GUID, once per lookup,
// however many faults name it; lookups of other GUIDs do not count.
TEST(FaultInjectorTest, LookupsOfOneGuidCountOncePerCall) {
  const EFI_GUID a = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
  const EFI_GUID b = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
  emu::FaultInjector faults({{.target = "BootServices.LocateProtocol", .status = EFI_NOT_FOUND, .call = 1, .guid = a},
                             {.target = "BootServices.LocateProtocol", .status = EFI_WARN_STALE_DATA, .call = 2, .guid = a},
                             {.target = "BootServices.LocateProtocol", .status = EFI_DEVICE_ERROR, .call = 4, .guid = a}});
  const std::string target = "BootServices.LocateProtocol";
  EXPECT_EQ(faults.injected(target, &b), std::nullopt);
  EXPECT_EQ(faults.injected(target, &a), std::optional<EFI_STATUS>{EFI_NOT_FOUND});
  EXPECT_EQ(faults.injected(target, &b), std::nullopt);
  EXPECT_EQ(faults.injected(target, &a), std::optional<EFI_STATUS>{EFI_WARN_STALE_DATA});
  EXPECT_EQ(faults.injected(target, &a), std::nullopt) << "the 3rd lookup of a is named by no fault";
  EXPECT_EQ(faults.injected(target, &a), std::optional<EFI_STATUS>{EFI_DEVICE_ERROR});
}

// An injected lookup error answers no interface, unless the database is
// told to write the one it would have found anyway (a firmware the caller
// must not trust on failure); a protocol not installed stays NULL.
TEST(HandleDatabaseTest, InjectedLookupErrorAndTheInterfaceItWrites) {
  const EFI_GUID a = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
  EFI_GUID b = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
  int interface = 0;
  for (const bool writes : {false, true}) {
    SCOPED_TRACE(writes ? "interface on error" : "no interface on error");
    emu::EventLog events;
    emu::HandleDatabaseConfig config;
    config.faults = {{.target = "BootServices.LocateProtocol", .status = EFI_DEVICE_ERROR, .call = 0, .guid = std::nullopt}};
    config.interfaceOnError = writes;
    emu::HandleDatabase database(config, events);
    database.installByFirmware(database.newHandle(), a, &interface);
    EFI_GUID guid = a;
    VOID* found = &b;
    EXPECT_EQ(database.locateProtocol(&guid, nullptr, &found), EFI_DEVICE_ERROR);
    EXPECT_EQ(found, writes ? static_cast<VOID*>(&interface) : nullptr);
    found = &b;
    EXPECT_EQ(database.locateProtocol(&b, nullptr, &found), EFI_DEVICE_ERROR);
    EXPECT_EQ(found, nullptr) << "nothing installed under that GUID";
  }
}

// The configuration table as a caller gives it, entry by entry: the table
// the image sees holds exactly those entries in that order, and the HOB
// list counts as in the table only when an entry of its GUID points at one.
TEST(SystemTablesTest, ConfigurationTableAsGiven) {
  const EFI_GUID hobList = HOB_LIST_GUID;
  const EFI_GUID foreign = {0x1F0C4A11, 0x2B3C, 0x4D5E, {0x8F, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}};
  int list = 0;
  struct Case {
    const char* name;
    std::vector<EFI_CONFIGURATION_TABLE> entries;
    bool hobListInTable;
  };
  const std::vector<Case> cases = {
      {"none", {}, false},
      {"foreign only", {{foreign, &list}}, false},
      {"HOB list with a NULL table, then the list", {{hobList, nullptr}, {hobList, &list}}, true},
      {"HOB list with a NULL table alone", {{hobList, nullptr}}, false},
      {"foreign, then the list", {{foreign, nullptr}, {hobList, &list}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu::SystemTablesConfig config;
    config.hobList = &list;  // ignored: the entries replace the built table
    config.entries = c.entries;
    emu::SystemTables tables(config);
    const EFI_SYSTEM_TABLE* st = tables.systemTable();
    ASSERT_EQ(st->NumberOfTableEntries, c.entries.size());
    if (c.entries.empty()) {
      EXPECT_EQ(st->ConfigurationTable, nullptr);
    }
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(std::memcmp(&st->ConfigurationTable[i].VendorGuid, &c.entries[i].VendorGuid, sizeof(EFI_GUID)), 0);
      EXPECT_EQ(st->ConfigurationTable[i].VendorTable, c.entries[i].VendorTable);
    }
    EXPECT_EQ(tables.hobListInTable(), c.hobListInTable);
    // The header is sealed over what the image sees.
    EFI_SYSTEM_TABLE copy = *st;
    copy.Hdr.CRC32 = 0;
    EXPECT_EQ(emu::SystemTables::crc32(&copy, sizeof(copy)), st->Hdr.CRC32);
  }
}

// Each install and uninstall is one event per pair, naming the boot
// service the caller used and the interface of the pair; a status fault
// added to a database already in use counts the calls made before it (the
// injected install leaves nothing installed).
TEST(HandleDatabaseTest, EventsNameTheServiceAndTheInterface) {
  EFI_GUID a = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
  EFI_GUID b = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
  int ia = 0;
  int ib = 0;
  emu::EventLog events;
  emu::HandleDatabase database(emu::HandleDatabaseConfig{}, events);
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(database.installMultiple(&handle, {{&a, &ia}, {&b, &ib}}), EFI_SUCCESS);
  ASSERT_EQ(database.uninstallProtocolInterface(handle, &a, &ia), EFI_SUCCESS);
  database.addFault({.target = "BootServices.InstallMultipleProtocolInterfaces", .status = EFI_OUT_OF_RESOURCES,
                     .call = 2, .guid = std::nullopt});
  EXPECT_EQ(database.installMultiple(&handle, {{&b, &ia}}), EFI_OUT_OF_RESOURCES) << "the 2nd install";
  ASSERT_EQ(database.installProtocolInterface(&handle, &a, EFI_NATIVE_INTERFACE, &ia), EFI_SUCCESS);
  ASSERT_EQ(database.uninstallMultiple(handle, {{&a, &ia}, {&b, &ib}}), EFI_SUCCESS);

  struct Expected {
    bool install;
    const char* service;
    const EFI_GUID* guid;
    const void* interface;
    EFI_STATUS status;
  };
  const Expected expected[] = {
      {true, "InstallMultipleProtocolInterfaces", &a, &ia, EFI_SUCCESS},
      {true, "InstallMultipleProtocolInterfaces", &b, &ib, EFI_SUCCESS},
      {false, "UninstallProtocolInterface", &a, &ia, EFI_SUCCESS},
      {true, "InstallMultipleProtocolInterfaces", &b, &ia, EFI_OUT_OF_RESOURCES},
      {true, "InstallProtocolInterface", &a, &ia, EFI_SUCCESS},
      {false, "UninstallMultipleProtocolInterfaces", &a, &ia, EFI_SUCCESS},
      {false, "UninstallMultipleProtocolInterfaces", &b, &ib, EFI_SUCCESS},
  };
  const auto& log = events.events();
  ASSERT_EQ(log.size(), std::size(expected));
  for (std::size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    const auto* e = std::get_if<emu::ProtocolEvent>(&log[i]);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->install, expected[i].install);
    EXPECT_EQ(e->service, expected[i].service);
    EXPECT_TRUE(emu::operator==(e->guid, *expected[i].guid));
    EXPECT_EQ(e->interface, reinterpret_cast<std::uintptr_t>(expected[i].interface));
    EXPECT_EQ(e->status, expected[i].status);
    EXPECT_EQ(e->injected, expected[i].status != EFI_SUCCESS);
    EXPECT_EQ(e->by, "image");
  }
}

// An observer of the event log sees every event as it is appended, in
// order and stamped with the phase, before the call that made it returns.
TEST(EventLogTest, ObserverSeesEachEventAsItIsAppended) {
  emu::EventLog events;
  std::vector<std::string> seen;
  events.setObserver([&](const emu::BootEvent& e) {
    std::visit([&](const auto& event) { seen.push_back(fmt::format("{} {}", event.kKind, events.events().size())); }, e);
    if (const auto* tpl = std::get_if<emu::TplEvent>(&e)) {
      seen.back() += tpl->phase == emu::Phase::Consumer ? " consumer" : " entry";
    }
  });
  emu::TaskPriority tpl(emu::TaskPriorityConfig{}, events);
  tpl.raise(TPL_NOTIFY);
  events.setPhase(emu::Phase::Consumer);
  tpl.restore(TPL_APPLICATION);
  events.add(emu::EntryEvent{.status = EFI_SUCCESS});
  EXPECT_EQ(seen, (std::vector<std::string>{"tpl 1 entry", "tpl 2 consumer", "entry 3"}));
  events.setObserver(nullptr);
  tpl.raise(TPL_CALLBACK);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(events.events().size(), 4u);
}

// A system table limited to some boot services: those answer as usual,
// every other member answers as one the firmware does not provide, and a
// name the firmware has no service for is refused.
TEST(SystemTablesTest, OnlyTheBootServicesNamedAreProvided) {
  emu::EventLog events;
  emu::TaskPriority tpl(emu::TaskPriorityConfig{}, events);
  emu::PoolConfig poolConfig;
  emu::Pool pool(poolConfig, events);
  emu::FirmwareContext context;
  context.events = &events;
  context.tpl = &tpl;
  context.pool = &pool;
  emu::ContextScope scope(context);
  emu::SystemTablesConfig config;
  config.bootServices = std::vector<std::string>{"RaiseTPL", "RestoreTPL"};
  emu::SystemTables tables(config);
  EFI_BOOT_SERVICES* bs = tables.bootServices();
  EXPECT_EQ(bs->RaiseTPL(TPL_NOTIFY), TPL_APPLICATION);
  bs->RestoreTPL(TPL_APPLICATION);
  VOID* block = nullptr;
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &block), EFI_UNSUPPORTED);
  EXPECT_EQ(block, nullptr);
  UINT32 crc = 0;
  UINT8 data = 1;
  EXPECT_EQ(bs->CalculateCrc32(&data, 1, &crc), EFI_UNSUPPORTED);
  EXPECT_EQ(bs->Stall(1), EFI_UNSUPPORTED);
  EXPECT_EQ(events.faults(), (std::vector<std::string>{"unexpected call of BootServices.AllocatePool",
                                                       "unexpected call of BootServices.CalculateCrc32",
                                                       "unexpected call of BootServices.Stall"}));
  EXPECT_TRUE(pool.blocks().empty());
  // The header is sealed over the table as limited.
  EFI_BOOT_SERVICES copy = *bs;
  copy.Hdr.CRC32 = 0;
  EXPECT_EQ(emu::SystemTables::crc32(&copy, sizeof(copy)), bs->Hdr.CRC32);

  for (const char* name : {"Stall", "RaiseTpl", "BootServices.RaiseTPL"}) {
    SCOPED_TRACE(name);
    emu::SystemTablesConfig refused;
    refused.bootServices = std::vector<std::string>{"RaiseTPL", name};
    EXPECT_THROW(emu::SystemTables{refused}, std::invalid_argument);
  }
}

// The tables' CRC is the CRC-32 of UEFI (IEEE 802.3, reflected, initial
// and final value all ones): the check values of that CRC.
TEST(SystemTablesCrc, IsTheCrc32OfUefi) {
  struct Case {
    std::string text;
    std::uint32_t crc;
  };
  const Case cases[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {std::string(3, '\0'), 0xFF41D912u},
      {std::string(4, '\xFF'), 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(emu::SystemTables::crc32(c.text.data(), c.text.size()), c.crc) << "'" << c.text << "'";
  }
}

}  // namespace
}  // namespace qor::test
