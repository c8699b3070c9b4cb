/** @file
  Platform preparation run before the serial port is initialised.
**/
#ifndef QOR_KIT_PLATFORM_HOOK_LIB_H_
#define QOR_KIT_PLATFORM_HOOK_LIB_H_

#include <Base.h>

/**
  Prepare the chipset decoding and the super-I/O for the serial ports.

  @retval RETURN_SUCCESS  Always.
**/
RETURN_STATUS EFIAPI PlatformHookSerialPortInitialize (VOID);

#endif
