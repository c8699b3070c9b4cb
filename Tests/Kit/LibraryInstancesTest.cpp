// Tests of the kit's library instances that sit on other library classes:
// the serial-port DebugLib, PciCf8Lib and PciLib, MemoryAllocationLib, the
// table libraries' constructors and the driver entry glue.
//
// The instances are linked as the images link them (their static libraries,
// built with the firmware flags), and the classes below them
// (SerialPortLib, DebugPrintErrorLevelLib, BaseLib's processor primitives,
// IoLib and the image's constructor lists) are fakes that record what they
// are asked, as a platform description would link other instances under
// the same code. PrintLib, BaseLib's strings and BaseMemoryLib are the real
// ones. The system table and its pool services are the emulator's own
// firmware services (SystemTables, Pool), providing AllocatePool and
// FreePool alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "Firmware/Context.h"
#include "Firmware/EventLog.h"
#include "Firmware/Pool.h"
#include "Firmware/SystemTables.h"

#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DebugPrintErrorLevelLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PciCf8Lib.h>
#include <Library/PciLib.h>
#include <Library/SerialPortLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiDriverEntryPoint.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>


namespace qor::kit_test {

// What the fakes were asked, in order.
enum class Op { SaveAndDisable, SetInterrupts, In8, In32, Out32, Breakpoint, DeadLoop, Constructors, Entry, Destructors };

// One recorded call. Fields that a kind of call has no use for stay 0, so the defaulted equality
// can compare whole events against short initializers such as Event{Op::Breakpoint}.
struct Event {
  Op Kind;
  UINTN Port = 0;
  UINT32 Value = 0;
  bool operator==(const Event &) const = default;
};

// Lets gtest print events readably when a comparison fails. The name table is indexed by the
// numeric value of Op, so a new enumerator needs its name at the same position.
std::ostream &operator<<(std::ostream &Stream, const Event &E) {
  static const char *const kNames[] = {"SaveAndDisable", "SetInterrupts", "In8",         "In32",  "Out32",
                                       "Breakpoint",     "DeadLoop",      "Constructors", "Entry", "Destructors"};
  return Stream << kNames[static_cast<int>(E.Kind)] << "(port 0x" << std::hex << E.Port << ", value 0x" << E.Value
                << std::dec << ")";
}

// State of the fakes; every test starts from a fresh one.
struct FakePlatform {
  // Serial output is kept apart in Serial and leaves no event, so this list does not show where
  // text fell between the recorded calls.
  std::vector<Event> Events;
  std::string Serial;
  UINT32 LevelMask = 0xFFFFFFFF;
  RETURN_STATUS SerialInitializeStatus = RETURN_SUCCESS;
  bool InterruptFlag = true;
  UINT32 AddressRegister = 0x12345678;  // left in 0xCF8 by earlier code
  EFI_STATUS EntryStatus = EFI_SUCCESS;
};

// Global because the fakes are free functions with fixed library signatures and have no other way
// to reach their state.
FakePlatform gFake;

// The byte the fake configuration space answers at data port 0xCFC + Offset
// for the address register Cf8.
UINT8 ConfigurationByte(UINT32 Cf8, UINTN Offset) {
  // Mixes the address bytes with the lane so that a wrong address or a wrong data port is likely
  // to change the answer. For 0x8000F910 at offset 0 it is 0xF9 ^ 0x00 ^ 0x10 ^ 0x11 = 0xF8; at
  // offset 1 the last term is 0x22 and the result 0xCB.
  return static_cast<UINT8>((Cf8 >> 8) ^ (Cf8 >> 16) ^ Cf8 ^ (0x11 * (Offset + 1)));
}

}  // namespace qor::kit_test

using qor::kit_test::Event;
using qor::kit_test::gFake;
using qor::kit_test::Op;

//
// Fakes of the library classes below the instances under test.
//
RETURN_STATUS EFIAPI SerialPortInitialize(VOID) { return gFake.SerialInitializeStatus; }

UINTN EFIAPI SerialPortWrite(IN UINT8 *Buffer, IN UINTN NumberOfBytes) {
  // The length is passed on explicitly, so the captured text does not depend on a terminator in
  // Buffer.
  gFake.Serial.append(reinterpret_cast<const char *>(Buffer), NumberOfBytes);
  return NumberOfBytes;
}

UINT32 EFIAPI GetDebugPrintErrorLevel(VOID) { return gFake.LevelMask; }

