/** @file
  Private definitions of the CPU voltage-regulator setting provider.
**/
#ifndef QOR_CPU_VR_DXE_PRIVATE_H_
#define QOR_CPU_VR_DXE_PRIVATE_H_

#include <Uefi.h>
#include <Protocol/QorCpuVrDxe.h>
#include <Protocol/PlatformInfo.h>
#include <Protocol/CpuInfo.h>
#include <Protocol/SetupString.h>

#define QOR_CPU_VR_PRIVATE_DATA_SIGNATURE  SIGNATURE_32 ('Q', 'C', 'V', 'R')

///
/// Context of the installed protocol; one static instance for the life of
/// the image.
///
typedef struct {
  UINTN                      Signature;
  UINT32                     Version;
  EFI_HANDLE                 Handle;
  QOR_CPU_VR_DXE_PROTOCOL    Protocol;
} QOR_CPU_VR_PRIVATE_DATA;

static_assert (OFFSET_OF (QOR_CPU_VR_PRIVATE_DATA, Signature) == 0, "Signature");
static_assert (OFFSET_OF (QOR_CPU_VR_PRIVATE_DATA, Version) == 8, "Version");
static_assert (OFFSET_OF (QOR_CPU_VR_PRIVATE_DATA, Handle) == 16, "Handle");
static_assert (OFFSET_OF (QOR_CPU_VR_PRIVATE_DATA, Protocol) == 24, "Protocol");

///
/// Setting words: low byte 0xF9, high byte the step.
///
#define VR_SETTING_DEFAULT  ((UINT16)0x00F9)
#define VR_SETTING_STEP_F8  ((UINT16)0xF8F9)
#define VR_SETTING_STEP_FA  ((UINT16)0xFAF9)
#define VR_SETTING_STEP_FB  ((UINT16)0xFBF9)
#define VR_SETTING_STEP_FC  ((UINT16)0xFCF9)
#define VR_SETTING_STEP_FD  ((UINT16)0xFDF9)
#define VR_SETTING_STEP_FE  ((UINT16)0xFEF9)

///
/// Power value the entry starts from; the processor query overwrites it
/// when at least one socket holds a processor.
///
#define VR_POWER_START  0xFFFFULL

///
/// Name and value of the processor power/performance profile setting.
///
#define VR_PROFILE_SETTING_NAME   u"ProcPwrPerf"
#define VR_PROFILE_MAX_PERF       u"MaxPerf"

///
/// First size tried when reading a setup string.
///
#define SETUP_STRING_FIRST_SIZE  32

/**
  Entry routine of the driver: decide the setting and install the protocol.

  @param[in] ImageHandle  The image handle (not used).
  @param[in] SystemTable  The system table (not used; gBS is used).

  @return  The status of InstallMultipleProtocolInterfaces, or EFI_SUCCESS
           when the platform does not support the feature.
**/
EFI_STATUS EFIAPI QorCpuVrDxeEntryPoint (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

/**
  Ask the platform whether the CPU VR setting feature is supported.

  @retval TRUE   The platform information protocol answered 1 for feature 22.
  @retval FALSE  Any other answer, or no platform information protocol.
**/
BOOLEAN EFIAPI IsVrFeatureSupported (VOID);

/**
  Ask whether the processor profile chosen in setup is "MaxPerf".

  @retval TRUE   The setting reads "MaxPerf" up to its first NUL.
  @retval FALSE  Another value, or the setting could not be read.
**/
BOOLEAN EFIAPI IsMaxPerfProfile (VOID);

/**
  Read the platform identifier from the platform data block.

  @param[out] PlatformId  Receives the identifier.

  @retval EFI_SUCCESS            The identifier was read.
  @retval EFI_INVALID_PARAMETER  PlatformId is NULL.
  @retval EFI_DEVICE_ERROR       The platform returned no data block.
  @return                        The status of locating the platform protocol.
**/
EFI_STATUS EFIAPI GetPlatformId (OUT UINT16 *PlatformId);

/**
  Lower a power value to the lowest rating among the populated sockets.

  @param[in,out] Power  In: the start value. Out: the lowest rating, or the
                        start value when no socket holds a processor.

  @retval EFI_SUCCESS            The sockets were walked.
  @retval EFI_INVALID_PARAMETER  Power is NULL.
  @retval EFI_DEVICE_ERROR       The summary or a socket record could not be read.
  @return                        The error status of locating the CPU protocol.
**/
EFI_STATUS EFIAPI GetMinSocketPower (IN OUT UINT64 *Power);

/**
  Read a setup string into a new NUL-terminated buffer.

  @param[in]  Name   UTF-16 name of the setting.
  @param[out] Value  Receives the string; the caller owns it and frees it
                     with FreePool.

  @retval EFI_SUCCESS            The string was read.
  @retval EFI_INVALID_PARAMETER  Name or Value is NULL.
  @retval EFI_OUT_OF_RESOURCES   A buffer could not be allocated.
  @retval EFI_DEVICE_ERROR       The store reported more bytes than it was given room for.
  @return                        The error status of the setup string store.
**/
EFI_STATUS EFIAPI ReadSetupString (IN CONST CHAR16 *Name, OUT CHAR16 **Value);

/**
  Read the raw bytes of a setup setting of the processor namespace.

  @param[in]     Name    UTF-16 name of the setting.
  @param[out]    Buffer  Receives the bytes.
  @param[in,out] Size    In: size of Buffer. Out: bytes of the value.

  @retval EFI_SUCCESS            The bytes were read (a warning of the store counts as success).
  @retval EFI_INVALID_PARAMETER  An argument is NULL.
  @retval EFI_BUFFER_TOO_SMALL   Buffer is short; Size holds the size needed.
  @return                        The error status of the setup string store.
**/
EFI_STATUS EFIAPI GetSetupStringRaw (IN CONST CHAR16 *Name, OUT VOID *Buffer, IN OUT UINT16 *Size);

/**
  Choose the setting word for a platform and a lowest socket power rating.

  @param[in] PlatformId  The platform identifier.
  @param[in] Power       The lowest socket power rating.

  @return  The setting word.
**/
UINT16 EFIAPI SelectVrSetting (IN UINT16 PlatformId, IN UINT64 Power);

/**
  Return the protocol version.

  @return  0x10.
**/
UINT32 EFIAPI QorCpuVrGetVersion (VOID);

/**
  Build the setting list: the static head node for socket 0 and one pool
  node for every further populated socket.

  @param[out] List  Receives the head of the list.

  @retval EFI_SUCCESS            The list was built.
  @retval EFI_INVALID_PARAMETER  List is NULL.
  @retval EFI_DEVICE_ERROR       The summary or a socket record could not be read.
  @retval EFI_OUT_OF_RESOURCES   A node could not be allocated.
  @return                        The error status of locating the CPU protocol.
**/
EFI_STATUS EFIAPI QorCpuVrGetVrSettingList (OUT VR_SETTING_NODE **List);

#endif
