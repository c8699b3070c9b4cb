/** @file
  UEFI library: its constructor, one of the image's library constructors.
**/
#ifndef QOR_KIT_UEFI_LIB_H_
#define QOR_KIT_UEFI_LIB_H_

#include <Uefi.h>

/**
  Constructor of the UEFI library; it has nothing to prepare.

  @param[in] ImageHandle  The image handle; not used.
  @param[in] SystemTable  The system table; not used.

  @retval EFI_SUCCESS  Always.
**/
EFI_STATUS EFIAPI UefiLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

#endif
