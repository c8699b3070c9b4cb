/** @file
  Image entry glue of a UEFI driver: the library constructors, then the
  driver's entry routine, then, when that fails, the library destructors.

  Two parts of the usual glue are left out on purpose. The check of the
  firmware's UEFI revision against the one the module needs is switched off
  in this build, so the entry never refuses to run. The image installs no
  unload handler: a driver that stays resident stays for the rest of the
  boot, and only a failed entry lets the dispatcher unload the image.
**/
#include <Uefi.h>
#include <Library/UefiDriverEntryPoint.h>

/**
  The image entry called by the DXE dispatcher.

  @param[in] ImageHandle  The image handle.
  @param[in] SystemTable  The system table.

  @return  The status of the driver's entry routine. A warning counts as
           success: the destructors run for an error only.
**/
extern "C"
EFI_STATUS
EFIAPI
_ModuleEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS  Status;

  ProcessLibraryConstructorList (ImageHandle, SystemTable);

  Status = ProcessModuleEntryPointList (ImageHandle, SystemTable);
  if (EFI_ERROR (Status)) {
    ProcessLibraryDestructorList (ImageHandle, SystemTable);
  }

  return Status;
}
