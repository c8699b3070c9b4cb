/** @file
  Debug print level library: the run-time level mask that filters the
  image's debug messages, and EFI_DEBUG_MASK_PROTOCOL on the image handle so
  that other firmware can read or replace it.

  The mask comes from the build value InitialDebugLevel when that is not 0;
  otherwise from the build value FallbackDebugLevel (when the system table
  carries no configuration tables) or from the generic-variable GUID HOB
  (when it does); failing those, from the CMOS bytes 0x7A to 0x7D, read at
  the first query made at TPL_CALLBACK or below.

  The constructor is the first library constructor of the image: the
  boot-services table library has not run yet, so everything here goes
  through the system table the image was handed, never through gBS.
**/
#include <Uefi.h>
#include <Pi/PiHob.h>
#include <Guid/GenericVariable.h>
#include <Guid/HobList.h>
#include <Protocol/DebugMask.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugPrintErrorLevelLib.h>
#include <Library/IoLib.h>

#include "DebugPrintLevelLib.h"

//
// Build values of this library.
//

///
/// Starting mask; a value other than 0 is final.
///
constexpr UINT32  InitialDebugLevel = 0x00000000;

///
/// Used only when the system table has no configuration tables: when bit 63
/// is set, bits 0 to 31 are the mask.
///
constexpr UINT64  FallbackDebugLevel = 0x0000000000000000ULL;

//
// Real-time-clock CMOS: index port, data port and the bytes of the mask
// (little-endian, 0x7A is bits 0 to 7).
//
#define CMOS_INDEX_PORT             0x70
#define CMOS_DATA_PORT              0x71
#define CMOS_DEBUG_LEVEL_FIRST      0x7A
#define CMOS_DEBUG_LEVEL_BYTES      4

///
/// The smallest GUID HOB that holds the 64-bit item: header, name, item.
///
#define DEBUG_LEVEL_HOB_MIN_LENGTH  (sizeof (EFI_HOB_GUID_TYPE) + sizeof (UINT64))

static_assert (DEBUG_LEVEL_HOB_MIN_LENGTH == 32, "generic-variable HOB with its item");

//
// Library state, static for the life of the image.
//
constinit STATIC UINT32            mDebugLevel        = 0;
constinit STATIC BOOLEAN           mDebugLevelSettled = FALSE;
constinit STATIC EFI_SYSTEM_TABLE  *mDebugSystemTable = NULL;

