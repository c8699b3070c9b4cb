/** @file
  Globals set by the boot-services table library's constructor.
**/
#ifndef QOR_KIT_UEFI_BOOT_SERVICES_TABLE_LIB_H_
#define QOR_KIT_UEFI_BOOT_SERVICES_TABLE_LIB_H_

#include <Uefi.h>

extern EFI_HANDLE         gImageHandle;
extern EFI_SYSTEM_TABLE   *gST;
extern EFI_BOOT_SERVICES  *gBS;

/**
  Set gImageHandle, gST and gBS.

  @param[in] ImageHandle  The image handle.
  @param[in] SystemTable  The system table.

  @retval EFI_SUCCESS  Always.
**/
EFI_STATUS EFIAPI UefiBootServicesTableLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

#endif
