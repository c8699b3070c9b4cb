/** @file
  Debug library, serial-port instance: messages and assertion reports are
  formatted with the print library into a buffer on the stack and written
  with SerialPortWrite.

  The build's debug property mask (PCD_DEBUG_PROPERTY_MASK) and fixed
  print-level filter (PCD_FIXED_DEBUG_PRINT_ERROR_LEVEL) are answered here;
  the run-time level mask comes from GetDebugPrintErrorLevel.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/DebugPrintErrorLevelLib.h>
#include <Library/PrintLib.h>
#include <Library/SerialPortLib.h>

/**
  Print a message when its level passes the run-time level mask.

  @param[in] ErrorLevel  The level of the message.
  @param[in] Format      The format, followed by its arguments.
**/
VOID
EFIAPI
DebugPrint (
  IN UINTN        ErrorLevel,
  IN CONST CHAR8  *Format,
  ...
  )
{
  CHAR8    Buffer[MAX_DEBUG_MESSAGE_LENGTH];
  VA_LIST  Marker;

  if ((ErrorLevel & GetDebugPrintErrorLevel ()) == 0) {
    return;
  }

  VA_START (Marker, Format);
  AsciiVSPrint (Buffer, sizeof (Buffer), Format, Marker);
  VA_END (Marker);

  SerialPortWrite ((UINT8 *)Buffer, AsciiStrLen (Buffer));
}

/**
  Report a failed assertion: print "ASSERT file(line): description" and,
  as the property mask says, stop at a breakpoint or loop. The report is
  written whatever the level masks say.

  @param[in] FileName     Source file of the assertion.
  @param[in] LineNumber   Line of the assertion.
  @param[in] Description  The failed expression.
**/
VOID
EFIAPI
DebugAssert (
  IN CONST CHAR8  *FileName,
  IN UINTN        LineNumber,
  IN CONST CHAR8  *Description
  )
{
  CHAR8  Buffer[MAX_DEBUG_MESSAGE_LENGTH];

  AsciiSPrint (Buffer, sizeof (Buffer), "ASSERT %a(%d): %a\n", FileName, (INT32)LineNumber, Description);
  SerialPortWrite ((UINT8 *)Buffer, AsciiStrLen (Buffer));

  if ((PCD_DEBUG_PROPERTY_MASK & DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED) != 0) {
    CpuBreakpoint ();
  } else if ((PCD_DEBUG_PROPERTY_MASK & DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED) != 0) {
    CpuDeadLoop ();
  }
}

/**
  Tell whether assertions are enabled in the property mask.

  @retval TRUE   DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED is set.
  @retval FALSE  It is clear.
**/
BOOLEAN
EFIAPI
DebugAssertEnabled (
  VOID
  )
{
  return (BOOLEAN)((PCD_DEBUG_PROPERTY_MASK & DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED) != 0);
}

/**
  Tell whether debug messages are enabled in the property mask.

  @retval TRUE   DEBUG_PROPERTY_DEBUG_PRINT_ENABLED is set.
  @retval FALSE  It is clear.
**/
BOOLEAN
EFIAPI
DebugPrintEnabled (
  VOID
  )
{
  return (BOOLEAN)((PCD_DEBUG_PROPERTY_MASK & DEBUG_PROPERTY_DEBUG_PRINT_ENABLED) != 0);
}

/**
  Tell whether debug code is enabled in the property mask.

  @retval TRUE   DEBUG_PROPERTY_DEBUG_CODE_ENABLED is set.
  @retval FALSE  It is clear.
**/
BOOLEAN
EFIAPI
DebugCodeEnabled (
  VOID
  )
{
  return (BOOLEAN)((PCD_DEBUG_PROPERTY_MASK & DEBUG_PROPERTY_DEBUG_CODE_ENABLED) != 0);
}

/**
  Test a level against the build's fixed print-level filter.

  @param[in] ErrorLevel  The level.

  @retval TRUE   The level passes the fixed filter.
  @retval FALSE  It does not.
**/
BOOLEAN
EFIAPI
DebugPrintLevelEnabled (
  IN CONST UINTN  ErrorLevel
  )
{
  return (BOOLEAN)((ErrorLevel & PCD_FIXED_DEBUG_PRINT_ERROR_LEVEL) != 0);
}

/**
  Constructor of the serial instance: prepares the serial port.

  @return  The status of SerialPortInitialize.
**/
RETURN_STATUS
EFIAPI
BaseDebugLibSerialPortConstructor (
  VOID
  )
{
  return SerialPortInitialize ();
}
