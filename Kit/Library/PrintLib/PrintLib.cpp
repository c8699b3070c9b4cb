/** @file
  ASCII formatting library.

  A directive is '%', then flags ('-' left-justify, '+' sign always, ' '
  space for the sign of a positive number, '0' pad numbers with zeros, ','
  group decimal digits by thousands), a width (digits or '*'), a precision
  ('.' then digits or '*'), the size prefix 'l' or 'L' (64-bit integer),
  and the conversion character:

    %a      ASCII string             %s, %S  UTF-16 string (low byte of each unit)
    %c      character (low byte)     %d, %i  signed decimal
    %u      unsigned decimal         %x, %X  hexadecimal, lower / upper case
    %p      pointer, 16 upper-case hexadecimal digits
    %r      status text (or its value in hexadecimal when it has none)
    %g      GUID, 8-4-4-4-12 upper-case hexadecimal
    %%      the character '%'

  Integers without the size prefix are 32-bit: each argument occupies one
  8-byte slot of the Microsoft x64 list, and only its low half is read, so
  a caller's 32-bit argument is right whatever the upper half of its slot
  holds. A width or precision given as '*' is read the same way, as a
  signed 32-bit value; a negative width left-justifies, a negative
  precision counts as none. For a string the precision is the most
  characters printed; for an integer it is the least digits printed.

  A NULL string prints "<null string>" and a NULL GUID "<null guid>"; a %c
  of the NUL character prints nothing but its padding, so the output stays
  one string. A directive with an unknown conversion character is printed
  as written and takes no argument. No floating point.

  The output never goes past the buffer: it stops at BufferSize - 1
  characters and is always NUL-terminated when BufferSize is at least 1.
**/
#include <Base.h>
#include <Library/BaseLib.h>
#include <Library/PrintLib.h>

//
// Flags of one directive.
//
#define PRINT_LEFT_JUSTIFY  0x0001U   ///< '-'
#define PRINT_SIGN_ALWAYS   0x0002U   ///< '+'
#define PRINT_SIGN_SPACE    0x0004U   ///< ' '
#define PRINT_PAD_ZERO      0x0008U   ///< '0'
#define PRINT_COMMA         0x0010U   ///< ','
#define PRINT_LONG          0x0020U   ///< 'l' or 'L'
#define PRINT_PRECISION     0x0040U   ///< a precision was given
#define PRINT_UPPER_CASE    0x0080U   ///< upper-case hexadecimal digits
#define PRINT_SIGNED        0x0100U   ///< the number is a signed conversion

///
/// Widths and precisions stop growing here; the output is cut at the end of
/// the buffer anyway.
///
#define PRINT_MAX_FIELD  0x00FFFFFFU

///
/// Digits of a GUID and its four dashes.
///
#define PRINT_GUID_LENGTH  36

///
/// Longest hexadecimal text of a status without a name.
///
#define PRINT_STATUS_HEX_LENGTH  16

///
/// Where the characters of one call go.
///
typedef struct {
  CHAR8    *Buffer;
  UINTN    Limit;     ///< Characters that fit before the NUL.
  UINTN    Count;     ///< Characters written so far.
} PRINT_OUTPUT;

constinit STATIC CONST CHAR8  mNullString[] = "<null string>";
constinit STATIC CONST CHAR8  mNullGuid[]   = "<null guid>";
constinit STATIC CONST CHAR8  mLowerDigits[] = "0123456789abcdef";
constinit STATIC CONST CHAR8  mUpperDigits[] = "0123456789ABCDEF";

///
/// Text of each error status, by its code; codes 29 and 30 are unassigned.
///
constinit STATIC CONST CHAR8 *CONST  mStatusErrorText[] = {
  NULL,                     //  0
  "Load Error",             //  1
  "Invalid Parameter",      //  2
  "Unsupported",            //  3
  "Bad Buffer Size",        //  4
  "Buffer Too Small",       //  5
  "Not Ready",              //  6
  "Device Error",           //  7
  "Write Protected",        //  8
  "Out of Resources",       //  9
  "Volume Corrupt",         // 10
  "Volume Full",            // 11
  "No Media",               // 12
  "Media changed",          // 13
  "Not Found",              // 14
  "Access Denied",          // 15
  "No Response",            // 16
  "No mapping",             // 17
  "Time out",               // 18
  "Not started",            // 19
  "Already started",        // 20
  "Aborted",                // 21
  "ICMP Error",             // 22
  "TFTP Error",             // 23
  "Protocol Error",         // 24
  "Incompatible Version",   // 25
  "Security Violation",     // 26
  "CRC Error",              // 27
  "End of Media",           // 28
  NULL,                     // 29
  NULL,                     // 30
  "End of File",            // 31
  "Invalid Language",       // 32
  "Compromised Data"        // 33
};

