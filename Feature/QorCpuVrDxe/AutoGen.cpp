/** @file
  Image glue of QorCpuVrDxe, as the build generates it for a module: the
  GUIDs the module and its libraries use, the library constructor and
  destructor lists in link order, and the module entry list.
**/
#include <Uefi.h>
#include <Guid/GenericVariable.h>
#include <Guid/HobList.h>
#include <Protocol/CpuInfo.h>
#include <Protocol/DebugMask.h>
#include <Protocol/PlatformInfo.h>
#include <Protocol/QorCpuVrDxe.h>
#include <Protocol/SetupString.h>
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiDriverEntryPoint.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "QorCpuVrDxe.h"
#include "DebugPrintLevelLib.h"

//
// GUIDs.
//
constinit EFI_GUID  gQorCpuVrDxeProtocolGuid  = QOR_CPU_VR_DXE_PROTOCOL_GUID;
// constinit makes the compiler reject an initializer that would need code at run time, so these
// GUIDs hold their values before a library constructor runs.
constinit EFI_GUID  gPlatformInfoProtocolGuid = PLATFORM_INFO_PROTOCOL_GUID;
constinit EFI_GUID  gCpuInfoProtocolGuid      = CPU_INFO_PROTOCOL_GUID;
constinit EFI_GUID  gSetupStringProtocolGuid  = SETUP_STRING_PROTOCOL_GUID;
constinit EFI_GUID  gSetupStringNamespaceGuid = SETUP_STRING_NAMESPACE_GUID;
constinit EFI_GUID  gEfiDebugMaskProtocolGuid = EFI_DEBUG_MASK_PROTOCOL_GUID;
constinit EFI_GUID  gEfiHobListGuid           = HOB_LIST_GUID;
constinit EFI_GUID  gEfiGenericVariableGuid   = EFI_GENERIC_VARIABLE_GUID;

// Nothing is returned, so a failing constructor shows up through its assert alone; where asserts
// are compiled out, the constructors after it still run.
VOID
EFIAPI
ProcessLibraryConstructorList (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS  Status;

  // gBS is set two calls further on, so code reached from here has to work from the SystemTable it
  // is given.
  Status = DebugPrintLevelLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);

  Status = BaseDebugLibSerialPortConstructor ();
  ASSERT_EFI_ERROR (Status);

  // Sets gBS from SystemTable. The driver locates and installs its protocols through gBS, so this
  // has to come before the entry point.
  Status = UefiBootServicesTableLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);

  Status = UefiRuntimeServicesTableLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);

  Status = UefiLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
}

// Of the five libraries constructed above, DebugPrintLevelLib is the one with a destructor to
// call.
VOID
EFIAPI
ProcessLibraryDestructorList (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS  Status;

  Status = DebugPrintLevelLibDestructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
}

// There is a single entry point, so its status goes back unchanged as the result for the module.
EFI_STATUS
EFIAPI
ProcessModuleEntryPointList (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  return QorCpuVrDxeEntryPoint (ImageHandle, SystemTable);
}
