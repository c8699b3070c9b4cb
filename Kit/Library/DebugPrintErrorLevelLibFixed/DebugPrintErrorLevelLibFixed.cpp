/** @file
  Debug level library with a fixed mask: every level passes. Linked until
  the image carries its own level library.
**/
#include <Base.h>
#include <Library/DebugPrintErrorLevelLib.h>

///
/// The fixed debug level mask.
///
#define DEBUG_PRINT_ERROR_LEVEL_FIXED  0xFFFFFFFFU

/**
  Return the debug level mask.

  @return  0xFFFFFFFF.
**/
UINT32
EFIAPI
GetDebugPrintErrorLevel (
  VOID
  )
{
  return DEBUG_PRINT_ERROR_LEVEL_FIXED;
}