// Returns after recording, so code behind a failed assertion goes on running. The tests rely on
// this when they check return values or a second report after an assertion.
VOID EFIAPI CpuBreakpoint(VOID) { gFake.Events.push_back({Op::Breakpoint}); }
VOID EFIAPI CpuDeadLoop(VOID) { gFake.Events.push_back({Op::DeadLoop}); }

BOOLEAN EFIAPI SaveAndDisableInterrupts(VOID) {
  // Taken before the flag is cleared: the caller needs the earlier state to restore it, and the
  // event carries it as its value.
  const BOOLEAN Previous = gFake.InterruptFlag ? TRUE : FALSE;
  gFake.InterruptFlag = false;
  gFake.Events.push_back({Op::SaveAndDisable, 0, Previous});
  return Previous;
}

BOOLEAN EFIAPI SetInterruptState(IN BOOLEAN InterruptState) {
  gFake.InterruptFlag = InterruptState != FALSE;
  gFake.Events.push_back({Op::SetInterrupts, 0, InterruptState});
  return InterruptState;
}

UINT8 EFIAPI IoRead8(IN UINTN Port) {
  // Answers for the address register as it is at this moment, so a read made before 0xCF8 is
  // programmed yields the byte of the old address. The subtraction turns ports 0xCFC to 0xCFF into
  // lanes 0 to 3.
  const UINT8 Value = qor::kit_test::ConfigurationByte(gFake.AddressRegister, Port - 0xCFC);
  gFake.Events.push_back({Op::In8, Port, Value});
  return Value;
}

UINT32 EFIAPI IoRead32(IN UINTN Port) {
  // Only the address port has state here; a 32-bit read of another port gives all ones.
  const UINT32 Value = (Port == 0xCF8) ? gFake.AddressRegister : 0xFFFFFFFF;
  gFake.Events.push_back({Op::In32, Port, Value});
  return Value;
}

UINT32 EFIAPI IoWrite32(IN UINTN Port, IN UINT32 Value) {
  // A write to another port changes nothing but is still recorded below, so a stray one breaks the
  // expected event sequence.
  if (Port == 0xCF8) {
    gFake.AddressRegister = Value;
  }
  gFake.Events.push_back({Op::Out32, Port, Value});
  return Value;
}

VOID EFIAPI ProcessLibraryConstructorList(IN EFI_HANDLE, IN EFI_SYSTEM_TABLE *) {
  gFake.Events.push_back({Op::Constructors});
}

EFI_STATUS EFIAPI ProcessModuleEntryPointList(IN EFI_HANDLE, IN EFI_SYSTEM_TABLE *) {
  gFake.Events.push_back({Op::Entry});
  // The test chooses this status through EntryStatus to steer the entry glue down its success or
  // failure path.
  return gFake.EntryStatus;
}

VOID EFIAPI ProcessLibraryDestructorList(IN EFI_HANDLE, IN EFI_SYSTEM_TABLE *) {
  gFake.Events.push_back({Op::Destructors});
}

namespace qor::kit_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// The system table of the emulated firmware, its boot services limited to
// pool; the pool is not cleared by the firmware (its fill shows).
emu::SystemTablesConfig PoolOnlyTables() {
  emu::SystemTablesConfig Config;
  // A library that reaches for another boot service is meant to show up as an UnexpectedCallEvent,
  // which TearDown turns into a test failure.
  Config.bootServices = std::vector<std::string>{"AllocatePool", "FreePool"};
  return Config;
}

class LibraryInstancesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come first in each test, since gFake is global and would otherwise carry events,
    // serial text and masks over from the test before.
    gFake = FakePlatform{};
    mContext.events = &mEvents;
    mContext.pool = &mPool;
    // Opened after the context has its log and pool, so the firmware services find both once the
    // scope is in force.
    mScope.emplace(mContext);
    mSystemTable = mTables.systemTable();
    mBootServices = mTables.bootServices();
    mRuntimeServices = mSystemTable->RuntimeServices;
    gImageHandle = nullptr;
    gST = nullptr;
    // The pool tests do not run the table constructors, so boot services are made available here.
    // The other three globals start null, which lets the constructor test see them being set.
    gBS = mBootServices;
    gRT = nullptr;
  }

  void TearDown() override {
    // Applies to every test of the fixture, so none has to look for unexpected calls itself.
    for (const auto &E : mEvents.events()) {
      if (const auto *Unexpected = std::get_if<emu::UnexpectedCallEvent>(&E)) {
        ADD_FAILURE() << "unexpected call of " << Unexpected->member;
      }
    }
    // Ends the scope while the context, the log and the pool it refers to still exist.
    mScope.reset();
    gBS = nullptr;
  }

  // The pool calls the firmware served, in order.
  std::vector<emu::PoolEvent> PoolCalls() const {
    // The log holds events of several types; this keeps the pool ones, allocations and frees
    // alike, including calls that failed.
    std::vector<emu::PoolEvent> Calls;
    for (const auto &E : mEvents.events()) {
      if (const auto *Call = std::get_if<emu::PoolEvent>(&E)) {
        Calls.push_back(*Call);
      }
    }
    return Calls;
  }

  // Declared before mPool because the pool's initializer takes the log and members are initialized
  // in declaration order. For the same reason mScope follows mContext, so it is destroyed first.
  emu::EventLog mEvents;
  emu::Pool mPool{emu::PoolConfig{}, mEvents};
  emu::SystemTables mTables{PoolOnlyTables()};
  emu::FirmwareContext mContext;
  std::optional<emu::ContextScope> mScope;
  EFI_SYSTEM_TABLE *mSystemTable = nullptr;
  EFI_BOOT_SERVICES *mBootServices = nullptr;
  EFI_RUNTIME_SERVICES *mRuntimeServices = nullptr;
  // Its address stands in for an image handle; the value is not used.
  int mImage = 0;
};

// An assertion report as DebugAssert writes it, for a source file of the kit.
std::string AssertPattern(const std::string &File, const std::string &Expression) {
  // Both arguments become part of a regular expression, so callers must escape dots and
  // parentheses in them. The leading .* admits whatever directory the build puts before the file
  // name, and the line number may be any digits so that edits to the source do not break the
  // tests.
  return "ASSERT .*" + File + "\\([0-9]+\\): " + Expression + "\n";
}

//
// PciCf8Lib and PciLib.
//

struct PciCase {
  // The location handed to the address macros; AddressValue and DataPort are what it must turn
  // into on the ports.
  UINTN Bus, Device, Function, Register;
  UINT32 AddressValue;  // written to 0xCF8
  UINTN DataPort;       // read for the byte
  bool InterruptsBefore;
};

// The address is the enable bit 31, bus << 16, device << 11, function << 8 and the register with
// its low two bits cleared; those two bits pick the data port. For 0x12, 3, 5, 0x47 that is
// 0x80000000 + 0x120000 + 0x1800 + 0x500 + 0x44 = 0x80121D44, and the remainder 3 gives port
// 0xCFF.
const PciCase kPciCases[] = {
    {0x00, 0x1F, 1, 0x10, 0x8000F910, 0xCFC, true},
    {0x00, 0x00, 0, 0xFC, 0x800000FC, 0xCFC, true},
    {0x00, 0x1F, 0, 0x41, 0x8000F840, 0xCFD, false},
    {0x12, 0x03, 5, 0x47, 0x80121D44, 0xCFF, true},
    {0xFF, 0x1F, 7, 0xFF, 0x80FFFFFC, 0xCFF, false},
    {0x01, 0x00, 0, 0x02, 0x80010000, 0xCFE, true},
};

// The whole access: interrupts masked, 0xCF8 saved, addressed, the byte
// read at its lane, 0xCF8 restored, interrupts as they were.
std::vector<Event> ExpectedPciAccess(const PciCase &Case, UINT32 SavedAddress) {
  // Compared as a whole vector, so a missing, extra or reordered access fails. Masking must come
  // first and unmasking last, because an interrupt handler using 0xCF8 in between would redirect
  // the data read.
  return {
      {Op::SaveAndDisable, 0, Case.InterruptsBefore},
      {Op::In32, 0xCF8, SavedAddress},
      {Op::Out32, 0xCF8, Case.AddressValue},
      {Op::In8, Case.DataPort, ConfigurationByte(Case.AddressValue, Case.DataPort - 0xCFC)},
      {Op::Out32, 0xCF8, SavedAddress},
      {Op::SetInterrupts, 0, Case.InterruptsBefore},
  };
}

