/** @file
  Runtime-services table library: the runtime services of the image, set by
  the constructor before the driver's entry runs.
**/
#include <Uefi.h>
#include <Library/DebugLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

constinit EFI_RUNTIME_SERVICES  *gRT = NULL;

/**
  Set gRT. It must not be NULL; a NULL one raises an assertion.

  @param[in] ImageHandle  The image handle.
  @param[in] SystemTable  The system table.

  @retval EFI_SUCCESS  Always.
**/
EFI_STATUS
EFIAPI
UefiRuntimeServicesTableLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  (VOID)ImageHandle;

  ASSERT (SystemTable != NULL);

  //
  // An assertion resumes after its report; a NULL system table is not read.
  //
  gRT = (SystemTable != NULL) ? SystemTable->RuntimeServices : NULL;
  ASSERT (gRT != NULL);

  return EFI_SUCCESS;
}
