/** @file
  Private header of QorPlatformDxe: the includes of the module and its
  entry point.

  What the player writes, and where:

    console (both UARTs)  "QORPLAT driver-begin" before the driver is loaded and
                          "QORPLAT driver-end" after the consumer's last call into
                          it; the player writes nothing on a UART in between, so
                          what lies between them is the driver's own text
    answer port           one answer record (Platform/QorPlatformAnswer.h) for
                          everything served to the driver and everything the
                          consumer saw, as it happens, ending with QorAnswerDone
**/
#ifndef QOR_PLATFORM_DXE_H_
#define QOR_PLATFORM_DXE_H_

#include <Uefi.h>
#include <Platform/QorPlatformAnswer.h>
#include <Platform/QorPlatformScenario.h>
#include <Protocol/CpuInfo.h>
#include <Protocol/DebugMask.h>
#include <Protocol/DevicePath.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/PlatformInfo.h>
#include <Protocol/QorCpuVrDxe.h>
#include <Protocol/SetupString.h>
#include <Protocol/SimpleTextOut.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

///
/// The scenario block, filled in by the tool that prepares the boot volume.
///
extern QOR_PLATFORM_SCENARIO  gQorPlatformScenario;

/**
  Play the scenario's platform, load and start the driver, read its
  protocol, print what was seen and switch the machine off.

  @param[in] ImageHandle  The image handle of this driver.
  @param[in] SystemTable  The system table.

  @return  EFI_LOAD_ERROR when the scenario block is not of this layout;
           otherwise the machine is switched off and nothing returns, or
           EFI_SUCCESS when the reset did not happen.
**/
EFI_STATUS
EFIAPI
QorPlatformDxeEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

#endif
