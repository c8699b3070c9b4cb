/** @file
  Processor primitives of the base library for the firmware image (x64):
  breakpoint, dead loop and the interrupt flag, with the instructions
  themselves.
**/
#include <Base.h>
#include <Library/BaseLib.h>

///
/// Interrupt-enable flag (IF) of RFLAGS.
///
#define RFLAGS_IF  0x200ULL

/**
  Stop at a breakpoint (int3).
**/
VOID
EFIAPI
CpuBreakpoint (
  VOID
  )
{
  __asm__ __volatile__ ("int3" ::: "memory");
}

/**
  Loop forever. The loop reads a volatile so that a debugger can change it
  and let the processor go on.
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
  Clear the interrupt flag (cli).
**/
VOID
EFIAPI
DisableInterrupts (
  VOID
  )
{
  __asm__ __volatile__ ("cli" ::: "memory");
}

/**
  Set the interrupt flag (sti).
**/
VOID
EFIAPI
EnableInterrupts (
  VOID
  )
{
  __asm__ __volatile__ ("sti" ::: "memory");
}

/**
  Read the interrupt flag from RFLAGS.

  @retval TRUE   Interrupts are enabled.
  @retval FALSE  Interrupts are disabled.
**/
BOOLEAN
EFIAPI
GetInterruptState (
  VOID
  )
{
  UINT64  Flags;

  __asm__ __volatile__ (
    "pushfq\n\t"
    "popq %0"
    : "=r" (Flags)
    :
    : "memory"
    );

  return (BOOLEAN)((Flags & RFLAGS_IF) != 0);
}
