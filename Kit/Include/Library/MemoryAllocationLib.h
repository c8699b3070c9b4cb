/** @file
  Memory allocation library over boot-services pool.
**/
#ifndef QOR_KIT_MEMORY_ALLOCATION_LIB_H_
#define QOR_KIT_MEMORY_ALLOCATION_LIB_H_

#include <Uefi.h>

/**
  Allocate boot-services data pool.

  @param[in] AllocationSize  Number of bytes.

  @return  The buffer, or NULL when the pool could not be taken.
**/
VOID *EFIAPI AllocatePool (IN UINTN AllocationSize);

/**
  Allocate zero-filled boot-services data pool.

  @param[in] AllocationSize  Number of bytes.

  @return  The buffer, or NULL when the pool could not be taken.
**/
VOID *EFIAPI AllocateZeroPool (IN UINTN AllocationSize);

/**
  Release pool taken by AllocatePool or AllocateZeroPool.

  @param[in] Buffer  The buffer.
**/
VOID EFIAPI FreePool (IN VOID *Buffer);

#endif
