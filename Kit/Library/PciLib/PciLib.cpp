/** @file
  PCI configuration access of the platform over mechanism 1 (PciCf8Lib).
**/
#include <Uefi.h>
#include <Library/DebugLib.h>
#include <Library/PciCf8Lib.h>
#include <Library/PciLib.h>

/**
  Read a configuration byte.

  Mechanism 1 reaches registers 0 to 0xFF only. A higher register raises an
  assertion and is not accessed: the read answers all ones, as an absent
  register does.

  @param[in] Address  The register, as PCI_LIB_ADDRESS encodes it.

  @return  The byte.
**/
UINT8
EFIAPI
PciRead8 (
  IN UINTN  Address
  )
{
  UINTN  Register;

  Register = Address & 0xFFF;
  ASSERT (Register <= 0xFF);
  if (Register > 0xFF) {
    return MAX_UINT8;
  }

  return PciCf8Read8 (
           PCI_CF8_LIB_ADDRESS (
             (Address >> 20) & 0xFF,
             (Address >> 15) & 0x1F,
             (Address >> 12) & 0x07,
             Register
             )
           );
}
