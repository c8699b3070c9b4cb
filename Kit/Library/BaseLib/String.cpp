/** @file
  String primitives of the base library: comparison and length of UTF-16 and
  ASCII strings.

  The callers always hand over valid NUL-terminated strings; nothing beyond
  the terminating NUL is read.
**/
#include <Base.h>
#include <Library/BaseLib.h>

/**
  Compare two NUL-terminated UTF-16 strings.

  @param[in] FirstString   The first string.
  @param[in] SecondString  The second string.

  @return  0 when equal; otherwise the difference of the first characters
           that differ (first minus second).
**/
INTN
EFIAPI
StrCmp (
  IN CONST CHAR16  *FirstString,
  IN CONST CHAR16  *SecondString
  )
{
  while ((*FirstString != u'\0') && (*FirstString == *SecondString)) {
    FirstString++;
    SecondString++;
  }

  return (INTN)*FirstString - (INTN)*SecondString;
}

/**
  Length of a NUL-terminated UTF-16 string in characters.

  @param[in] String  The string.

  @return  The number of characters before the NUL.
**/
UINTN
EFIAPI
StrLen (
  IN CONST CHAR16  *String
  )
{
  UINTN  Length;

  for (Length = 0; String[Length] != u'\0'; Length++) {
  }

  return Length;
}

/**
  Length of a NUL-terminated ASCII string in characters.

  @param[in] String  The string.

  @return  The number of characters before the NUL.
**/
UINTN
EFIAPI
AsciiStrLen (
  IN CONST CHAR8  *String
  )
{
  UINTN  Length;

  for (Length = 0; String[Length] != '\0'; Length++) {
  }

  return Length;
}
