/** @file
  Serial port library: the byte sink of the debug library.
**/
#ifndef QOR_KIT_SERIAL_PORT_LIB_H_
#define QOR_KIT_SERIAL_PORT_LIB_H_

#include <Base.h>

/**
  Prepare the serial hardware.

  @retval RETURN_SUCCESS  The serial port is ready.
  @return                 An error of the platform preparation or of the port.
**/
RETURN_STATUS EFIAPI SerialPortInitialize (VOID);

/**
  Write bytes to the serial port.

  @param[in] Buffer          The bytes.
  @param[in] NumberOfBytes   Number of bytes; 0 drains the transmitter.

  @return  The number of bytes reported written.
**/
UINTN EFIAPI SerialPortWrite (IN UINT8 *Buffer, IN UINTN NumberOfBytes);

#endif