/**
  Return the current mask through EFI_DEBUG_MASK_PROTOCOL. No source is
  consulted.

  @param[in]  This              The protocol instance.
  @param[out] CurrentDebugMask  Receives the mask, zero-extended.

  @retval EFI_SUCCESS            The mask was stored.
  @retval EFI_INVALID_PARAMETER  CurrentDebugMask is NULL.
**/
STATIC
EFI_STATUS
EFIAPI
GetDebugMask (
  IN     EFI_DEBUG_MASK_PROTOCOL  *This,
  IN OUT UINTN                    *CurrentDebugMask
  )
{
  (VOID)This;

  if (CurrentDebugMask == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  *CurrentDebugMask = (UINTN)mDebugLevel;
  return EFI_SUCCESS;
}

/**
  Replace the current mask through EFI_DEBUG_MASK_PROTOCOL. The level is not
  marked settled: while it is unsettled, the first query at TPL_CALLBACK or
  below still takes the mask from CMOS.

  @param[in] This          The protocol instance.
  @param[in] NewDebugMask  The new mask; its low 32 bits are kept.

  @retval EFI_SUCCESS  Always.
**/
STATIC
EFI_STATUS
EFIAPI
SetDebugMask (
  IN EFI_DEBUG_MASK_PROTOCOL  *This,
  IN UINTN                    NewDebugMask
  )
{
  (VOID)This;

  mDebugLevel = (UINT32)NewDebugMask;
  return EFI_SUCCESS;
}

///
/// The instance installed on the image handle.
///
constinit STATIC EFI_DEBUG_MASK_PROTOCOL  mDebugMask = {
  EFI_DEBUG_MASK_REVISION,
  GetDebugMask,
  SetDebugMask
};

/**
  Read one CMOS byte.

  @param[in] Index  The CMOS index.

  @return  The byte.
**/
STATIC
UINT8
ReadCmos (
  IN UINT8  Index
  )
{
  IoWrite8 (CMOS_INDEX_PORT, Index);
  return IoRead8 (CMOS_DATA_PORT);
}

/**
  Look for the generic-variable GUID HOB in a HOB list and take the mask
  from its 64-bit item.

  The list is bounded by the handoff HOB that leads it, which gives the
  address of the end HOB: nothing at or past that address is read, and a
  list that does not start with a handoff HOB is not walked. The walk ends
  at the end HOB, at a HOB whose length is shorter than the generic header
  (a zero length would never move on), and at a HOB that claims to run
  past the end. A GUID HOB too short to hold its name and the item is
  passed over.

  @param[in] HobList  The first HOB of the list.
**/
STATIC
VOID
TakeDebugLevelFromHobList (
  IN CONST VOID  *HobList
  )
{
  UINTN                       Position;
  UINTN                       Limit;
  EFI_HOB_GENERIC_HEADER      Header;
  EFI_HOB_HANDOFF_INFO_TABLE  Handoff;
  EFI_HOB_GUID_TYPE           GuidHob;
  UINT64                      Item;

  //
  // The headers are copied out rather than read in place: a list with a
  // length that is not a multiple of 8 leaves later HOBs unaligned.
  //
  Position = (UINTN)HobList;
  CopyMem (&Header, (CONST VOID *)Position, sizeof (Header));
  if ((Header.HobType != EFI_HOB_TYPE_HANDOFF) || (Header.HobLength < sizeof (EFI_HOB_HANDOFF_INFO_TABLE))) {
    return;
  }

  CopyMem (&Handoff, (CONST VOID *)Position, sizeof (Handoff));
  Limit = (UINTN)Handoff.EfiEndOfHobList;
  if (Limit < Position) {
    return;
  }

  for ( ; ; Position += Header.HobLength) {
    if (Limit - Position < sizeof (Header)) {
      return;
    }

    CopyMem (&Header, (CONST VOID *)Position, sizeof (Header));
    if (Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return;
    }

    if ((Header.HobLength < sizeof (EFI_HOB_GENERIC_HEADER)) || (Header.HobLength > Limit - Position)) {
      return;
    }

    if ((Header.HobType != EFI_HOB_TYPE_GUID_EXTENSION) || (Header.HobLength < DEBUG_LEVEL_HOB_MIN_LENGTH)) {
      continue;
    }

    CopyMem (&GuidHob, (CONST VOID *)Position, sizeof (GuidHob));
    if (CompareGuid (&GuidHob.Name, &gEfiGenericVariableGuid)) {
      CopyMem (&Item, (CONST VOID *)(Position + sizeof (EFI_HOB_GUID_TYPE)), sizeof (Item));
      mDebugLevelSettled = TRUE;
      mDebugLevel        = (UINT32)Item;
      return;
    }
  }
}

/**
  Return the current debug level mask.

  Until the level is settled, a query made at TPL_CALLBACK or below takes
  the mask from CMOS bytes 0x7A to 0x7D and settles it; a query from a
  higher priority returns the mask as it stands and asks again next time.

  @return  The mask; InitialDebugLevel before the constructor has run.
**/
UINT32
EFIAPI
GetDebugPrintErrorLevel (
  VOID
  )
{
  EFI_BOOT_SERVICES  *BootServices;
  EFI_TPL            CurrentTpl;
  UINT32             Level;
  UINTN              Index;

  if (mDebugSystemTable == NULL) {
    return InitialDebugLevel;
  }

  if (!mDebugLevelSettled) {
    //
    // The current priority is only learnt by raising it: raise to the top
    // and restore at once.
    //
    BootServices = mDebugSystemTable->BootServices;
    CurrentTpl   = BootServices->RaiseTPL (TPL_HIGH_LEVEL);
    BootServices->RestoreTPL (CurrentTpl);

    if (CurrentTpl <= TPL_CALLBACK) {
      mDebugLevelSettled = TRUE;
      Level              = 0;
      for (Index = 0; Index < CMOS_DEBUG_LEVEL_BYTES; Index++) {
        Level |= (UINT32)ReadCmos ((UINT8)(CMOS_DEBUG_LEVEL_FIRST + Index)) << (8 * Index);
      }

      mDebugLevel = Level;
    }
  }

  return mDebugLevel;
}

/**
  Decide the debug level mask from the build values or the GUID HOB, and
  install EFI_DEBUG_MASK_PROTOCOL on the image handle through the boot
  services of SystemTable.

  @param[in] ImageHandle  The image handle.
  @param[in] SystemTable  The system table handed to the image.

  @return  The status of InstallMultipleProtocolInterfaces.
**/
EFI_STATUS
EFIAPI
DebugPrintLevelLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS               Status;
  EFI_CONFIGURATION_TABLE  *Table;
  UINTN                    Index;

  mDebugLevel = InitialDebugLevel;
  if (mDebugLevel != 0) {
    mDebugLevelSettled = TRUE;
  } else if (SystemTable->NumberOfTableEntries == 0) {
    if ((FallbackDebugLevel & MAX_BIT) != 0) {
      mDebugLevelSettled = TRUE;
      mDebugLevel        = (UINT32)FallbackDebugLevel;
    }
  } else {
    Table = SystemTable->ConfigurationTable;
    for (Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
      if (CompareGuid (&Table[Index].VendorGuid, &gEfiHobListGuid)) {
        if (Table[Index].VendorTable != NULL) {
          TakeDebugLevelFromHobList (Table[Index].VendorTable);
        }

        break;
      }
    }
  }

  mDebugSystemTable = SystemTable;

  Status = SystemTable->BootServices->InstallMultipleProtocolInterfaces (
                                        &ImageHandle,
                                        &gEfiDebugMaskProtocolGuid,
                                        &mDebugMask,
                                        NULL
                                        );

  //
  // The first query: with no source found so far, CMOS decides here when
  // the image runs at TPL_CALLBACK or below.
  //
  (VOID)GetDebugPrintErrorLevel ();

  return Status;
}

/**
  Uninstall EFI_DEBUG_MASK_PROTOCOL from the image handle. The image glue
  calls it only when the driver's entry routine fails.

  @param[in] ImageHandle  The image handle.
  @param[in] SystemTable  The system table handed to the image.

  @return  The status of UninstallMultipleProtocolInterfaces.
**/
EFI_STATUS
EFIAPI
DebugPrintLevelLibDestructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  return SystemTable->BootServices->UninstallMultipleProtocolInterfaces (
                                      ImageHandle,
                                      &gEfiDebugMaskProtocolGuid,
                                      &mDebugMask,
                                      NULL
                                      );
}
