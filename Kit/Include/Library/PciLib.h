/** @file
  PCI configuration access of the platform.
**/
#ifndef QOR_KIT_PCI_LIB_H_
#define QOR_KIT_PCI_LIB_H_

#include <Base.h>

#define PCI_LIB_ADDRESS(Bus, Device, Function, Register) \
  ((((UINTN)(Bus) & 0xFF) << 20) | (((UINTN)(Device) & 0x1F) << 15) | (((UINTN)(Function) & 0x07) << 12) | ((UINTN)(Register) & 0xFFF))

/**
  Read a configuration byte.

  @param[in] Address  The register, as PCI_LIB_ADDRESS encodes it.

  @return  The byte.
**/
UINT8 EFIAPI PciRead8 (IN UINTN Address);

#endif
