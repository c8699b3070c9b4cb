/** @file
  ASCII formatting library.

  Format specifiers: %a (ASCII string), %s and %S (UTF-16 string), %c
  (character), %d and %i (signed), %u, %x, %X, %p, %r (status text), %g
  (GUID), %%; flags '-', '+', ' ', '0', ','; a width and a precision, each a
  number or '*'; the size prefix 'l' or 'L' for 64-bit integers. Integers
  without 'l' are 32-bit. The output is always NUL-terminated and never
  longer than the buffer.
**/
#ifndef QOR_KIT_PRINT_LIB_H_
#define QOR_KIT_PRINT_LIB_H_

#include <Base.h>

/**
  Format into an ASCII buffer.

  @param[out] StartOfBuffer  The output buffer.
  @param[in]  BufferSize     Size of the output buffer in bytes.
  @param[in]  FormatString   The format.
  @param[in]  Marker         The arguments.

  @return  The number of characters written, not counting the NUL.
**/
UINTN EFIAPI AsciiVSPrint (OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, IN VA_LIST Marker);

/**
  Format into an ASCII buffer.

  @param[out] StartOfBuffer  The output buffer.
  @param[in]  BufferSize     Size of the output buffer in bytes.
  @param[in]  FormatString   The format, followed by its arguments.

  @return  The number of characters written, not counting the NUL.
**/
UINTN EFIAPI AsciiSPrint (OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, ...);

#endif