///
/// Text of each warning status, by its code.
///
constinit STATIC CONST CHAR8 *CONST  mStatusWarningText[] = {
  "Success",                   // 0
  "Warning Unknown Glyph",     // 1
  "Warning Delete Failure",    // 2
  "Warning Write Failure",     // 3
  "Warning Buffer Too Small",  // 4
  "Warning Stale Data"         // 5
};

/**
  Tell whether the output has no room left before the NUL.

  @param[in] Output  The output.

  @retval TRUE   Nothing more fits.
  @retval FALSE  At least one more character fits.
**/
STATIC
BOOLEAN
PrintIsFull (
  IN CONST PRINT_OUTPUT  *Output
  )
{
  return (BOOLEAN)(Output->Count >= Output->Limit);
}

/**
  Append one character, or drop it when the output is full.

  @param[in,out] Output     The output.
  @param[in]     Character  The character.
**/
STATIC
VOID
PrintPutChar (
  IN OUT PRINT_OUTPUT  *Output,
  IN     CHAR8         Character
  )
{
  if (!PrintIsFull (Output)) {
    Output->Buffer[Output->Count] = Character;
    Output->Count++;
  }
}

/**
  Append a character several times, stopping when the output is full.

  @param[in,out] Output     The output.
  @param[in]     Character  The character.
  @param[in]     Count      How many times.
**/
STATIC
VOID
PrintPad (
  IN OUT PRINT_OUTPUT  *Output,
  IN     CHAR8         Character,
  IN     UINTN         Count
  )
{
  while ((Count > 0) && !PrintIsFull (Output)) {
    PrintPutChar (Output, Character);
    Count--;
  }
}

/**
  Append a string within a field: at most Precision characters when
  PRINT_PRECISION is set, padded with spaces to Width on the left, or on the
  right when PRINT_LEFT_JUSTIFY is set. Exactly one of Ascii and Wide is
  used; a UTF-16 unit is printed as its low byte.

  @param[in,out] Output     The output.
  @param[in]     Ascii      The ASCII string, or NULL.
  @param[in]     Wide       The UTF-16 string, used when Ascii is NULL.
  @param[in]     Flags      Flags of the directive.
  @param[in]     Width      Width of the field.
  @param[in]     Precision  Most characters printed.
**/
STATIC
VOID
PrintString (
  IN OUT PRINT_OUTPUT  *Output,
  IN     CONST CHAR8   *Ascii,
  IN     CONST CHAR16  *Wide,
  IN     UINT32        Flags,
  IN     UINTN         Width,
  IN     UINTN         Precision
  )
{
  UINTN  Length;
  UINTN  Index;

  Length = 0;
  while (((Flags & PRINT_PRECISION) == 0) || (Length < Precision)) {
    if ((Ascii != NULL) ? (Ascii[Length] == '\0') : (Wide[Length] == u'\0')) {
      break;
    }

    Length++;
  }

  if (((Flags & PRINT_LEFT_JUSTIFY) == 0) && (Width > Length)) {
    PrintPad (Output, ' ', Width - Length);
  }

  for (Index = 0; (Index < Length) && !PrintIsFull (Output); Index++) {
    PrintPutChar (Output, (Ascii != NULL) ? Ascii[Index] : (CHAR8)(Wide[Index] & 0xFF));
  }

  if (((Flags & PRINT_LEFT_JUSTIFY) != 0) && (Width > Length)) {
    PrintPad (Output, ' ', Width - Length);
  }
}

