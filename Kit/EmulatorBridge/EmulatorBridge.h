/** @file
  The one bridge between the host image and the emulator that boots it.

  The emulator bindings of IoLib, PciCf8Lib and BaseLib in the host image
  reach the emulated machine only through these functions; the emulator
  defines them and exports them to the images it loads. The firmware image
  never links them: its port I/O, cli/sti and int3 are trapped by the
  emulator and performed through the same functions.

  These are host functions, not firmware interfaces: they use the host's
  own C calling convention.
**/
#ifndef QOR_KIT_EMULATOR_BRIDGE_H_
#define QOR_KIT_EMULATOR_BRIDGE_H_

#include <stdint.h>

extern "C" {

/**
  Read an I/O port.

  @param[in] Port   The port.
  @param[in] Width  Access width in bytes: 1, 2 or 4.

  @return  The value read, zero-extended.
**/
uint32_t QorEmuPortRead (uint16_t Port, uint8_t Width);

/**
  Write an I/O port.

  @param[in] Port   The port.
  @param[in] Width  Access width in bytes: 1, 2 or 4.
  @param[in] Value  The value; only the low Width bytes are written.
**/
void QorEmuPortWrite (uint16_t Port, uint8_t Width, uint32_t Value);

/**
  Read a 32-bit memory-mapped register.

  @param[in] Address  The physical address.

  @return  The value read.
**/
uint32_t QorEmuMmioRead32 (uint64_t Address);

/**
  Write a 32-bit memory-mapped register.

  @param[in] Address  The physical address.
  @param[in] Value    The value.
**/
void QorEmuMmioWrite32 (uint64_t Address, uint32_t Value);

/**
  Read the interrupt flag of the virtual processor.

  @return  1 when interrupts are enabled, 0 when not.
**/
uint8_t QorEmuGetInterruptFlag (void);

/**
  Set or clear the interrupt flag of the virtual processor (sti/cli).

  @param[in] Enabled  1 to enable interrupts, 0 to disable them.
**/
void QorEmuSetInterruptFlag (uint8_t Enabled);

/**
  Report a breakpoint (int3); the emulator records it and resumes, as a
  debugger would.
**/
void QorEmuBreakpoint (void);

}

#endif
