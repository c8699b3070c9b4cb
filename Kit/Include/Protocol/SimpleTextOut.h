/** @file
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL: the console output of the system table.
  Only OutputString is typed; the other members keep their positions.
**/
#ifndef QOR_KIT_PROTOCOL_SIMPLE_TEXT_OUT_H_
#define QOR_KIT_PROTOCOL_SIMPLE_TEXT_OUT_H_

#include <Uefi.h>

/**
  Write a string to the console.

  @param[in] This    The protocol instance.
  @param[in] String  NUL-terminated UTF-16 text.

  @retval EFI_SUCCESS  The string was written.
  @return              Another status of the console.
**/
typedef EFI_STATUS (EFIAPI *EFI_TEXT_STRING)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN CHAR16 *String);

struct _EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  VOID               *Reset;
  EFI_TEXT_STRING    OutputString;
  VOID               *TestString;
  VOID               *QueryMode;
  VOID               *SetMode;
  VOID               *SetAttribute;
  VOID               *ClearScreen;
  VOID               *SetCursorPosition;
  VOID               *EnableCursor;
  VOID               *Mode;
};

static_assert (OFFSET_OF (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 8, "OutputString is member 1");
static_assert (sizeof (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 80, "EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL size");

#endif