/**
  Append a number within a field.

  The digits are preceded by the sign (signed conversions only: '-' for a
  negative number, else '+' or ' ' as the flags ask), then by zeros up to
  Precision digits when a precision is given, or up to the whole Width when
  PRINT_PAD_ZERO is set and the field is right-justified. PRINT_COMMA groups
  decimal digits by three. Spaces fill the rest of the field.

  @param[in,out] Output     The output.
  @param[in]     Magnitude  The absolute value.
  @param[in]     Negative   TRUE when the value is negative.
  @param[in]     Radix      10 or 16.
  @param[in]     Flags      Flags of the directive.
  @param[in]     Width      Width of the field.
  @param[in]     Precision  Least digits printed.
**/
STATIC
VOID
PrintNumber (
  IN OUT PRINT_OUTPUT  *Output,
  IN     UINT64        Magnitude,
  IN     BOOLEAN       Negative,
  IN     UINT32        Radix,
  IN     UINT32        Flags,
  IN     UINTN         Width,
  IN     UINTN         Precision
  )
{
  CHAR8        Digits[32];     // 20 decimal digits and 6 separators at most, reversed
  UINTN        DigitCount;
  UINTN        TextLength;
  UINTN        ZeroCount;
  UINTN        SignLength;
  UINTN        Total;
  CHAR8        Sign;
  CONST CHAR8  *DigitSet;
  BOOLEAN      Group;

  DigitSet = ((Flags & PRINT_UPPER_CASE) != 0) ? mUpperDigits : mLowerDigits;
  Group    = (BOOLEAN)(((Flags & PRINT_COMMA) != 0) && (Radix == 10));

  //
  // Digits, least significant first. A zero with a precision of zero has
  // no digits at all.
  //
  DigitCount = 0;
  TextLength = 0;
  if ((Magnitude != 0) || ((Flags & PRINT_PRECISION) == 0) || (Precision != 0)) {
    do {
      if (Group && (DigitCount != 0) && ((DigitCount % 3) == 0)) {
        Digits[TextLength++] = ',';
      }

      Digits[TextLength++] = DigitSet[Magnitude % Radix];
      Magnitude           /= Radix;
      DigitCount++;
    } while (Magnitude != 0);
  }

  Sign = '\0';
  if ((Flags & PRINT_SIGNED) != 0) {
    if (Negative) {
      Sign = '-';
    } else if ((Flags & PRINT_SIGN_ALWAYS) != 0) {
      Sign = '+';
    } else if ((Flags & PRINT_SIGN_SPACE) != 0) {
      Sign = ' ';
    }
  }

  SignLength = (Sign != '\0') ? 1 : 0;

  ZeroCount = 0;
  if ((Flags & PRINT_PRECISION) != 0) {
    if (Precision > DigitCount) {
      ZeroCount = Precision - DigitCount;
    }
  } else if (((Flags & PRINT_PAD_ZERO) != 0) && ((Flags & PRINT_LEFT_JUSTIFY) == 0)) {
    if (Width > TextLength + SignLength) {
      ZeroCount = Width - TextLength - SignLength;
    }
  }

  Total = SignLength + ZeroCount + TextLength;
  if (((Flags & PRINT_LEFT_JUSTIFY) == 0) && (Width > Total)) {
    PrintPad (Output, ' ', Width - Total);
  }

  if (Sign != '\0') {
    PrintPutChar (Output, Sign);
  }

  PrintPad (Output, '0', ZeroCount);
  while ((TextLength > 0) && !PrintIsFull (Output)) {
    TextLength--;
    PrintPutChar (Output, Digits[TextLength]);
  }

  if (((Flags & PRINT_LEFT_JUSTIFY) != 0) && (Width > Total)) {
    PrintPad (Output, ' ', Width - Total);
  }
}

/**
  Append a value as upper-case hexadecimal with at least Digits digits.

  @param[in,out] Output  The output.
  @param[in]     Value   The value.
  @param[in]     Digits  Least digits printed.
**/
STATIC
VOID
PrintHex (
  IN OUT PRINT_OUTPUT  *Output,
  IN     UINT64        Value,
  IN     UINTN         Digits
  )
{
  PrintNumber (Output, Value, FALSE, 16, PRINT_UPPER_CASE | PRINT_PRECISION, 0, Digits);
}

/**
  Format a GUID as 8-4-4-4-12 upper-case hexadecimal digits.

  @param[out] Text  Receives the text and its NUL.
  @param[in]  Guid  The GUID.
**/
STATIC
VOID
PrintFormatGuid (
  OUT CHAR8       Text[PRINT_GUID_LENGTH + 1],
  IN  CONST GUID  *Guid
  )
{
  PRINT_OUTPUT  Output;
  UINTN         Index;

  Output.Buffer = Text;
  Output.Limit  = PRINT_GUID_LENGTH;
  Output.Count  = 0;

  PrintHex (&Output, Guid->Data1, 8);
  PrintPutChar (&Output, '-');
  PrintHex (&Output, Guid->Data2, 4);
  PrintPutChar (&Output, '-');
  PrintHex (&Output, Guid->Data3, 4);
  PrintPutChar (&Output, '-');
  for (Index = 0; Index < 8; Index++) {
    if (Index == 2) {
      PrintPutChar (&Output, '-');
    }

    PrintHex (&Output, Guid->Data4[Index], 2);
  }

  Text[Output.Count] = '\0';
}

