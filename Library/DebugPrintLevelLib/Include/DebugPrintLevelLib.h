/** @file
  Constructor and destructor of the debug print level library, called by
  the image glue in its library constructor and destructor lists.
**/
#ifndef QOR_DEBUG_PRINT_LEVEL_LIB_H_
#define QOR_DEBUG_PRINT_LEVEL_LIB_H_

#include <Uefi.h>

/**
  Decide the debug level mask from the build values or the GUID HOB, and
  install EFI_DEBUG_MASK_PROTOCOL on the image handle through the boot
  services of SystemTable.

  @param[in] ImageHandle  The image handle.
  @param[in] SystemTable  The system table handed to the image.

  @return  The status of InstallMultipleProtocolInterfaces.
**/
EFI_STATUS
EFIAPI
DebugPrintLevelLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

/**
  Uninstall EFI_DEBUG_MASK_PROTOCOL from the image handle.

  @param[in] ImageHandle  The image handle.
  @param[in] SystemTable  The system table handed to the image.

  @return  The status of UninstallMultipleProtocolInterfaces.
**/
EFI_STATUS
EFIAPI
DebugPrintLevelLibDestructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

#endif
