/** @file
  ASCII formatting library for diagnostic messages.

  The debug and assertion messages of a driver use three directives, and
  this instance formats exactly those, as the general PrintLib instance
  does:

    %a      ASCII string; a NULL string prints "<null string>"
    %d      signed decimal of a 32-bit argument (the low half of its slot
            in the Microsoft x64 list)
    %r      status text, or at least eight upper-case hexadecimal digits of
            the whole 64-bit value when the status has no text
    %%      the character '%'

  There are no flags, widths, precisions or size prefixes. Any other
  directive is printed as written and takes no argument, as the general
  instance prints an unknown conversion; a '%' at the end of the format
  prints itself.

  The output never goes past the buffer: it stops at BufferSize - 1
  characters and is always NUL-terminated when BufferSize is at least 1.
**/
#include <Base.h>
#include <Library/PrintLib.h>

///
/// Room for the text of one number: the 20 digits of a 64-bit value, a
/// sign and the NUL.
///
#define PRINT_NUMBER_LENGTH  22

///
/// Status codes with an entry in mStatusText: warnings 0 to 5 come first,
/// then errors 0 to 33.
///
#define PRINT_WARNING_COUNT  6
#define PRINT_ERROR_COUNT    34

constinit STATIC CONST CHAR8  mNullString[] = "<null string>";

///
/// Text of every status, one NUL-terminated entry after the other: the
/// warnings by code, then the errors by code. An empty entry (error codes
/// 0, 29 and 30) has no text. One string instead of a table of pointers
/// keeps the image free of the table and of its relocations.
///
constinit STATIC CONST CHAR8  mStatusText[] =
  "Success\0"
  "Warning Unknown Glyph\0"
  "Warning Delete Failure\0"
  "Warning Write Failure\0"
  "Warning Buffer Too Small\0"
  "Warning Stale Data\0"
  "\0"                          // error 0
  "Load Error\0"
  "Invalid Parameter\0"
  "Unsupported\0"
  "Bad Buffer Size\0"
  "Buffer Too Small\0"
  "Not Ready\0"
  "Device Error\0"
  "Write Protected\0"
  "Out of Resources\0"
  "Volume Corrupt\0"            // 10
  "Volume Full\0"
  "No Media\0"
  "Media changed\0"
  "Not Found\0"
  "Access Denied\0"
  "No Response\0"
  "No mapping\0"
  "Time out\0"
  "Not started\0"
  "Already started\0"           // 20
  "Aborted\0"
  "ICMP Error\0"
  "TFTP Error\0"
  "Protocol Error\0"
  "Incompatible Version\0"
  "Security Violation\0"
  "CRC Error\0"
  "End of Media\0"
  "\0"                          // 29
  "\0"                          // 30
  "End of File\0"
  "Invalid Language\0"
  "Compromised Data";

/**
  Format an unsigned value, most significant digit first, ending at the end
  of Scratch.

  @param[out] Scratch    Room for the text and its NUL.
  @param[in]  Value      The value.
  @param[in]  Radix      10 or 16 (upper-case digits).
  @param[in]  MinDigits  Least digits printed (leading zeros).

  @return  The first character of the text inside Scratch.
**/
STATIC
CHAR8 *
PrintUnsigned (
  OUT CHAR8   Scratch[PRINT_NUMBER_LENGTH],
  IN  UINT64  Value,
  IN  UINT32  Radix,
  IN  UINTN   MinDigits
  )
{
  CHAR8  *Text;
  UINTN  Digit;

  Text  = Scratch + PRINT_NUMBER_LENGTH - 1;
  *Text = '\0';
  do {
    Digit = (UINTN)(Value % Radix);
    Text--;
    *Text = (CHAR8)((Digit < 10) ? ('0' + Digit) : ('A' - 10 + Digit));
    Value /= Radix;
    if (MinDigits > 0) {
      MinDigits--;
    }
  } while ((Value != 0) || (MinDigits > 0));

  return Text;
}

