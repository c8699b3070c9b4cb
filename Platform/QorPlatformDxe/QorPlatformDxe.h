/** @file
  Private header of QorPlatformDxe: the includes of the module and its
  entry point.

  Console lines, one observation each (printed after driver-end), all starting with "QORPLAT ":

    QORPLAT machine pci-fc VALUE         byte 0xFC of PCI 00:00.0 before the driver
    QORPLAT driver-begin                 the driver is about to be loaded
    QORPLAT driver-end                   the consumer is done with the driver
    QORPLAT load STATUS                  LoadImage
    QORPLAT start STATUS                 StartImage (the driver's entry status)
    QORPLAT mask-protocol 0|1 REVISION   EFI_DEBUG_MASK_PROTOCOL on the driver's image handle
    QORPLAT set-mask STATUS VALUE        SetDebugMask, when the scenario asks
    QORPLAT get-mask STATUS VALUE        GetDebugMask
    QORPLAT get-mask-null STATUS         GetDebugMask with a NULL out pointer
    QORPLAT protocol 0|1                 an instance of the driver's protocol besides the stand-ins
    QORPLAT version VALUE                GetVersion
    QORPLAT list CALL STATUS HEAD-IN-IMAGE   one GetVrSettingList call
    QORPLAT node CALL INDEX BYTES        the 16 raw bytes of one node, 32 hex digits
    QORPLAT walk CALL ok|loop            how the walk of that list ended
    QORPLAT uart BASE LCR DIVISOR IIR MCR    a UART's registers read back after the consumer
    QORPLAT serve PHASE locate GUID|- STATUS          LocateProtocol of the driver (PHASE entry
                                                      while StartImage runs, consumer after)
    QORPLAT serve PHASE platform-data STATUS ID|-     GetPlatformData's answer
    QORPLAT serve PHASE feature CODE ANSWER           IsFeatureSupported's answer
    QORPLAT serve PHASE setup NS OFFERED ANSWERED STATUS VALUE NAME
                                                      GetString: NS 1 for the setup namespace,
                                                      sizes ("-" for none), the value copied
                                                      (hex, "-" for none), the name last
    QORPLAT serve PHASE cpu-summary STATUS COUNT|null|-   GetCpuSummary's answer
    QORPLAT serve PHASE socket-record INDEX|- STATUS rating|empty|null|failed RATING|-
                                                      GetSocketRecord's answer
    QORPLAT done                         every line was printed

  Numbers are lower-case hexadecimal without a prefix. The driver's own
  serial text lies between driver-begin and driver-end on each UART.
**/
#ifndef QOR_PLATFORM_DXE_H_
#define QOR_PLATFORM_DXE_H_

#include <Uefi.h>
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
#include <Library/PrintLib.h>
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
