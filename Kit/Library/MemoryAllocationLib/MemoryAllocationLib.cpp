/** @file
  Memory allocation library over boot-services pool: every buffer is
  boot-services data taken from gBS.
**/
#include <Uefi.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

/**
  Allocate boot-services data pool.

  @param[in] AllocationSize  Number of bytes.

  @return  The buffer, or NULL when the pool could not be taken.
**/
VOID *
EFIAPI
AllocatePool (
  IN UINTN  AllocationSize
  )
{
  EFI_STATUS  Status;
  VOID        *Memory;

  Memory = NULL;
  Status = gBS->AllocatePool (EfiBootServicesData, AllocationSize, &Memory);
  if (EFI_ERROR (Status)) {
    return NULL;
  }

  return Memory;
}

/**
  Allocate zero-filled boot-services data pool.

  @param[in] AllocationSize  Number of bytes.

  @return  The buffer, or NULL when the pool could not be taken.
**/
VOID *
EFIAPI
AllocateZeroPool (
  IN UINTN  AllocationSize
  )
{
  VOID  *Memory;

  Memory = AllocatePool (AllocationSize);
  if (Memory != NULL) {
    ZeroMem (Memory, AllocationSize);
  }

  return Memory;
}

/**
  Release pool taken by AllocatePool or AllocateZeroPool. A failure of the
  boot service raises the EFI-error assertion.

  @param[in] Buffer  The buffer.
**/
VOID
EFIAPI
FreePool (
  IN VOID  *Buffer
  )
{
  EFI_STATUS  Status;

  Status = gBS->FreePool (Buffer);
  ASSERT_EFI_ERROR (Status);
}
