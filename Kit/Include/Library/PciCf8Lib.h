/** @file
  PCI configuration access through mechanism 1 (ports 0xCF8 and 0xCFC).
**/
#ifndef QOR_KIT_PCI_CF8_LIB_H_
#define QOR_KIT_PCI_CF8_LIB_H_

#include <Base.h>

///
/// Address of a configuration register: bus 0-255, device 0-31, function
/// 0-7, register 0-255.
///
#define PCI_CF8_LIB_ADDRESS(Bus, Device, Function, Register) \
  ((((UINTN)(Bus) & 0xFF) << 20) | (((UINTN)(Device) & 0x1F) << 15) | (((UINTN)(Function) & 0x07) << 12) | ((UINTN)(Register) & 0xFF))

/**
  Read a configuration byte. Interrupts are masked around the access, and the
  address register 0xCF8 is saved before and restored after it.

  @param[in] Address  The register, as PCI_CF8_LIB_ADDRESS encodes it.

  @return  The byte.
**/
UINT8 EFIAPI PciCf8Read8 (IN UINTN Address);

#endif
