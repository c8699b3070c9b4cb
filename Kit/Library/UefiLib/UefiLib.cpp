/** @file
  UEFI library: only its constructor, which the image runs fifth and which
  has nothing to prepare.
**/
#include <Uefi.h>
#include <Library/UefiLib.h>

/**
  Constructor of the UEFI library.

  @param[in] ImageHandle  The image handle; not used.
  @param[in] SystemTable  The system table; not used.

  @retval EFI_SUCCESS  Always.
**/
EFI_STATUS
EFIAPI
UefiLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  (VOID)ImageHandle;
  (VOID)SystemTable;
  return EFI_SUCCESS;
}
