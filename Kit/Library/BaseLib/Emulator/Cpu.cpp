/** @file
  Processor primitives of the base library for the host image: the
  breakpoint and the interrupt flag of the emulated processor, reached
  through the emulator bridge.
**/
#include <Base.h>
#include <EmulatorBridge.h>
#include <Library/BaseLib.h>

/**
  Stop at a breakpoint: the emulator records it and resumes.
**/
VOID
EFIAPI
CpuBreakpoint (
  VOID
  )
{
  QorEmuBreakpoint ();
}

/**
  Loop forever. The loop reads a volatile so that a debugger can change it
  and let the image go on.
**/
VOID
EFIAPI
CpuDeadLoop (
  VOID
  )
{
  volatile UINTN  Index;

  for (Index = 0; Index == 0;) {
  }
}

/**
  Clear the interrupt flag of the emulated processor.
**/
VOID
EFIAPI
DisableInterrupts (
  VOID
  )
{
  QorEmuSetInterruptFlag (0);
}

/**
  Set the interrupt flag of the emulated processor.
**/
VOID
EFIAPI
EnableInterrupts (
  VOID
  )
{
  QorEmuSetInterruptFlag (1);
}

/**
  Read the interrupt flag of the emulated processor.

  @retval TRUE   Interrupts are enabled.
  @retval FALSE  Interrupts are disabled.
**/
BOOLEAN
EFIAPI
GetInterruptState (
  VOID
  )
{
  return (BOOLEAN)(QorEmuGetInterruptFlag () != 0);
}
