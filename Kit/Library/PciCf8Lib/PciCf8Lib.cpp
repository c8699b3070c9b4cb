/** @file
  PCI configuration access through mechanism 1: the address goes to port
  0xCF8, the data comes from port 0xCFC.

  The access runs with interrupts masked, and the address register is saved
  before and restored after it, so that code interrupted around it finds
  0xCF8 as it left it. Only IoLib and BaseLib are used: their bindings carry
  the access to the hardware or to the emulated bus.
**/
#include <Base.h>
#include <Library/BaseLib.h>
#include <Library/IoLib.h>
#include <Library/PciCf8Lib.h>

#define PCI_CONFIGURATION_ADDRESS_PORT  0xCF8
#define PCI_CONFIGURATION_DATA_PORT     0xCFC

///
/// Enable bit of the configuration address register.
///
#define PCI_CONFIGURATION_ENABLE  0x80000000U

/**
  Read a configuration byte.

  @param[in] Address  The register, as PCI_CF8_LIB_ADDRESS encodes it.

  @return  The byte.
**/
UINT8
EFIAPI
PciCf8Read8 (
  IN UINTN  Address
  )
{
  BOOLEAN  InterruptState;
  UINT32   SavedAddress;
  UINT32   Bus;
  UINT32   Device;
  UINT32   Function;
  UINT32   Register;
  UINT8    Value;

  Bus      = (UINT32)((Address >> 20) & 0xFF);
  Device   = (UINT32)((Address >> 15) & 0x1F);
  Function = (UINT32)((Address >> 12) & 0x07);
  Register = (UINT32)(Address & 0xFF);

  InterruptState = SaveAndDisableInterrupts ();
  SavedAddress   = IoRead32 (PCI_CONFIGURATION_ADDRESS_PORT);
  IoWrite32 (
    PCI_CONFIGURATION_ADDRESS_PORT,
    PCI_CONFIGURATION_ENABLE | (Bus << 16) | (Device << 11) | (Function << 8) | (Register & 0xFC)
    );
  Value = IoRead8 (PCI_CONFIGURATION_DATA_PORT + (Register & 3));
  IoWrite32 (PCI_CONFIGURATION_ADDRESS_PORT, SavedAddress);
  SetInterruptState (InterruptState);

  return Value;
}
