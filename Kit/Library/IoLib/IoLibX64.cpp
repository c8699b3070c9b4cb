/** @file
  I/O port and memory-mapped register access for the firmware image (x64):
  in/out instructions with the port in DX, and single 32-bit volatile
  accesses for MMIO.
**/
#include <Base.h>
#include <Library/IoLib.h>

/**
  Read a byte from an I/O port (in al, dx).

  @param[in] Port  The port.

  @return  The byte.
**/
UINT8
EFIAPI
IoRead8 (
  IN UINTN  Port
  )
{
  UINT8  Data;

  __asm__ __volatile__ ("inb %%dx, %%al" : "=a" (Data) : "d" ((UINT16)Port) : "memory");
  return Data;
}

/**
  Write a byte to an I/O port (out dx, al).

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
  __asm__ __volatile__ ("outb %%al, %%dx" : : "a" (Value), "d" ((UINT16)Port) : "memory");
  return Value;
}

/**
  Read a word from an I/O port (in ax, dx).

  @param[in] Port  The port.

  @return  The word.
**/
UINT16
EFIAPI
IoRead16 (
  IN UINTN  Port
  )
{
  UINT16  Data;

  __asm__ __volatile__ ("inw %%dx, %%ax" : "=a" (Data) : "d" ((UINT16)Port) : "memory");
  return Data;
}

/**
  Write a word to an I/O port (out dx, ax).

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
  __asm__ __volatile__ ("outw %%ax, %%dx" : : "a" (Value), "d" ((UINT16)Port) : "memory");
  return Value;
}

/**
  Read a doubleword from an I/O port (in eax, dx).

  @param[in] Port  The port.

  @return  The doubleword.
**/
UINT32
EFIAPI
IoRead32 (
  IN UINTN  Port
  )
{
  UINT32  Data;

  __asm__ __volatile__ ("inl %%dx, %%eax" : "=a" (Data) : "d" ((UINT16)Port) : "memory");
  return Data;
}

/**
  Write a doubleword to an I/O port (out dx, eax).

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
  __asm__ __volatile__ ("outl %%eax, %%dx" : : "a" (Value), "d" ((UINT16)Port) : "memory");
  return Value;
}

/**
  Read a 32-bit memory-mapped register with one 32-bit load.

  @param[in] Address  The address.

  @return  The value.
**/
UINT32
EFIAPI
MmioRead32 (
  IN UINTN  Address
  )
{
  return *(volatile UINT32 *)Address;
}

/**
  Write a 32-bit memory-mapped register with one 32-bit store.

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
  *(volatile UINT32 *)Address = Value;
  return Value;
}