/**
  Find the text of a status, or format its value when it has none.

  @param[out] Scratch  Room for the hexadecimal text and its NUL.
  @param[in]  Status   The status.

  @return  The text.
**/
STATIC
CONST CHAR8 *
PrintStatusText (
  OUT CHAR8          Scratch[PRINT_NUMBER_LENGTH],
  IN  RETURN_STATUS  Status
  )
{
  RETURN_STATUS  Code;
  CONST CHAR8    *Text;

  Code = Status & ~MAX_BIT;
  if (RETURN_ERROR (Status)) {
    Code = (Code < PRINT_ERROR_COUNT) ? PRINT_WARNING_COUNT + Code : MAX_UINT64;
  } else if (Code >= PRINT_WARNING_COUNT) {
    Code = MAX_UINT64;
  }

  if (Code != MAX_UINT64) {
    for (Text = mStatusText; Code > 0; Code--) {
      while (*Text != '\0') {
        Text++;
      }

      Text++;
    }

    if (*Text != '\0') {
      return Text;
    }
  }

  return PrintUnsigned (Scratch, Status, 16, 8);
}

/**
  Format into an ASCII buffer.

  @param[out] StartOfBuffer  The output buffer.
  @param[in]  BufferSize     Size of the output buffer in bytes.
  @param[in]  FormatString   The format; NULL formats as "".
  @param[in]  Marker         The arguments.

  @return  The number of characters written, not counting the NUL. With a
           BufferSize of 0, or a NULL buffer, nothing is written and 0 is
           returned.
**/
UINTN
EFIAPI
AsciiVSPrint (
  OUT CHAR8        *StartOfBuffer,
  IN  UINTN        BufferSize,
  IN  CONST CHAR8  *FormatString,
  IN  VA_LIST      Marker
  )
{
  CHAR8        *Output;
  CHAR8        *Last;
  CONST CHAR8  *Format;
  CONST CHAR8  *Text;
  CHAR8        *Number;
  CHAR8        Character;
  INT32        Value;
  CHAR8        Scratch[PRINT_NUMBER_LENGTH];

  if ((StartOfBuffer == NULL) || (BufferSize == 0)) {
    return 0;
  }

  Output = StartOfBuffer;
  Last   = StartOfBuffer + BufferSize - 1;
  Format = (FormatString != NULL) ? FormatString : "";

  while ((*Format != '\0') && (Output < Last)) {
    Character = *Format;
    Format++;
    Text = NULL;
    if (Character == '%') {
      switch (*Format) {
        case 'a':
          Text = VA_ARG (Marker, CONST CHAR8 *);
          if (Text == NULL) {
            Text = mNullString;
          }

          break;

        case 'd':
          Value  = (INT32)VA_ARG (Marker, UINT32);
          Number = PrintUnsigned (Scratch, (Value < 0) ? 0U - (UINT32)Value : (UINT32)Value, 10, 1);
          if (Value < 0) {
            Number--;
            *Number = '-';
          }

          Text = Number;
          break;

        case 'r':
          Text = PrintStatusText (Scratch, VA_ARG (Marker, RETURN_STATUS));
          break;

        case '%':
          break;

        default:
          //
          // Not a directive of this instance: the '%' prints itself and
          // what follows prints as plain text.
          //
          Format--;
          break;
      }

      Format++;
    }

    if (Text == NULL) {
      *Output = Character;
      Output++;
      continue;
    }

    while ((*Text != '\0') && (Output < Last)) {
      *Output = *Text;
      Output++;
      Text++;
    }
  }

  *Output = '\0';
  return (UINTN)(Output - StartOfBuffer);
}

/**
  Format into an ASCII buffer.

  @param[out] StartOfBuffer  The output buffer.
  @param[in]  BufferSize     Size of the output buffer in bytes.
  @param[in]  FormatString   The format, followed by its arguments.

  @return  The number of characters written, not counting the NUL.
**/
UINTN
EFIAPI
AsciiSPrint (
  OUT CHAR8        *StartOfBuffer,
  IN  UINTN        BufferSize,
  IN  CONST CHAR8  *FormatString,
  ...
  )
{
  VA_LIST  Marker;
  UINTN    Count;

  VA_START (Marker, FormatString);
  Count = AsciiVSPrint (StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END (Marker);
  return Count;
}
