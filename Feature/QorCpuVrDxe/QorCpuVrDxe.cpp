/** @file
  CPU voltage-regulator setting provider.

  At start-up the entry routine asks the platform four questions (feature
  flag, processor profile, platform identifier, lowest socket power rating),
  chooses one setting word by the platform's ladder, and installs
  QOR_CPU_VR_DXE_PROTOCOL. Consumers call GetVrSettingList to receive one
  node per populated socket carrying that word and whether it is in force.
**/
#include "QorCpuVrDxe.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

//
// Module state, fixed once the entry routine has returned.
//
constinit STATIC UINT8   mVrEnabled       = 1;
constinit STATIC UINT16  mSelectedSetting = 0x0000;

constinit STATIC QOR_CPU_VR_PRIVATE_DATA  mPrivate = {
  QOR_CPU_VR_PRIVATE_DATA_SIGNATURE,
  QOR_CPU_VR_DXE_PROTOCOL_VERSION,
  NULL,
  {
    QorCpuVrGetVersion,
    QorCpuVrGetVrSettingList
  }
};

///
/// Head of the setting list; it stands for socket 0 in every case. Its fixed
/// bytes are never rewritten.
///
constinit STATIC VR_SETTING_NODE  mSocket0Node = {
  0,      // Enabled
  1,      // SettingCount
  0x0000, // Setting
  0,      // Reserved
  0xC0,   // DeviceAddress
  0x04,   // DeviceGroup
  NULL    // Next
};

typedef struct {
  UINT8    DeviceAddress;
  UINT8    DeviceGroup;
} VR_DEVICE_ROW;

///
/// Voltage-regulator device of each socket, by socket index.
///
constinit STATIC CONST VR_DEVICE_ROW  mDeviceTable[] = {
  { 0xC0, 0x04 },
  { 0xC4, 0x04 },
  { 0xC8, 0x1C },
  { 0xCC, 0x1C }
};

typedef struct {
  UINT32    PowerAbove;   ///< The rung applies when the power is strictly greater; every bound fits 32 bits.
  UINT16    Setting;
} VR_LADDER_RUNG;

///
/// Ladder A; the last rung applies to every power not above the one before.
///
constinit STATIC CONST VR_LADDER_RUNG  mLadderA[] = {
  { 205000, VR_SETTING_DEFAULT },
  { 165000, VR_SETTING_STEP_F8 },
  { 145000, VR_SETTING_STEP_FA },
  { 120000, VR_SETTING_STEP_FB },
  { 85000,  VR_SETTING_STEP_FC },
  { 75000,  VR_SETTING_STEP_FD },
  { 0,      VR_SETTING_STEP_FE }
};

///
/// Ladder B: no 0xF8F9 rung, and it tops out at 165000.
///
constinit STATIC CONST VR_LADDER_RUNG  mLadderB[] = {
  { 165000, VR_SETTING_DEFAULT },
  { 145000, VR_SETTING_STEP_FA },
  { 120000, VR_SETTING_STEP_FB },
  { 85000,  VR_SETTING_STEP_FC },
  { 75000,  VR_SETTING_STEP_FD },
  { 0,      VR_SETTING_STEP_FE }
};

///
/// Platforms of ladder A and of ladder B.
///
constinit STATIC CONST UINT16  mLadderAPlatforms[] = { 0x0A21, 0x0A22, 0x0A24, 0x0A3B };
constinit STATIC CONST UINT16  mLadderBPlatforms[] = { 0x0A2C };

/**
  Tell whether an identifier is in a platform group.

  @param[in] PlatformId  The identifier.
  @param[in] Group       The group.
  @param[in] Count       Entries in the group.

  @retval TRUE  The identifier is in the group.
**/
STATIC
BOOLEAN
IsPlatformInGroup (
  IN UINT16        PlatformId,
  IN CONST UINT16  *Group,
  IN UINTN         Count
  )
{
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Group[Index] == PlatformId) {
      return TRUE;
    }
  }

  return FALSE;
}

