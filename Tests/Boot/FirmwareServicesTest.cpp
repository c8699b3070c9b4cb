// The emulated firmware's boot services as a driver calls them through the
// table: the handle database, the Microsoft x64 variadic install lists,
// pool accounting and its faults, and the TPL.
#include "BootSupport.h"
#include "Firmware/Firmware.h"

#include <Protocol/QorCpuVrDxe.h>

namespace qor::test {
namespace {

// GoogleTest builds a new fixture for each test, so handles, pool records and faults from one test
// never reach the next, and the fault counts below start from zero.
class FirmwareServicesTest : public ::testing::Test {
 protected:
  // Declaration order matters: firmware_ is built from scenario_, active_ from firmware_, and bs_
  // is read out of the firmware's table. Destruction runs in reverse, so the activation ends while
  // the firmware still exists.
  emu::Scenario scenario_ = emu::defaultScenario();
  emu::Firmware firmware_{scenario_};
  emu::Firmware::Activation active_{firmware_};
  EFI_BOOT_SERVICES* bs_ = firmware_.systemTable()->BootServices;
  EFI_GUID a_ = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Differs from a_ in the last byte only, so a lookup that compared less than the whole GUID
  // would mix up the two.
  EFI_GUID b_ = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
  // Only the addresses of ia_ and ib_ matter: they serve as distinct interface pointers.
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
  // b_ stands before the duplicate a_, so there is an install to undo when a_ is refused. With the
  // pairs swapped, the lookup below could pass without any rollback.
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
  // In the refused call a_ was a matching pair and came first, while b_ was named with ia_ instead
  // of ib_. Finding a_ here shows that one bad pair keeps the good ones installed too.
  EXPECT_EQ(bs_->HandleProtocol(handle, &a_, &found), EFI_SUCCESS);
  EXPECT_EQ(bs_->UninstallMultipleProtocolInterfaces(handle, &a_, &ia_, &b_, &ib_, nullptr), EFI_SUCCESS);
  // A live handle that merely lacks the protocol would give EFI_UNSUPPORTED, so this status tells
  // the two cases apart.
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
  // The freed block keeps its record, and neither refused free adds one.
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
  // The level is TPL_CALLBACK (8) by now, so asking for TPL_APPLICATION (4) would lower it. The
  // raise from 4 to 8 before it is legal, hence exactly one fault.
  bs_->RaiseTPL(TPL_APPLICATION);
  EXPECT_EQ(firmware_.faults().size(), 1u);
}

TEST_F(FirmwareServicesTest, ServicesTheDriverNeverCallsAreReported) {
  EXPECT_EQ(bs_->Stall(10), EFI_UNSUPPORTED);
  ASSERT_EQ(firmware_.faults().size(), 1u);
  EXPECT_EQ(firmware_.faults()[0], "unexpected call of BootServices.Stall");
}

}  // namespace
}  // namespace qor::test
