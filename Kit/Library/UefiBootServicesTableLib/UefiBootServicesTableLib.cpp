/** @file
  Boot-services table library: the image handle, the system table and the
  boot services of the image, set by the constructor before the driver's
  entry runs.
**/
#include <Uefi.h>
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>

constinit EFI_HANDLE         gImageHandle = NULL;
constinit EFI_SYSTEM_TABLE   *gST         = NULL;
constinit EFI_BOOT_SERVICES  *gBS         = NULL;

/**
  Set gImageHandle, gST and gBS. Each of them must not be NULL; a NULL one
  raises an assertion.

  @param[in] ImageHandle  The image handle.
  @param[in] SystemTable  The system table.

  @retval EFI_SUCCESS  Always.
**/
EFI_STATUS
EFIAPI
UefiBootServicesTableLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  gImageHandle = ImageHandle;
  ASSERT (gImageHandle != NULL);

  gST = SystemTable;
  ASSERT (gST != NULL);

  //
  // An assertion resumes after its report; a NULL system table is not read.
  //
  gBS = (SystemTable != NULL) ? SystemTable->BootServices : NULL;
  ASSERT (gBS != NULL);

  return EFI_SUCCESS;
}