/**
  Walk a ladder from the top rung down.

  @param[in] Ladder  The rungs; the last one has PowerAbove 0 and always applies.
  @param[in] Count   Number of rungs.
  @param[in] Power   The lowest socket power rating.

  @return  The setting word of the first rung whose bound the power exceeds.
**/
STATIC
UINT16
ClimbLadder (
  IN CONST VR_LADDER_RUNG  *Ladder,
  IN UINTN                 Count,
  IN UINT64                Power
  )
{
  for (UINTN Index = 0; Index + 1 < Count; Index++) {
    if (Power > Ladder[Index].PowerAbove) {
      return Ladder[Index].Setting;
    }
  }

  return Ladder[Count - 1].Setting;
}

UINT16
EFIAPI
SelectVrSetting (
  IN UINT16  PlatformId,
  IN UINT64  Power
  )
{
  if (IsPlatformInGroup (PlatformId, mLadderAPlatforms, ARRAY_SIZE (mLadderAPlatforms))) {
    return ClimbLadder (mLadderA, ARRAY_SIZE (mLadderA), Power);
  }

  if (IsPlatformInGroup (PlatformId, mLadderBPlatforms, ARRAY_SIZE (mLadderBPlatforms))) {
    return ClimbLadder (mLadderB, ARRAY_SIZE (mLadderB), Power);
  }

  return VR_SETTING_DEFAULT;
}

BOOLEAN
EFIAPI
IsVrFeatureSupported (
  VOID
  )
{
  EFI_STATUS              Status;
  PLATFORM_INFO_PROTOCOL  *PlatformInfo;

  PlatformInfo = NULL;
  Status       = gBS->LocateProtocol (&gPlatformInfoProtocolGuid, NULL, (VOID **)&PlatformInfo);
  if (Status != EFI_SUCCESS) {
    return FALSE;
  }

  return (BOOLEAN)(PlatformInfo->IsFeatureSupported (PLATFORM_FEATURE_CPU_VR) == 1);
}

