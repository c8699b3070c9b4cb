// What the libraries compiled into this test link against besides the kit
// libraries: the GUIDs the image glue defines, and a debug library whose
// assertion fails the test that raised it (PciLib asserts on a register
// that mechanism 1 cannot reach).
#include <gtest/gtest.h>

#include <Uefi.h>
#include <Guid/GenericVariable.h>
#include <Guid/HobList.h>
#include <Library/DebugLib.h>
#include <Protocol/DebugMask.h>

constinit EFI_GUID gEfiDebugMaskProtocolGuid = EFI_DEBUG_MASK_PROTOCOL_GUID;
constinit EFI_GUID gEfiHobListGuid = HOB_LIST_GUID;
constinit EFI_GUID gEfiGenericVariableGuid = EFI_GENERIC_VARIABLE_GUID;

VOID EFIAPI DebugAssert(IN CONST CHAR8 *FileName, IN UINTN LineNumber, IN CONST CHAR8 *Description) {
  ADD_FAILURE() << "ASSERT " << FileName << "(" << LineNumber << "): " << Description;
}

BOOLEAN EFIAPI DebugAssertEnabled(VOID) { return TRUE; }
