/** @file
  Global set by the runtime-services table library's constructor.
**/
#ifndef QOR_KIT_UEFI_RUNTIME_SERVICES_TABLE_LIB_H_
#define QOR_KIT_UEFI_RUNTIME_SERVICES_TABLE_LIB_H_

#include <Uefi.h>

extern EFI_RUNTIME_SERVICES  *gRT;

/**
  Set gRT.

  @param[in] ImageHandle  The image handle.
  @param[in] SystemTable  The system table.

  @retval EFI_SUCCESS  Always.
**/
EFI_STATUS EFIAPI UefiRuntimeServicesTableLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

#endif