EFI_STATUS
EFIAPI
GetPlatformId (
  OUT UINT16  *PlatformId
  )
{
  EFI_STATUS              Status;
  PLATFORM_INFO_PROTOCOL  *PlatformInfo;
  PLATFORM_DATA_BLOCK     *DataBlock;

  if (PlatformId == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  PlatformInfo = NULL;
  Status       = gBS->LocateProtocol (&gPlatformInfoProtocolGuid, NULL, (VOID **)&PlatformInfo);
  if (Status != EFI_SUCCESS) {
    return Status;
  }

  //
  // The status of GetPlatformData is not looked at; what counts is whether a
  // block came back. Without one there is no identifier to read.
  //
  DataBlock = NULL;
  PlatformInfo->GetPlatformData (&DataBlock);
  if (DataBlock == NULL) {
    return EFI_DEVICE_ERROR;
  }

  *PlatformId = DataBlock->PlatformId;
  return EFI_SUCCESS;
}

/**
  Locate the CPU information protocol and read the socket count of its
  summary.

  @param[out] CpuInfo      Receives the protocol.
  @param[out] SocketCount  Receives the number of socket indexes to walk.

  @retval EFI_SUCCESS       Both were read.
  @retval EFI_DEVICE_ERROR  The summary could not be read, or is NULL.
  @return                   The error status of locating the protocol.
**/
STATIC
EFI_STATUS
LocateCpuSummary (
  OUT CPU_INFO_PROTOCOL  **CpuInfo,
  OUT UINT32             *SocketCount
  )
{
  EFI_STATUS        Status;
  CPU_INFO_SUMMARY  *Summary;

  *CpuInfo = NULL;
  Status   = gBS->LocateProtocol (&gCpuInfoProtocolGuid, NULL, (VOID **)CpuInfo);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Summary = NULL;
  Status  = (*CpuInfo)->GetCpuSummary (*CpuInfo, &Summary);
  if (EFI_ERROR (Status) || (Summary == NULL)) {
    return EFI_DEVICE_ERROR;
  }

  *SocketCount = Summary->SocketCount;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
GetMinSocketPower (
  IN OUT UINT64  *Power
  )
{
  EFI_STATUS              Status;
  CPU_INFO_PROTOCOL       *CpuInfo;
  CPU_INFO_SOCKET_RECORD  *Record;
  UINT32                  SocketCount;
  UINT32                  Index;
  BOOLEAN                 Found;

  if (Power == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  Status = LocateCpuSummary (&CpuInfo, &SocketCount);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  //
  // The first populated socket's rating is taken as it stands, later ones
  // when not larger: the result is the lowest rating among the populated
  // sockets. Empty sockets, socket 0 included, are passed over.
  //
  Found       = FALSE;
  Record      = NULL;
  for (Index = 0; Index < SocketCount; Index++) {
    Status = CpuInfo->GetSocketRecord (CpuInfo, &Index, 0, 0, 0, &Record);
    if (EFI_ERROR (Status) || (Record == NULL)) {
      return EFI_DEVICE_ERROR;
    }

    if (Record->SocketData == NULL) {
      continue;
    }

    if (!Found || (Record->SocketData->PowerRating <= *Power)) {
      *Power = Record->SocketData->PowerRating;
      Found  = TRUE;
    }
  }

  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
GetSetupStringRaw (
  IN     CONST CHAR16  *Name,
  OUT    VOID          *Buffer,
  IN OUT UINT16        *Size
  )
{
  EFI_STATUS             Status;
  SETUP_STRING_PROTOCOL  *SetupString;

  if ((Name == NULL) || (Buffer == NULL) || (Size == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  SetupString = NULL;
  Status      = gBS->LocateProtocol (&gSetupStringProtocolGuid, NULL, (VOID **)&SetupString);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = SetupString->GetString (SetupString, &gSetupStringNamespaceGuid, (CHAR16 *)Name, 0, Size, Buffer);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
ReadSetupString (
  IN  CONST CHAR16  *Name,
  OUT CHAR16        **Value
  )
{
  EFI_STATUS  Status;
  UINT16      Size;
  UINTN       BufferSize;
  VOID        *Scratch;
  CHAR16      *Result;

  if ((Name == NULL) || (Value == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  *Value = NULL;

  BufferSize = SETUP_STRING_FIRST_SIZE;
  Size       = (UINT16)BufferSize;
  Scratch    = AllocateZeroPool (BufferSize);
  if (Scratch == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Status = GetSetupStringRaw (Name, Scratch, &Size);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    //
    // Read once more into a buffer of the size the store asked for.
    //
    FreePool (Scratch);
    BufferSize = Size;
    Scratch    = AllocateZeroPool (BufferSize);
    if (Scratch == NULL) {
      return EFI_OUT_OF_RESOURCES;
    }

    Status = GetSetupStringRaw (Name, Scratch, &Size);
  }

  if (EFI_ERROR (Status)) {
    FreePool (Scratch);
    return Status;
  }

  //
  // A store that claims more bytes than the buffer it was handed cannot be
  // trusted; never copy past that buffer.
  //
  if (Size > BufferSize) {
    FreePool (Scratch);
    return EFI_DEVICE_ERROR;
  }

  //
  // Room for the value and a NUL; the sum is taken in UINTN so a value of
  // 65535 bytes gets its 65537-byte buffer.
  //
  Result = (CHAR16 *)AllocatePool ((UINTN)Size + sizeof (CHAR16));
  if (Result == NULL) {
    FreePool (Scratch);
    return EFI_OUT_OF_RESOURCES;
  }

  CopyMem (Result, Scratch, Size);
  Result[Size / sizeof (CHAR16)] = u'\0';
  FreePool (Scratch);
  *Value = Result;
  return EFI_SUCCESS;
}

BOOLEAN
EFIAPI
IsMaxPerfProfile (
  VOID
  )
{
  EFI_STATUS  Status;
  CHAR16      *Profile;
  BOOLEAN     IsMaxPerf;

  Profile = NULL;
  Status  = ReadSetupString (VR_PROFILE_SETTING_NAME, &Profile);
  if (EFI_ERROR (Status) || (Profile == NULL)) {
    return FALSE;
  }

  IsMaxPerf = (BOOLEAN)(StrCmp (VR_PROFILE_MAX_PERF, Profile) == 0);
  FreePool (Profile);
  return IsMaxPerf;
}

UINT32
EFIAPI
QorCpuVrGetVersion (
  VOID
  )
{
  return mPrivate.Version;
}

EFI_STATUS
EFIAPI
QorCpuVrGetVrSettingList (
  OUT VR_SETTING_NODE  **List
  )
{
  EFI_STATUS              Status;
  CPU_INFO_PROTOCOL       *CpuInfo;
  CPU_INFO_SOCKET_RECORD  *Record;
  VR_SETTING_NODE         *Tail;
  VR_SETTING_NODE         *Node;
  UINT32                  SocketCount;
  UINT32                  Index;

  if (List == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  Status = LocateCpuSummary (&CpuInfo, &SocketCount);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  //
  // The head stands for socket 0 whatever its record says. Every call builds
  // a fresh chain behind it: the head is cut from the chain of an earlier
  // call, whose nodes stay allocated and unchanged for consumers still
  // holding them.
  //
  mSocket0Node.Enabled = mVrEnabled;
  mSocket0Node.Setting = mSelectedSetting;
  mSocket0Node.Next    = NULL;
  Tail                 = &mSocket0Node;

  Record = NULL;
  for (Index = 1; Index < SocketCount; Index++) {
    Status = CpuInfo->GetSocketRecord (CpuInfo, &Index, 0, 0, 0, &Record);
    if (EFI_ERROR (Status) || (Record == NULL)) {
      return EFI_DEVICE_ERROR;
    }

    if (Record->SocketData == NULL) {
      continue;
    }

    //
    // Only sockets with a row in the device table get a node.
    //
    if (Index >= ARRAY_SIZE (mDeviceTable)) {
      continue;
    }

    Node = (VR_SETTING_NODE *)AllocateZeroPool (sizeof (VR_SETTING_NODE));
    if (Node == NULL) {
      return EFI_OUT_OF_RESOURCES;
    }

    Node->Enabled       = mVrEnabled;
    Node->SettingCount  = 1;
    Node->Setting       = mSelectedSetting;
    Node->DeviceAddress = mDeviceTable[Index].DeviceAddress;
    Node->DeviceGroup   = mDeviceTable[Index].DeviceGroup;
    Node->Next          = NULL;
    Tail->Next          = Node;
    Tail                = Node;
  }

  *List = &mSocket0Node;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
QorCpuVrDxeEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS  Status;
  UINT16      PlatformId;
  UINT64      Power;

  (VOID)ImageHandle;
  (VOID)SystemTable;

  Power = VR_POWER_START;

  if (!IsVrFeatureSupported ()) {
    mVrEnabled = 0;
    return EFI_SUCCESS;
  }

  if (!IsMaxPerfProfile ()) {
    mVrEnabled       = 1;
    mSelectedSetting = VR_SETTING_DEFAULT;
  } else if (GetPlatformId (&PlatformId) != EFI_SUCCESS) {
    mVrEnabled = 0;
  } else if (GetMinSocketPower (&Power) != EFI_SUCCESS) {
    mVrEnabled = 0;
  } else {
    mSelectedSetting = SelectVrSetting (PlatformId, Power);
    mVrEnabled       = 1;
  }

  ASSERT_PROTOCOL_ALREADY_INSTALLED (NULL, &gQorCpuVrDxeProtocolGuid);

  Status = gBS->InstallMultipleProtocolInterfaces (
                  &mPrivate.Handle,
                  &gQorCpuVrDxeProtocolGuid,
                  &mPrivate.Protocol,
                  NULL
                  );
  ASSERT_EFI_ERROR (Status);
  return Status;
}
