/** @file
  Call-site contract of the platform information protocol, a closed protocol
  of another driver of the platform. Only the members called by this package
  are typed; the others keep their positions as opaque pointers.

  Neither called member takes an interface pointer.
**/
#ifndef QOR_KIT_PROTOCOL_PLATFORM_INFO_H_
#define QOR_KIT_PROTOCOL_PLATFORM_INFO_H_

#include <Uefi.h>

#define PLATFORM_INFO_PROTOCOL_GUID \
  { 0x87C6B749, 0x63CF, 0x430D, { 0x87, 0xB8, 0xE8, 0xCB, 0xDC, 0x87, 0x39, 0xE2 } }

///
/// Feature code of the CPU voltage-regulator setting.
///
#define PLATFORM_FEATURE_CPU_VR  22

///
/// The platform data block; only PlatformId is read.
///
typedef struct {
  UINT8     Reserved[0x32];
  UINT16    PlatformId;
} PLATFORM_DATA_BLOCK;

static_assert (OFFSET_OF (PLATFORM_DATA_BLOCK, PlatformId) == 0x32, "PlatformId offset");

/**
  Return the platform data block.

  @param[out] DataBlock  Receives the address of the platform data block.

  @return  A status that callers do not look at.
**/
typedef EFI_STATUS (EFIAPI *PLATFORM_INFO_GET_PLATFORM_DATA)(OUT PLATFORM_DATA_BLOCK **DataBlock);

/**
  Ask whether a platform feature is supported.

  @param[in] FeatureCode  The feature asked about.

  @return  1 when the feature is supported; any other value when not.
**/
typedef UINT8 (EFIAPI *PLATFORM_INFO_IS_FEATURE_SUPPORTED)(IN UINTN FeatureCode);

typedef struct {
  VOID                                  *Member0;
  PLATFORM_INFO_GET_PLATFORM_DATA       GetPlatformData;
  VOID                                  *Member2;
  VOID                                  *Member3;
  VOID                                  *Member4;
  VOID                                  *Member5;
  PLATFORM_INFO_IS_FEATURE_SUPPORTED    IsFeatureSupported;
} PLATFORM_INFO_PROTOCOL;

static_assert (OFFSET_OF (PLATFORM_INFO_PROTOCOL, GetPlatformData) == 1 * 8, "GetPlatformData is member 1");
static_assert (OFFSET_OF (PLATFORM_INFO_PROTOCOL, IsFeatureSupported) == 6 * 8, "IsFeatureSupported is member 6");
static_assert (sizeof (PLATFORM_INFO_PROTOCOL) == 7 * 8, "PLATFORM_INFO_PROTOCOL size");

extern EFI_GUID  gPlatformInfoProtocolGuid;

#endif
