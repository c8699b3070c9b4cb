/** @file
  Saving and restoring the interrupt state, written over the processor
  primitives of this library's binding (X64 or Emulator).
**/
#include <Library/BaseLib.h>

/**
  Disable interrupts and return their previous state.

  @return  The interrupt state before the call.
**/
BOOLEAN
EFIAPI
SaveAndDisableInterrupts (
  VOID
  )
{
  BOOLEAN  InterruptState;

  InterruptState = GetInterruptState ();
  DisableInterrupts ();
  return InterruptState;
}

/**
  Set the interrupt flag to a saved state.

  @param[in] InterruptState  TRUE to enable, FALSE to disable.

  @return  InterruptState.
**/
BOOLEAN
EFIAPI
SetInterruptState (
  IN BOOLEAN  InterruptState
  )
{
  if (InterruptState) {
    EnableInterrupts ();
  } else {
    DisableInterrupts ();
  }

  return InterruptState;
}