/**
  Find the text of a status, or format its value when it has none: at least
  eight upper-case hexadecimal digits of the whole 64-bit value.

  @param[out] Scratch  Room for the hexadecimal text and its NUL.
  @param[in]  Status   The status.

  @return  The text.
**/
STATIC
CONST CHAR8 *
PrintStatusText (
  OUT CHAR8          Scratch[PRINT_STATUS_HEX_LENGTH + 1],
  IN  RETURN_STATUS  Status
  )
{
  PRINT_OUTPUT   Output;
  RETURN_STATUS  Code;

  Code = Status & ~MAX_BIT;
  if (RETURN_ERROR (Status)) {
    if ((Code < ARRAY_SIZE (mStatusErrorText)) && (mStatusErrorText[Code] != NULL)) {
      return mStatusErrorText[Code];
    }
  } else if (Code < ARRAY_SIZE (mStatusWarningText)) {
    return mStatusWarningText[Code];
  }

  Output.Buffer = Scratch;
  Output.Limit  = PRINT_STATUS_HEX_LENGTH;
  Output.Count  = 0;
  PrintHex (&Output, Status, 8);
  Scratch[Output.Count] = '\0';
  return Scratch;
}

/**
  Read a decimal field (width or precision) of a directive.

  @param[in,out] Format  The format; moved past the digits.

  @return  The value, held at PRINT_MAX_FIELD.
**/
STATIC
UINTN
PrintReadField (
  IN OUT CONST CHAR8  **Format
  )
{
  UINTN  Value;

  Value = 0;
  while ((**Format >= '0') && (**Format <= '9')) {
    if (Value < PRINT_MAX_FIELD) {
      Value = Value * 10 + (UINTN)(**Format - '0');
      if (Value > PRINT_MAX_FIELD) {
        Value = PRINT_MAX_FIELD;
      }
    }

    (*Format)++;
  }

  return Value;
}