TEST_F(LibraryInstancesTest, PciCf8Read8AddressesTheRegisterAndRestoresWhatItChanged) {
  for (const PciCase &Case : kPciCases) {
    SCOPED_TRACE(::testing::Message() << std::hex << Case.Bus << ":" << Case.Device << "." << Case.Function << " reg 0x"
                                      << Case.Register);
    gFake.Events.clear();
    gFake.InterruptFlag = Case.InterruptsBefore;
    // Differs from the address of every case, so leaving out the restore cannot go unnoticed.
    gFake.AddressRegister = 0x8000ABC0;

    const UINT8 Value = PciCf8Read8(PCI_CF8_LIB_ADDRESS(Case.Bus, Case.Device, Case.Function, Case.Register));

    EXPECT_EQ(Value, ConfigurationByte(Case.AddressValue, Case.DataPort - 0xCFC));
    EXPECT_EQ(gFake.Events, ExpectedPciAccess(Case, 0x8000ABC0));
    EXPECT_EQ(gFake.AddressRegister, 0x8000ABC0U);
    EXPECT_EQ(gFake.InterruptFlag, Case.InterruptsBefore);
  }
}

TEST_F(LibraryInstancesTest, PciRead8GoesThroughMechanismOneForTheFirst256Registers) {
  for (const PciCase &Case : kPciCases) {
    gFake.Events.clear();
    gFake.InterruptFlag = Case.InterruptsBefore;
    // A different saved value from the test above, so the restore must write back what was read
    // and not a constant.
    gFake.AddressRegister = 0;

    const UINT8 Value = PciRead8(PCI_LIB_ADDRESS(Case.Bus, Case.Device, Case.Function, Case.Register));

    EXPECT_EQ(Value, ConfigurationByte(Case.AddressValue, Case.DataPort - 0xCFC));
    EXPECT_EQ(gFake.Events, ExpectedPciAccess(Case, 0));
  }
  // The cases include register 0xFF, so this also shows that the last permitted register does not
  // raise the range assertion.
  EXPECT_THAT(gFake.Serial, IsEmpty());
}

TEST_F(LibraryInstancesTest, PciRead8AssertsOnAnExtendedRegisterAndTouchesNoPort) {
  // 0x100 is the first register beyond the range of mechanism one, one past the 0xFF accepted
  // above.
  const UINT8 Value = PciRead8(PCI_LIB_ADDRESS(0, 0x1F, 0, 0x100));

  EXPECT_EQ(Value, 0xFF);
  EXPECT_THAT(gFake.Serial, MatchesRegex(AssertPattern("PciLib\\.cpp", "Register <= 0xFF")));
  // The breakpoint being the sole event shows that no port was accessed and that interrupts were
  // not masked either.
  EXPECT_THAT(gFake.Events, ElementsAre(Event{Op::Breakpoint}));
}

//
// DebugLib, serial-port instance.
//

TEST_F(LibraryInstancesTest, DebugPrintWritesOnlyLevelsInTheRunTimeMask) {
  gFake.LevelMask = DEBUG_INFO | DEBUG_WARN;

  DebugPrint(DEBUG_INFO, "info %a %d\n", "shown", -1);
  DebugPrint(DEBUG_ERROR, "error hidden\n");
  DebugPrint(DEBUG_VERBOSE, "verbose hidden\n");
  // One shared bit with the mask is enough: DEBUG_WARN is enabled, so the message appears although
  // DEBUG_ERROR is not. Level 0 below shares no bit with any mask and stays hidden.
  DebugPrint(DEBUG_WARN | DEBUG_ERROR, "warn %r\n", EFI_NOT_FOUND);
  DebugPrint(0, "level zero hidden\n");

  EXPECT_EQ(gFake.Serial, "info shown -1\nwarn Not Found\n");
}

TEST_F(LibraryInstancesTest, DebugPrintCutsAMessageAt255Characters) {
  const std::string Long(300, 'q');

  DebugPrint(DEBUG_ERROR, "%a", Long.c_str());

  // One place of the message buffer goes to the terminator, which is not sent to the serial port.
  EXPECT_EQ(gFake.Serial, Long.substr(0, MAX_DEBUG_MESSAGE_LENGTH - 1));
}

