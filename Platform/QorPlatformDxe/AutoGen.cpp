/** @file
  Image glue of QorPlatformDxe: the GUIDs the module and its libraries use,
  the library constructor list and the module entry list.
**/
#include "QorPlatformDxe.h"

#include <Library/DebugLib.h>
#include <Library/UefiDriverEntryPoint.h>

//
// GUIDs.
//
constinit EFI_GUID  gQorCpuVrDxeProtocolGuid    = QOR_CPU_VR_DXE_PROTOCOL_GUID;
constinit EFI_GUID  gPlatformInfoProtocolGuid   = PLATFORM_INFO_PROTOCOL_GUID;
constinit EFI_GUID  gCpuInfoProtocolGuid        = CPU_INFO_PROTOCOL_GUID;
constinit EFI_GUID  gSetupStringProtocolGuid    = SETUP_STRING_PROTOCOL_GUID;
constinit EFI_GUID  gSetupStringNamespaceGuid   = SETUP_STRING_NAMESPACE_GUID;
// Needed here because the entry point asks the driver's image handle for this protocol, to set and
// read the driver's mask.
constinit EFI_GUID  gEfiDebugMaskProtocolGuid   = EFI_DEBUG_MASK_PROTOCOL_GUID;
constinit EFI_GUID  gEfiLoadedImageProtocolGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
constinit EFI_GUID  gEfiDevicePathProtocolGuid  = EFI_DEVICE_PATH_PROTOCOL_GUID;

VOID
EFIAPI
ProcessLibraryConstructorList (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  BaseDebugLibSerialPortConstructor ();
  // Sets gBS and gST, which InstallPlatform and ConsolePrint use without a check, so this must run
  // before the module entry point.
  UefiBootServicesTableLibConstructor (ImageHandle, SystemTable);
  // Sets gRT, which the entry point needs at its end for ResetSystem.
  UefiRuntimeServicesTableLibConstructor (ImageHandle, SystemTable);
}

// Nothing to undo: the entry point's one error return, EFI_LOAD_ERROR for a wrong scenario size,
// comes before InstallPlatform installs any protocol.
VOID
EFIAPI
ProcessLibraryDestructorList (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  (VOID)ImageHandle;
  (VOID)SystemTable;
}

EFI_STATUS
EFIAPI
ProcessModuleEntryPointList (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  // EFI_SUCCESS comes back only if ResetSystem returned.
  return QorPlatformDxeEntryPoint (ImageHandle, SystemTable);
}
