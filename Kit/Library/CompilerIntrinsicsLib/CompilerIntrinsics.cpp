/** @file
  The memory routines the compilers call on their own, even in freestanding
  code: for structure copies and initialisers, and for loops they recognise.

  Every loop here moves bytes through volatile pointers, so the compiler can
  neither recognise it as one of these routines and call itself, nor widen
  it. In the host image these are hidden symbols of the image: they never
  interpose the C library of the emulator that loads it.
**/
#include <Base.h>

#if defined (QOR_HOST_IMAGE)
#define INTRINSIC_VISIBILITY  __attribute__ ((visibility ("hidden")))
#else
#define INTRINSIC_VISIBILITY
#endif

extern "C" {

/**
  Copy bytes between regions that do not overlap.

  @param[out] Destination  Where to copy to.
  @param[in]  Source       Where to copy from.
  @param[in]  Count        Number of bytes.

  @return  Destination.
**/
INTRINSIC_VISIBILITY
void *
memcpy (
  void        *Destination,
  const void  *Source,
  size_t      Count
  )
{
  volatile UINT8  *To;
  CONST UINT8     *From;

  To   = (volatile UINT8 *)Destination;
  From = (CONST UINT8 *)Source;
  while (Count-- != 0) {
    *To++ = *From++;
  }

  return Destination;
}

/**
  Copy bytes; the regions may overlap.

  @param[out] Destination  Where to copy to.
  @param[in]  Source       Where to copy from.
  @param[in]  Count        Number of bytes.

  @return  Destination.
**/
INTRINSIC_VISIBILITY
void *
memmove (
  void        *Destination,
  const void  *Source,
  size_t      Count
  )
{
  volatile UINT8  *To;
  CONST UINT8     *From;

  To   = (volatile UINT8 *)Destination;
  From = (CONST UINT8 *)Source;
  if (((UINTN)To > (UINTN)From) && ((UINTN)To - (UINTN)From < Count)) {
    while (Count != 0) {
      Count--;
      To[Count] = From[Count];
    }
  } else {
    while (Count-- != 0) {
      *To++ = *From++;
    }
  }

  return Destination;
}

/**
  Fill bytes with a value.

  @param[out] Destination  The buffer.
  @param[in]  Value        The value; its low byte is stored.
  @param[in]  Count        Number of bytes.

  @return  Destination.
**/
INTRINSIC_VISIBILITY
void *
memset (
  void    *Destination,
  int     Value,
  size_t  Count
  )
{
  volatile UINT8  *To;

  To = (volatile UINT8 *)Destination;
  while (Count-- != 0) {
    *To++ = (UINT8)Value;
  }

  return Destination;
}

/**
  Compare bytes.

  @param[in] First   The first buffer.
  @param[in] Second  The second buffer.
  @param[in] Count   Number of bytes.

  @return  0 when equal; otherwise the difference of the first bytes that
           differ, as unsigned byte values.
**/
INTRINSIC_VISIBILITY
int
memcmp (
  const void  *First,
  const void  *Second,
  size_t      Count
  )
{
  const volatile UINT8  *Left;
  const volatile UINT8  *Right;

  Left  = (const volatile UINT8 *)First;
  Right = (const volatile UINT8 *)Second;
  while (Count-- != 0) {
    UINT8  LeftByte  = *Left++;
    UINT8  RightByte = *Right++;
    if (LeftByte != RightByte) {
      return (int)LeftByte - (int)RightByte;
    }
  }

  return 0;
}

}