TEST_F(LibraryInstancesTest, DebugAssertReportsFileLineAndExpressionThenBreaks) {
  gFake.LevelMask = 0;  // the report does not depend on the level mask

  DebugAssert("Feature/QorCpuVrDxe/QorCpuVrDxe.cpp", 321, "Summary != NULL");

  EXPECT_EQ(gFake.Serial, "ASSERT Feature/QorCpuVrDxe/QorCpuVrDxe.cpp(321): Summary != NULL\n");
  EXPECT_THAT(gFake.Events, ElementsAre(Event{Op::Breakpoint}));
}

TEST_F(LibraryInstancesTest, DebugAssertPrintsTheLineAsA32BitNumber) {
  // The line is wider than 32 bits: 0x100000007 keeps its low half, 7.
  DebugAssert("f.c", 0x100000007ULL, "x");
  EXPECT_EQ(gFake.Serial, "ASSERT f.c(7): x\n");
}

TEST_F(LibraryInstancesTest, AssertEfiErrorPrintsTheStatusThenAsserts) {
  struct {
    UINT32 LevelMask;
    // Whether the line with the status text is expected. It is an ordinary DEBUG_ERROR message and
    // follows the mask, while the assertion report after it appears in every row.
    bool StatusLine;
  } const Cases[] = {{0xFFFFFFFF, true}, {DEBUG_ERROR, true}, {DEBUG_INFO, false}, {0, false}};

  for (const auto &Case : Cases) {
    SCOPED_TRACE(::testing::Message() << "level mask 0x" << std::hex << Case.LevelMask);
    gFake.Serial.clear();
    gFake.Events.clear();
    gFake.LevelMask = Case.LevelMask;
    // The name matters: the expected report quotes the expression as !EFI_ERROR (Status), spelled
    // with this variable.
    EFI_STATUS Status = EFI_NOT_FOUND;

    ASSERT_EFI_ERROR(Status);

    const std::string StatusLine = Case.StatusLine ? "\nASSERT_EFI_ERROR \\(Status = Not Found\\)\n" : "";
    // The macro expands in this file, so the report names the test source and not a library file.
    EXPECT_THAT(gFake.Serial, MatchesRegex(StatusLine + AssertPattern("LibraryInstancesTest\\.cpp", "!EFI_ERROR \\(Status\\)")));
    EXPECT_THAT(gFake.Events, ElementsAre(Event{Op::Breakpoint}));
  }
}

TEST_F(LibraryInstancesTest, AssertEfiErrorIgnoresSuccessAndWarnings) {
  // Warnings are nonzero but have the high bit clear, and EFI_ERROR looks at that bit alone.
  for (EFI_STATUS Status : {EFI_SUCCESS, EFI_WARN_STALE_DATA, EFI_WARN_UNKNOWN_GLYPH}) {
    ASSERT_EFI_ERROR(Status);
  }
  EXPECT_THAT(gFake.Serial, IsEmpty());
  EXPECT_THAT(gFake.Events, IsEmpty());
}

TEST_F(LibraryInstancesTest, PropertyMaskAndFixedLevelOfTheBuild) {
  EXPECT_TRUE(DebugAssertEnabled());
  EXPECT_TRUE(DebugPrintEnabled());
  EXPECT_TRUE(DebugCodeEnabled());
  for (UINTN Level : {UINTN{DEBUG_INIT}, UINTN{DEBUG_INFO}, UINTN{DEBUG_VERBOSE}, UINTN{DEBUG_ERROR}, UINTN{0xFFFFFFFF}}) {
    EXPECT_TRUE(DebugPrintLevelEnabled(Level)) << Level;
  }
  // No bit of level 0 can match the build's fixed level mask, whatever that mask is.
  EXPECT_FALSE(DebugPrintLevelEnabled(0));
}

TEST_F(LibraryInstancesTest, SerialConstructorPassesOnTheSerialPortStatus) {
  // The warning is included to show that the status comes back unchanged and is not reduced to
  // success or failure.
  for (RETURN_STATUS Status : {RETURN_SUCCESS, RETURN_DEVICE_ERROR, RETURN_WARN_STALE_DATA}) {
    gFake.SerialInitializeStatus = Status;
    EXPECT_EQ(BaseDebugLibSerialPortConstructor(), Status);
  }
}

//
// MemoryAllocationLib.
//

