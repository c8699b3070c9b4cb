/** @file
  Base memory library: copy, fill and compare bytes, compare GUIDs.

  Byte-wise and self-contained, so that it can sit below every other library
  of the image, the compiler's own memory intrinsics included.
**/
#include <Base.h>
#include <Library/BaseMemoryLib.h>

/**
  Copy bytes; the regions may overlap. When the destination starts inside
  the source the copy runs from the last byte down, so every source byte is
  read before it is overwritten.

  @param[out] DestinationBuffer  Where to copy to.
  @param[in]  SourceBuffer       Where to copy from.
  @param[in]  Length             Number of bytes.

  @return  DestinationBuffer.
**/
VOID *
EFIAPI
CopyMem (
  OUT VOID       *DestinationBuffer,
  IN  CONST VOID *SourceBuffer,
  IN  UINTN      Length
  )
{
  UINT8        *Destination;
  CONST UINT8  *Source;
  UINTN        Index;

  Destination = (UINT8 *)DestinationBuffer;
  Source      = (CONST UINT8 *)SourceBuffer;

  if ((Length == 0) || (Destination == Source)) {
    return DestinationBuffer;
  }

  if (((UINTN)Destination > (UINTN)Source) && ((UINTN)Destination - (UINTN)Source < Length)) {
    for (Index = Length; Index > 0; Index--) {
      Destination[Index - 1] = Source[Index - 1];
    }
  } else {
    for (Index = 0; Index < Length; Index++) {
      Destination[Index] = Source[Index];
    }
  }

  return DestinationBuffer;
}

/**
  Fill bytes with a value.

  @param[out] Buffer  The buffer.
  @param[in]  Length  Number of bytes.
  @param[in]  Value   The byte value.

  @return  Buffer.
**/
VOID *
EFIAPI
SetMem (
  OUT VOID  *Buffer,
  IN  UINTN Length,
  IN  UINT8 Value
  )
{
  UINT8  *Bytes;
  UINTN  Index;

  Bytes = (UINT8 *)Buffer;
  for (Index = 0; Index < Length; Index++) {
    Bytes[Index] = Value;
  }

  return Buffer;
}

/**
  Fill bytes with zero.

  @param[out] Buffer  The buffer.
  @param[in]  Length  Number of bytes.

  @return  Buffer.
**/
VOID *
EFIAPI
ZeroMem (
  OUT VOID  *Buffer,
  IN  UINTN Length
  )
{
  return SetMem (Buffer, Length, 0);
}

/**
  Compare bytes.

  @param[in] DestinationBuffer  The first buffer.
  @param[in] SourceBuffer       The second buffer.
  @param[in] Length             Number of bytes.

  @return  0 when equal; otherwise the difference of the first bytes that
           differ (first minus second, as unsigned byte values).
**/
INTN
EFIAPI
CompareMem (
  IN CONST VOID  *DestinationBuffer,
  IN CONST VOID  *SourceBuffer,
  IN UINTN       Length
  )
{
  CONST UINT8  *First;
  CONST UINT8  *Second;
  UINTN        Index;

  First  = (CONST UINT8 *)DestinationBuffer;
  Second = (CONST UINT8 *)SourceBuffer;
  for (Index = 0; Index < Length; Index++) {
    if (First[Index] != Second[Index]) {
      return (INTN)First[Index] - (INTN)Second[Index];
    }
  }

  return 0;
}

/**
  Compare two GUIDs byte for byte.

  @param[in] Guid1  The first GUID.
  @param[in] Guid2  The second GUID.

  @retval TRUE   The GUIDs are equal.
  @retval FALSE  They differ.
**/
BOOLEAN
EFIAPI
CompareGuid (
  IN CONST GUID  *Guid1,
  IN CONST GUID  *Guid2
  )
{
  return (BOOLEAN)(CompareMem (Guid1, Guid2, sizeof (GUID)) == 0);
}
