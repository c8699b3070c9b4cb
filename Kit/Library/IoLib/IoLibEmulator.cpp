/** @file
  I/O port and memory-mapped register access for the host image: every
  access goes to the emulated machine through the emulator bridge.
**/
#include <Base.h>
#include <EmulatorBridge.h>
#include <Library/IoLib.h>

/**
  Read a byte from an I/O port.

  @param[in] Port  The port.

  @return  The byte.
**/
UINT8
EFIAPI
IoRead8 (
  IN UINTN  Port
  )
{
  return (UINT8)QorEmuPortRead ((uint16_t)Port, 1);
}

/**
  Write a byte to an I/O port.

  @param[in] Port   The port.
  @param[in] Value  The byte.

  @return  Value.
**/
UINT8
EFIAPI
IoWrite8 (
  IN UINTN  Port,
  IN UINT8  Value
  )
{
  QorEmuPortWrite ((uint16_t)Port, 1, Value);
  return Value;
}

/**
  Read a word from an I/O port.

  @param[in] Port  The port.

  @return  The word.
**/
UINT16
EFIAPI
IoRead16 (
  IN UINTN  Port
  )
{
  return (UINT16)QorEmuPortRead ((uint16_t)Port, 2);
}

/**
  Write a word to an I/O port.

  @param[in] Port   The port.
  @param[in] Value  The word.

  @return  Value.
**/
UINT16
EFIAPI
IoWrite16 (
  IN UINTN   Port,
  IN UINT16  Value
  )
{
  QorEmuPortWrite ((uint16_t)Port, 2, Value);
  return Value;
}

/**
  Read a doubleword from an I/O port.

  @param[in] Port  The port.

  @return  The doubleword.
**/
UINT32
EFIAPI
IoRead32 (
  IN UINTN  Port
  )
{
  return QorEmuPortRead ((uint16_t)Port, 4);
}

/**
  Write a doubleword to an I/O port.

  @param[in] Port   The port.
  @param[in] Value  The doubleword.

  @return  Value.
**/
UINT32
EFIAPI
IoWrite32 (
  IN UINTN   Port,
  IN UINT32  Value
  )
{
  QorEmuPortWrite ((uint16_t)Port, 4, Value);
  return Value;
}

/**
  Read a 32-bit memory-mapped register of the emulated machine.

  @param[in] Address  The address.

  @return  The value.
**/
UINT32
EFIAPI
MmioRead32 (
  IN UINTN  Address
  )
{
  return QorEmuMmioRead32 (Address);
}

/**
  Write a 32-bit memory-mapped register of the emulated machine.

  @param[in] Address  The address.
  @param[in] Value    The value.

  @return  Value.
**/
UINT32
EFIAPI
MmioWrite32 (
  IN UINTN   Address,
  IN UINT32  Value
  )
{
  QorEmuMmioWrite32 (Address, Value);
  return Value;
}
