/** @file
  Serial-port library that writes nowhere: the byte sink of the debug
  library for a build without a serial console.
**/
#include <Base.h>
#include <Library/SerialPortLib.h>

/**
  Prepare the serial hardware: there is none.

  @retval RETURN_SUCCESS  Always.
**/
RETURN_STATUS
EFIAPI
SerialPortInitialize (
  VOID
  )
{
  return RETURN_SUCCESS;
}

/**
  Write bytes nowhere.

  @param[in] Buffer          The bytes.
  @param[in] NumberOfBytes   Number of bytes.

  @return  NumberOfBytes, or 0 for a NULL Buffer.
**/
UINTN
EFIAPI
SerialPortWrite (
  IN UINT8  *Buffer,
  IN UINTN  NumberOfBytes
  )
{
  if (Buffer == NULL) {
    return 0;
  }

  return NumberOfBytes;
}
