/** @file
  Base library: strings, interrupt flag and breakpoint primitives.
**/
#ifndef QOR_KIT_BASE_LIB_H_
#define QOR_KIT_BASE_LIB_H_

#include <Base.h>

/**
  Compare two NUL-terminated UTF-16 strings.

  @param[in] FirstString   The first string.
  @param[in] SecondString  The second string.

  @return  0 when equal; otherwise the difference of the first characters
           that differ (first minus second).
**/
INTN EFIAPI StrCmp (IN CONST CHAR16 *FirstString, IN CONST CHAR16 *SecondString);

/**
  Length of a NUL-terminated UTF-16 string in characters.

  @param[in] String  The string.

  @return  The number of characters before the NUL.
**/
UINTN EFIAPI StrLen (IN CONST CHAR16 *String);

/**
  Length of a NUL-terminated ASCII string in characters.

  @param[in] String  The string.

  @return  The number of characters before the NUL.
**/
UINTN EFIAPI AsciiStrLen (IN CONST CHAR8 *String);

/** Stop at a breakpoint (int3). **/
VOID EFIAPI CpuBreakpoint (VOID);

/** Loop forever; used only when a build asks for a dead loop on assertion. **/
VOID EFIAPI CpuDeadLoop (VOID);

/** Clear the interrupt flag (cli). **/
VOID EFIAPI DisableInterrupts (VOID);

/** Set the interrupt flag (sti). **/
VOID EFIAPI EnableInterrupts (VOID);

/**
  Read the interrupt flag.

  @retval TRUE   Interrupts are enabled.
  @retval FALSE  Interrupts are disabled.
**/
BOOLEAN EFIAPI GetInterruptState (VOID);

/**
  Disable interrupts and return their previous state.

  @return  The interrupt state before the call.
**/
BOOLEAN EFIAPI SaveAndDisableInterrupts (VOID);

/**
  Set the interrupt flag to a saved state.

  @param[in] InterruptState  TRUE to enable, FALSE to disable.

  @return  InterruptState.
**/
BOOLEAN EFIAPI SetInterruptState (IN BOOLEAN InterruptState);

#endif