/**
  Format into an ASCII buffer.

  @param[out] StartOfBuffer  The output buffer.
  @param[in]  BufferSize     Size of the output buffer in bytes.
  @param[in]  FormatString   The format.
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
  PRINT_OUTPUT  Output;
  CONST CHAR8   *Format;
  CONST CHAR8   *Directive;
  UINT32        Flags;
  UINTN         Width;
  UINTN         Precision;
  INT32         Field;
  UINT64        Value;
  BOOLEAN       Negative;
  CONST CHAR8   *Ascii;
  CONST CHAR16  *Wide;
  CONST GUID    *Guid;
  CHAR8         Character[2];
  CHAR8         GuidText[PRINT_GUID_LENGTH + 1];
  CHAR8         StatusHex[PRINT_STATUS_HEX_LENGTH + 1];

  if ((StartOfBuffer == NULL) || (BufferSize == 0)) {
    return 0;
  }

  Output.Buffer = StartOfBuffer;
  Output.Limit  = BufferSize - 1;
  Output.Count  = 0;

  Format = FormatString;
  if (Format == NULL) {
    Format = "";
  }

  while ((*Format != '\0') && !PrintIsFull (&Output)) {
    if (*Format != '%') {
      PrintPutChar (&Output, *Format);
      Format++;
      continue;
    }

    Directive = Format;
    Format++;
    Flags     = 0;
    Width     = 0;
    Precision = 0;

    //
    // Flags, in any order.
    //
    for ( ; ; Format++) {
      if (*Format == '-') {
        Flags |= PRINT_LEFT_JUSTIFY;
      } else if (*Format == '+') {
        Flags |= PRINT_SIGN_ALWAYS;
      } else if (*Format == ' ') {
        Flags |= PRINT_SIGN_SPACE;
      } else if (*Format == '0') {
        Flags |= PRINT_PAD_ZERO;
      } else if (*Format == ',') {
        Flags |= PRINT_COMMA;
      } else {
        break;
      }
    }

    //
    // Width.
    //
    if (*Format == '*') {
      Field = (INT32)VA_ARG (Marker, UINT32);
      if (Field < 0) {
        Flags |= PRINT_LEFT_JUSTIFY;
        Width  = (UINTN)(-(INT64)Field);
      } else {
        Width = (UINTN)Field;
      }

      if (Width > PRINT_MAX_FIELD) {
        Width = PRINT_MAX_FIELD;
      }

      Format++;
    } else {
      Width = PrintReadField (&Format);
    }

    //
    // Precision.
    //
    if (*Format == '.') {
      Format++;
      Flags |= PRINT_PRECISION;
      if (*Format == '*') {
        Field = (INT32)VA_ARG (Marker, UINT32);
        if (Field < 0) {
          Flags &= ~PRINT_PRECISION;
        } else {
          Precision = ((UINTN)Field > PRINT_MAX_FIELD) ? PRINT_MAX_FIELD : (UINTN)Field;
        }

        Format++;
      } else {
        Precision = PrintReadField (&Format);
      }
    }

    //
    // Size prefix.
    //
    while ((*Format == 'l') || (*Format == 'L')) {
      Flags |= PRINT_LONG;
      Format++;
    }

    switch (*Format) {
      case 'a':
        Ascii = VA_ARG (Marker, CONST CHAR8 *);
        if (Ascii == NULL) {
          Ascii = mNullString;
        }

        PrintString (&Output, Ascii, NULL, Flags, Width, Precision);
        break;

      case 's':
      case 'S':
        Wide = VA_ARG (Marker, CONST CHAR16 *);
        if (Wide == NULL) {
          PrintString (&Output, mNullString, NULL, Flags, Width, Precision);
        } else {
          PrintString (&Output, NULL, Wide, Flags, Width, Precision);
        }

        break;

      case 'c':
        Character[0] = (CHAR8)(VA_ARG (Marker, UINT32) & 0xFF);
        Character[1] = '\0';
        PrintString (&Output, Character, NULL, Flags & ~PRINT_PRECISION, Width, 0);
        break;

      case 'd':
      case 'i':
        if ((Flags & PRINT_LONG) != 0) {
          Value = VA_ARG (Marker, UINT64);
        } else {
          Value = (UINT64)(INT64)(INT32)VA_ARG (Marker, UINT32);
        }

        Negative = (BOOLEAN)((INT64)Value < 0);
        if (Negative) {
          Value = 0 - Value;
        }

        PrintNumber (&Output, Value, Negative, 10, Flags | PRINT_SIGNED, Width, Precision);
        break;

      case 'u':
      case 'x':
      case 'X':
        if ((Flags & PRINT_LONG) != 0) {
          Value = VA_ARG (Marker, UINT64);
        } else {
          Value = VA_ARG (Marker, UINT32);
        }

        if (*Format == 'u') {
          PrintNumber (&Output, Value, FALSE, 10, Flags, Width, Precision);
        } else {
          if (*Format == 'X') {
            Flags |= PRINT_UPPER_CASE;
          }

          PrintNumber (&Output, Value, FALSE, 16, Flags & ~PRINT_COMMA, Width, Precision);
        }

        break;

      case 'p':
        Value = (UINT64)(UINTN)VA_ARG (Marker, VOID *);
        PrintNumber (
          &Output,
          Value,
          FALSE,
          16,
          (Flags & (PRINT_LEFT_JUSTIFY)) | PRINT_UPPER_CASE | PRINT_PRECISION,
          Width,
          sizeof (VOID *) * 2
          );
        break;

      case 'r':
        Ascii = PrintStatusText (StatusHex, VA_ARG (Marker, RETURN_STATUS));
        PrintString (&Output, Ascii, NULL, Flags & ~PRINT_PRECISION, Width, 0);
        break;

      case 'g':
        Guid = VA_ARG (Marker, CONST GUID *);
        if (Guid == NULL) {
          Ascii = mNullGuid;
        } else {
          PrintFormatGuid (GuidText, Guid);
          Ascii = GuidText;
        }

        PrintString (&Output, Ascii, NULL, Flags & ~PRINT_PRECISION, Width, 0);
        break;

      case '%':
        PrintPutChar (&Output, '%');
        break;

      case '\0':
        //
        // The format ends inside a directive: print what there is of it.
        //
        while ((Directive < Format) && !PrintIsFull (&Output)) {
          PrintPutChar (&Output, *Directive);
          Directive++;
        }

        continue;

      default:
        //
        // Unknown conversion: print the directive as written.
        //
        while ((Directive <= Format) && !PrintIsFull (&Output)) {
          PrintPutChar (&Output, *Directive);
          Directive++;
        }

        break;
    }

    Format++;
  }

  StartOfBuffer[Output.Count] = '\0';
  return Output.Count;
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