TEST_F(LibraryInstancesTest, AllocatePoolTakesBootServicesData) {
  VOID *Buffer = AllocatePool(24);

  ASSERT_NE(Buffer, nullptr);
  ASSERT_EQ(mPool.blocks().size(), 1U);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(Buffer), mPool.blocks().back().address);
  EXPECT_EQ(mPool.blocks().back().type, EfiBootServicesData);
  EXPECT_EQ(mPool.blocks().back().size, 24U);
  // Asks for the live size by address, so the block must still be allocated and have exactly the
  // requested size, with no rounding.
  EXPECT_EQ(mPool.liveSize(Buffer), std::optional<std::size_t>{24});
}

TEST_F(LibraryInstancesTest, AllocateZeroPoolClearsTheWholeBuffer) {
  auto *Buffer = static_cast<UINT8 *>(AllocateZeroPool(40));

  ASSERT_NE(Buffer, nullptr);
  ASSERT_EQ(mPool.blocks().size(), 1U);
  EXPECT_EQ(mPool.blocks().back().type, EfiBootServicesData);
  EXPECT_EQ(mPool.liveSize(Buffer), std::optional<std::size_t>{40});
  EXPECT_EQ(std::vector<UINT8>(Buffer, Buffer + 40), std::vector<UINT8>(40, 0));
}

TEST_F(LibraryInstancesTest, AllocationFailureGivesNull) {
  for (EFI_STATUS Status : {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}) {
    // The next two allocations answer Status.
    for (std::uint64_t Call = mPool.allocations() + 1; Call <= mPool.allocations() + 2; ++Call) {
      // Faults are keyed by the running number of the allocation, counted from 1. The first round
      // arms calls 1 and 2; by the second round two calls have been made, so it arms 3 and 4.
      mPool.addFault({.target = "BootServices.AllocatePool", .status = Status, .call = Call, .guid = std::nullopt});
    }
    EXPECT_EQ(AllocatePool(8), nullptr);
    EXPECT_EQ(AllocateZeroPool(8), nullptr);
  }
  EXPECT_THAT(mPool.blocks(), IsEmpty());
  const auto Calls = PoolCalls();
  ASSERT_EQ(Calls.size(), 4U);
  // Entries 1 and 3 are the AllocateZeroPool calls of the two rounds, which shows that each round
  // met its own status.
  EXPECT_EQ(Calls[1].status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Calls[3].status, EFI_INVALID_PARAMETER);
  // Running out of pool is reported through the null result alone, without an assertion.
  EXPECT_THAT(gFake.Serial, IsEmpty());
}

TEST_F(LibraryInstancesTest, FreePoolReturnsTheBufferToTheFirmware) {
  VOID *Buffer = AllocatePool(16);

  FreePool(Buffer);

  ASSERT_EQ(mPool.blocks().size(), 1U);
  // The pool keeps the record of a freed block, so the block is still listed here but no longer
  // counts as live.
  EXPECT_TRUE(mPool.blocks()[0].freed);
  EXPECT_EQ(mPool.liveCount(), 0U);
  EXPECT_THAT(mEvents.faults(), IsEmpty());
  EXPECT_THAT(gFake.Serial, IsEmpty());
  EXPECT_THAT(gFake.Events, IsEmpty());
}

// A buffer the pool never handed out: the firmware refuses it.
TEST_F(LibraryInstancesTest, FreePoolFailureRaisesTheEfiErrorAssertion) {
  // A stack variable has a valid address that the pool does not know, which makes the firmware
  // refuse the free.
  int NotFromPool = 0;

  FreePool(&NotFromPool);

  const auto Calls = PoolCalls();
  ASSERT_EQ(Calls.size(), 1U);
  EXPECT_FALSE(Calls[0].allocate);
  EXPECT_EQ(Calls[0].status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Calls[0].reason, "never allocated");
  // The level mask is at its default of all ones, so the status line precedes the assertion
  // report.
  EXPECT_THAT(gFake.Serial, MatchesRegex("\nASSERT_EFI_ERROR \\(Status = Invalid Parameter\\)\n" +
                                         AssertPattern("MemoryAllocationLib\\.cpp", "!EFI_ERROR \\(Status\\)")));
  EXPECT_THAT(gFake.Events, ElementsAre(Event{Op::Breakpoint}));
}

//
// Table libraries and UefiLib.
//

