/** @file
  I/O port and memory-mapped register access.
**/
#ifndef QOR_KIT_IO_LIB_H_
#define QOR_KIT_IO_LIB_H_

#include <Base.h>

/** Read a byte from an I/O port. @param[in] Port The port. @return The byte. **/
UINT8 EFIAPI IoRead8 (IN UINTN Port);
/** Write a byte to an I/O port. @param[in] Port The port. @param[in] Value The byte. @return Value. **/
UINT8 EFIAPI IoWrite8 (IN UINTN Port, IN UINT8 Value);
/** Read a word from an I/O port. @param[in] Port The port. @return The word. **/
UINT16 EFIAPI IoRead16 (IN UINTN Port);
/** Write a word to an I/O port. @param[in] Port The port. @param[in] Value The word. @return Value. **/
UINT16 EFIAPI IoWrite16 (IN UINTN Port, IN UINT16 Value);
/** Read a doubleword from an I/O port. @param[in] Port The port. @return The doubleword. **/
UINT32 EFIAPI IoRead32 (IN UINTN Port);
/** Write a doubleword to an I/O port. @param[in] Port The port. @param[in] Value The doubleword. @return Value. **/
UINT32 EFIAPI IoWrite32 (IN UINTN Port, IN UINT32 Value);
/** Read a 32-bit memory-mapped register. @param[in] Address The address. @return The value. **/
UINT32 EFIAPI MmioRead32 (IN UINTN Address);
/** Write a 32-bit memory-mapped register. @param[in] Address The address. @param[in] Value The value. @return Value. **/
UINT32 EFIAPI MmioWrite32 (IN UINTN Address, IN UINT32 Value);

#endif
