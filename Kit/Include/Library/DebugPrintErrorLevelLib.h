/** @file
  Source of the run-time debug level mask used by DebugPrint.
**/
#ifndef QOR_KIT_DEBUG_PRINT_ERROR_LEVEL_LIB_H_
#define QOR_KIT_DEBUG_PRINT_ERROR_LEVEL_LIB_H_

#include <Base.h>

/**
  Return the current debug level mask.

  @return  The mask; a message of level E prints when E AND the mask is not 0.
**/
UINT32 EFIAPI GetDebugPrintErrorLevel (VOID);

#endif