TEST_F(LibraryInstancesTest, TableConstructorsSetTheGlobals) {
  EXPECT_EQ(UefiBootServicesTableLibConstructor(&mImage, mSystemTable), EFI_SUCCESS);
  EXPECT_EQ(UefiRuntimeServicesTableLibConstructor(&mImage, mSystemTable), EFI_SUCCESS);
  EXPECT_EQ(UefiLibConstructor(&mImage, mSystemTable), EFI_SUCCESS);

  EXPECT_EQ(gImageHandle, &mImage);
  EXPECT_EQ(gST, mSystemTable);
  EXPECT_EQ(gBS, mBootServices);
  // gRT starts out null, so without this check a table lacking runtime services would let the next
  // comparison pass even if the constructor did nothing.
  ASSERT_NE(mRuntimeServices, nullptr);
  EXPECT_EQ(gRT, mRuntimeServices);
  EXPECT_THAT(gFake.Serial, IsEmpty());
}

TEST_F(LibraryInstancesTest, BootServicesConstructorAssertsOnEachNull) {
  // The constructor returns success despite the assertion, so a null argument shows only in the
  // serial report.
  EXPECT_EQ(UefiBootServicesTableLibConstructor(nullptr, mSystemTable), EFI_SUCCESS);
  EXPECT_THAT(gFake.Serial, MatchesRegex(AssertPattern("UefiBootServicesTableLib\\.cpp", "gImageHandle != NULL")));

  gFake.Serial.clear();
  // The table belongs to the fixture, which gtest builds anew for each test, so the change does
  // not reach other tests.
  mSystemTable->BootServices = nullptr;
  EXPECT_EQ(UefiBootServicesTableLibConstructor(&mImage, mSystemTable), EFI_SUCCESS);
  EXPECT_THAT(gFake.Serial, MatchesRegex(AssertPattern("UefiBootServicesTableLib\\.cpp", "gBS != NULL")));

  gFake.Serial.clear();
  // Without a system table there are no boot services to take either, so two reports are expected,
  // gST before gBS. The second can appear because the fake breakpoint returns.
  EXPECT_EQ(UefiBootServicesTableLibConstructor(&mImage, nullptr), EFI_SUCCESS);
  EXPECT_THAT(gFake.Serial, MatchesRegex(AssertPattern("UefiBootServicesTableLib\\.cpp", "gST != NULL") +
                                         AssertPattern("UefiBootServicesTableLib\\.cpp", "gBS != NULL")));
  EXPECT_EQ(gST, nullptr);
  EXPECT_EQ(gBS, nullptr);
}

TEST_F(LibraryInstancesTest, RuntimeServicesConstructorAssertsOnNull) {
  // Clears the one pointer under test and keeps the table itself, so exactly one report is
  // expected.
  mSystemTable->RuntimeServices = nullptr;
  EXPECT_EQ(UefiRuntimeServicesTableLibConstructor(&mImage, mSystemTable), EFI_SUCCESS);
  EXPECT_THAT(gFake.Serial, MatchesRegex(AssertPattern("UefiRuntimeServicesTableLib\\.cpp", "gRT != NULL")));
  EXPECT_EQ(gRT, nullptr);
}

//
// Driver entry glue.
//

TEST_F(LibraryInstancesTest, EntryGlueRunsDestructorsOnlyWhenTheEntryFails) {
  struct {
    EFI_STATUS Status;
    // True just for the error rows: a driver whose entry returns a warning counts as started, and
    // its libraries must stay set up.
    bool Destructors;
  } const Cases[] = {
      {EFI_SUCCESS, false},          {EFI_WARN_STALE_DATA, false}, {EFI_WARN_UNKNOWN_GLYPH, false},
      {EFI_OUT_OF_RESOURCES, true},  {EFI_INVALID_PARAMETER, true}, {EFI_ABORTED, true},
  };

  for (const auto &Case : Cases) {
    SCOPED_TRACE(::testing::Message() << "entry status 0x" << std::hex << Case.Status);
    gFake.Events.clear();
    gFake.EntryStatus = Case.Status;

    // The caller gets the entry's own status in each case, also when destructors have run after
    // it.
    EXPECT_EQ(_ModuleEntryPoint(&mImage, mSystemTable), Case.Status);

    if (Case.Destructors) {
      EXPECT_THAT(gFake.Events, ElementsAre(Event{Op::Constructors}, Event{Op::Entry}, Event{Op::Destructors}));
    } else {
      // ElementsAre demands the exact list, so a destructor call after a successful entry would
      // fail here.
      EXPECT_THAT(gFake.Events, ElementsAre(Event{Op::Constructors}, Event{Op::Entry}));
    }
  }
}

}  // namespace
}  // namespace qor::kit_test
