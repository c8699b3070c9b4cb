/** @file
  Base memory library: copy, fill, compare.
**/
#ifndef QOR_KIT_BASE_MEMORY_LIB_H_
#define QOR_KIT_BASE_MEMORY_LIB_H_

#include <Base.h>

/**
  Copy bytes; the regions may overlap.

  @param[out] DestinationBuffer  Where to copy to.
  @param[in]  SourceBuffer       Where to copy from.
  @param[in]  Length             Number of bytes.

  @return  DestinationBuffer.
**/
VOID *EFIAPI CopyMem (OUT VOID *DestinationBuffer, IN CONST VOID *SourceBuffer, IN UINTN Length);

/**
  Fill bytes with a value.

  @param[out] Buffer  The buffer.
  @param[in]  Length  Number of bytes.
  @param[in]  Value   The byte value.

  @return  Buffer.
**/
VOID *EFIAPI SetMem (OUT VOID *Buffer, IN UINTN Length, IN UINT8 Value);

/**
  Fill bytes with zero.

  @param[out] Buffer  The buffer.
  @param[in]  Length  Number of bytes.

  @return  Buffer.
**/
VOID *EFIAPI ZeroMem (OUT VOID *Buffer, IN UINTN Length);

/**
  Compare bytes.

  @param[in] DestinationBuffer  The first buffer.
  @param[in] SourceBuffer       The second buffer.
  @param[in] Length             Number of bytes.

  @return  0 when equal; otherwise the difference of the first bytes that differ.
**/
INTN EFIAPI CompareMem (IN CONST VOID *DestinationBuffer, IN CONST VOID *SourceBuffer, IN UINTN Length);

/**
  Compare two GUIDs.

  @param[in] Guid1  The first GUID.
  @param[in] Guid2  The second GUID.

  @retval TRUE   The GUIDs are equal.
  @retval FALSE  They differ.
**/
BOOLEAN EFIAPI CompareGuid (IN CONST GUID *Guid1, IN CONST GUID *Guid2);

#endif
