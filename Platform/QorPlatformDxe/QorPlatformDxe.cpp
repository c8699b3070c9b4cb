/** @file
  Platform player: plays one scenario's platform inside real UEFI firmware
  and acts as the consumer of the driver it starts.

  In order: the stand-ins of protocols said to be installed already, the
  three closed platform protocols answering from the scenario block, the
  CMOS bytes 0x6F and 0x7A to 0x7D, the UART registers earlier firmware
  leaves; then QorCpuVrDxe.efi, from the directory this image was loaded
  from, through the firmware's LoadImage and StartImage; then the consumer:
  the debug mask protocol on the driver's image handle, the driver's
  protocol, GetVersion, GetVrSettingList as often as the scenario says,
  and both UARTs' registers read back. The observations are kept in a
  buffer while the driver's text goes to the UARTs and printed on the
  console after it, and the machine is switched off.
**/
#include "QorPlatformDxe.h"

#define UART_LCR       3
#define UART_DLL       0
#define UART_DLM       1
#define UART_IER       1
#define UART_IIR_FCR   2
#define UART_MCR       4
#define UART_LCR_DLAB  0x80

#define PCI_CONFIGURATION_ADDRESS_PORT  0xCF8
#define PCI_CONFIGURATION_DATA_PORT     0xCFC
#define STRICT_PLATFORM_ADDRESS         0x800000FCU   ///< 00:00.0 register 0xFC

#define CMOS_INDEX_PORT  0x70
#define CMOS_DATA_PORT   0x71

#define MAX_LIST_NODES  1024
#define OUTPUT_SIZE     0x10000

constinit QOR_PLATFORM_SCENARIO  gQorPlatformScenario = {
  QOR_PLATFORM_SCENARIO_SIGNATURE,
  sizeof (QOR_PLATFORM_SCENARIO),
  0,    // PlatformPresent
  0,    // DataBlock
  0,    // VrFeature
  0,    // SetupPresent
  0,    // SetupHasValue
  0,    // CpuPresent
  0,    // Summary
  0,    // SocketCount
  0,    // PlatformId
  0,    // SetupValueSize
  0,    // HasSocketCountAfterFirstList
  0,    // SocketCountAfterFirstList
  0,    // HasSetDebugMask
  0,    // InstalledCount
  1,    // ListCalls
  0,    // SetDebugMask
  { 0 },
  { 0 },
  { { 0, 0, 0, 0, 12, 0 }, { 0, 0, 0, 0, 12, 0 } },
  { },
  { 0 },
  { 0 },
  { 0 },
  { 0 }
};

//
// The block is read through a pointer the compiler cannot see through, so
// no value of the block as built is folded into the code.
//
constinit STATIC QOR_PLATFORM_SCENARIO *volatile  mScenarioPointer = &gQorPlatformScenario;
constinit STATIC CONST QOR_PLATFORM_SCENARIO      *mScenario       = NULL;

constinit STATIC CONST UINT8   mCmosIndex[QOR_PLATFORM_CMOS_BYTES] = { 0x6F, 0x7A, 0x7B, 0x7C, 0x7D };
constinit STATIC CONST UINT16  mUartBase[2]                        = { 0x3F8, 0x2F8 };

constinit STATIC CONST CHAR16  mDriverFileName[] = u"\\QorCpuVrDxe.efi";
constinit STATIC CONST CHAR16  mProfileName[]    = u"ProcPwrPerf";
constinit STATIC CONST CHAR8   mDriverBegin[]    = "QORPLAT driver-begin\r\n";
constinit STATIC CONST CHAR8   mDriverEnd[]      = "QORPLAT driver-end\r\n";

constinit STATIC PLATFORM_DATA_BLOCK     mPlatformData = { };
constinit STATIC CPU_INFO_SUMMARY        mSummary      = { };
constinit STATIC CPU_INFO_SOCKET_RECORD  mSocketRecord[QOR_PLATFORM_MAX_SOCKETS] = { };
constinit STATIC CPU_INFO_SOCKET_DATA    mSocketData[QOR_PLATFORM_MAX_SOCKETS]   = { };

//
// Stand-ins of protocols installed before the driver: every member answers
// EFI_UNSUPPORTED.
//
constinit STATIC VOID  *mStandIn[QOR_PLATFORM_MAX_INSTALLED][8] = { };

//
// Whose call the platform serves: the driver's entry until StartImage
// returns, then the consumer's calls into the driver.
//
constinit STATIC CONST CHAR8  *mPhase = "entry";

//
// The firmware's LocateProtocol, while the logging one stands in the boot
// services table.
//
constinit STATIC EFI_LOCATE_PROTOCOL  mFirmwareLocateProtocol = NULL;

constinit STATIC CHAR8  mOutput[OUTPUT_SIZE] = { 0 };
constinit STATIC UINTN  mOutputLength        = 0;

STATIC VOID EFIAPI Observe (IN CONST CHAR8 *Format, ...);

/**
  A protocol member no consumer of this platform calls.

  @retval EFI_UNSUPPORTED  Always.
**/
STATIC
EFI_STATUS
EFIAPI
UnsupportedMember (
  VOID
  )
{
  return EFI_UNSUPPORTED;
}

/**
  PlatformInfo.GetPlatformData: the data block, or none.

  @param[out] DataBlock  Receives the block.

  @retval EFI_SUCCESS            The block was returned.
  @retval EFI_INVALID_PARAMETER  DataBlock is NULL.
  @retval EFI_NOT_FOUND          The platform has no data block.
**/
STATIC
EFI_STATUS
EFIAPI
PlatformGetPlatformData (
  OUT PLATFORM_DATA_BLOCK  **DataBlock
  )
{
  if (DataBlock == NULL) {
    Observe ("serve %a platform-data %lx -", mPhase, (UINT64)EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }

  if (mScenario->DataBlock == 0) {
    Observe ("serve %a platform-data %lx -", mPhase, (UINT64)EFI_NOT_FOUND);
    return EFI_NOT_FOUND;
  }

  *DataBlock = &mPlatformData;
  Observe ("serve %a platform-data 0 %x", mPhase, (UINT32)mPlatformData.PlatformId);
  return EFI_SUCCESS;
}

/**
  PlatformInfo.IsFeatureSupported: the scenario's byte for the CPU VR
  feature, 0 for every other feature.

  @param[in] FeatureCode  The feature asked about.

  @return  The answer byte.
**/
STATIC
UINT8
EFIAPI
PlatformIsFeatureSupported (
  IN UINTN  FeatureCode
  )
{
  UINT8  Answer;

  Answer = (FeatureCode == PLATFORM_FEATURE_CPU_VR) ? mScenario->VrFeature : 0;
  Observe ("serve %a feature %lx %x", mPhase, (UINT64)FeatureCode, (UINT32)Answer);
  return Answer;
}

/**
  CpuInfo.GetCpuSummary: the summary block, or a NULL summary.

  @param[in]  This     The protocol instance.
  @param[out] Summary  Receives the summary.

  @retval EFI_SUCCESS            The summary (maybe NULL) was returned.
  @retval EFI_INVALID_PARAMETER  Summary is NULL.
**/
STATIC
EFI_STATUS
EFIAPI
CpuGetCpuSummary (
  IN  CPU_INFO_PROTOCOL  *This,
  OUT CPU_INFO_SUMMARY   **Summary
  )
{
  (VOID)This;
  if (Summary == NULL) {
    Observe ("serve %a cpu-summary %lx -", mPhase, (UINT64)EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }

  *Summary = (mScenario->Summary != 0) ? &mSummary : NULL;
  if (*Summary == NULL) {
    Observe ("serve %a cpu-summary 0 null", mPhase);
  } else {
    Observe ("serve %a cpu-summary 0 %x", mPhase, (UINT32)mSummary.SocketCount);
  }

  return EFI_SUCCESS;
}

/**
  CpuInfo.GetSocketRecord: the record of one socket of the scenario.

  @param[in]  This         The protocol instance.
  @param[in]  SocketIndex  The socket asked about.
  @param[in]  Reserved1    Not used.
  @param[in]  Reserved2    Not used.
  @param[in]  Reserved3    Not used.
  @param[out] Record       Receives the record, NULL when the scenario says so.

  @retval EFI_SUCCESS            The record was returned.
  @retval EFI_INVALID_PARAMETER  SocketIndex or Record is NULL.
  @retval EFI_NOT_FOUND          The platform has no such socket.
**/
STATIC
EFI_STATUS
EFIAPI
CpuGetSocketRecord (
  IN  CPU_INFO_PROTOCOL       *This,
  IN  UINT32                  *SocketIndex,
  IN  UINT64                  Reserved1,
  IN  UINT64                  Reserved2,
  IN  UINT64                  Reserved3,
  OUT CPU_INFO_SOCKET_RECORD  **Record
  )
{
  (VOID)This;
  (VOID)Reserved1;
  (VOID)Reserved2;
  (VOID)Reserved3;
  if ((SocketIndex == NULL) || (Record == NULL)) {
    if (SocketIndex == NULL) {
      Observe ("serve %a socket-record - %lx failed -", mPhase, (UINT64)EFI_INVALID_PARAMETER);
    } else {
      Observe ("serve %a socket-record %x %lx failed -", mPhase, *SocketIndex, (UINT64)EFI_INVALID_PARAMETER);
    }

    return EFI_INVALID_PARAMETER;
  }

  if (*SocketIndex >= mScenario->SocketCount) {
    Observe ("serve %a socket-record %x %lx failed -", mPhase, *SocketIndex, (UINT64)EFI_NOT_FOUND);
    return EFI_NOT_FOUND;
  }

  *Record = (mScenario->SocketRecord[*SocketIndex] != 0) ? &mSocketRecord[*SocketIndex] : NULL;
  if (*Record == NULL) {
    Observe ("serve %a socket-record %x 0 null -", mPhase, *SocketIndex);
  } else if ((*Record)->SocketData == NULL) {
    Observe ("serve %a socket-record %x 0 empty -", mPhase, *SocketIndex);
  } else {
    Observe ("serve %a socket-record %x 0 rating %lx", mPhase, *SocketIndex, (*Record)->SocketData->PowerRating);
  }

  return EFI_SUCCESS;
}

/**
  SetupString.GetString: the ProcPwrPerf value of the scenario.

  @param[in]     This       The protocol instance.
  @param[in]     Namespace  Namespace of the setting.
  @param[in]     Name       Name of the setting.
  @param[in]     Reserved   Not used.
  @param[in,out] Size       Size of Buffer; receives the size of the value.
  @param[out]    Buffer     Receives the value.

  @retval EFI_SUCCESS            The value was copied.
  @retval EFI_BUFFER_TOO_SMALL   Buffer is short; Size holds the size needed.
  @retval EFI_INVALID_PARAMETER  Namespace, Name or Size is NULL, or Buffer
                                 is NULL for a value that is not empty.
  @retval EFI_NOT_FOUND          The store has no such setting.
**/
STATIC
EFI_STATUS
EFIAPI
SetupGetString (
  IN     SETUP_STRING_PROTOCOL  *This,
  IN     EFI_GUID               *Namespace,
  IN     CHAR16                 *Name,
  IN     UINT64                 Reserved,
  IN OUT UINT16                 *Size,
  OUT    VOID                   *Buffer
  )
{
  EFI_STATUS  Status;
  UINT16      ValueSize;
  UINT16      Offered;
  BOOLEAN     Answered;
  BOOLEAN     InNamespace;
  CHAR8       Value[QOR_PLATFORM_MAX_SETUP_SIZE * 2 + 1];
  UINTN       Index;

  (VOID)This;
  (VOID)Reserved;
  Offered     = (Size != NULL) ? *Size : 0;
  Answered    = FALSE;
  InNamespace = (Namespace != NULL) && CompareGuid (Namespace, &gSetupStringNamespaceGuid);
  Value[0]    = '-';
  Value[1]    = 0;
  ValueSize   = mScenario->SetupValueSize;
  if ((Namespace == NULL) || (Name == NULL) || (Size == NULL)) {
    Status = EFI_INVALID_PARAMETER;
  } else if (!InNamespace || (StrCmp (Name, mProfileName) != 0) || (mScenario->SetupHasValue == 0)) {
    Status = EFI_NOT_FOUND;
  } else if (ValueSize > *Size) {
    *Size    = ValueSize;
    Answered = TRUE;
    Status   = EFI_BUFFER_TOO_SMALL;
  } else if ((Buffer == NULL) && (ValueSize != 0)) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    if (ValueSize != 0) {
      CopyMem (Buffer, mScenario->SetupValue, ValueSize);
    }

    for (Index = 0; Index < ValueSize; Index++) {
      AsciiSPrint (&Value[Index * 2], 3, "%02x", (UINT32)mScenario->SetupValue[Index]);
    }

    *Size    = ValueSize;
    Answered = TRUE;
    Status   = EFI_SUCCESS;
  }

  //
  // serve PHASE setup NAMESPACE OFFERED ANSWERED STATUS VALUE NAME
  //
  Observe (
    "serve %a setup %u %a%x %a%x %lx %a %s",
    mPhase,
    InNamespace ? 1U : 0U,
    (Size == NULL) ? "-" : "",
    (UINT32)Offered,
    (Answered || ((Size != NULL) && (*Size != Offered))) ? "" : "-",
    (Size != NULL) ? (UINT32)*Size : 0U,
    (UINT64)Status,
    (Status == EFI_SUCCESS) ? Value : "-",
    (Name == NULL) ? u"(null)" : Name
    );
  return Status;
}

constinit STATIC PLATFORM_INFO_PROTOCOL  mPlatformInfo = {
  (VOID *)UnsupportedMember,
  PlatformGetPlatformData,
  (VOID *)UnsupportedMember,
  (VOID *)UnsupportedMember,
  (VOID *)UnsupportedMember,
  (VOID *)UnsupportedMember,
  PlatformIsFeatureSupported
};

constinit STATIC CPU_INFO_PROTOCOL  mCpuInfo = {
  (VOID *)UnsupportedMember,
  CpuGetCpuSummary,
  CpuGetSocketRecord
};

constinit STATIC SETUP_STRING_PROTOCOL  mSetupString = {
  (VOID *)UnsupportedMember,
  SetupGetString
};

/**
  Append one formatted line to the observations.

  @param[in] Format  ASCII format of the line, without "QORPLAT " and the
                     line end.
  @param[in] ...     Its arguments.
**/
STATIC
VOID
EFIAPI
Observe (
  IN CONST CHAR8  *Format,
  ...
  )
{
  VA_LIST  Marker;
  CHAR8    Line[160];
  UINTN    Length;
  UINTN    Index;

  VA_START (Marker, Format);
  Length = AsciiVSPrint (Line, sizeof (Line), Format, Marker);
  VA_END (Marker);
  if (mOutputLength + Length + 11 >= OUTPUT_SIZE) {
    return;
  }

  CopyMem (&mOutput[mOutputLength], "QORPLAT ", 8);
  mOutputLength += 8;
  for (Index = 0; Index < Length; Index++) {
    mOutput[mOutputLength++] = Line[Index];
  }

  mOutput[mOutputLength++] = '\r';
  mOutput[mOutputLength++] = '\n';
}

/**
  Print ASCII text on the console, in pieces of at most 127 characters.

  @param[in] Text    The text.
  @param[in] Length  Its length in characters.
**/
STATIC
VOID
ConsolePrint (
  IN CONST CHAR8  *Text,
  IN UINTN        Length
  )
{
  CHAR16  Piece[128];
  UINTN   Done;
  UINTN   Count;
  UINTN   Index;

  if ((gST->ConOut == NULL) || (gST->ConOut->OutputString == NULL)) {
    return;
  }

  for (Done = 0; Done < Length; Done += Count) {
    Count = Length - Done;
    if (Count > 127) {
      Count = 127;
    }

    for (Index = 0; Index < Count; Index++) {
      Piece[Index] = (CHAR16)(UINT8)Text[Done + Index];
    }

    Piece[Count] = 0;
    gST->ConOut->OutputString (gST->ConOut, Piece);
  }
}

/**
  Print the observations gathered so far and empty the buffer.
**/
STATIC
VOID
FlushObservations (
  VOID
  )
{
  ConsolePrint (mOutput, mOutputLength);
  mOutputLength = 0;
}

/**
  Install the stand-ins and the platform protocols the scenario names, each
  on a new handle, and fill in the data the protocols answer.
**/
STATIC
VOID
InstallPlatform (
  VOID
  )
{
  EFI_HANDLE  Handle;
  UINTN       Index;
  UINTN       Member;

  mPlatformData.PlatformId = mScenario->PlatformId;
  mSummary.SocketCount     = mScenario->SocketCount;
  for (Index = 0; Index < mScenario->SocketCount; Index++) {
    mSocketData[Index].PowerRating = mScenario->SocketPower[Index];
    mSocketRecord[Index].SocketData = (mScenario->SocketPopulated[Index] != 0) ? &mSocketData[Index] : NULL;
  }

  if (mScenario->PlatformPresent != 0) {
    Handle = NULL;
    gBS->InstallProtocolInterface (&Handle, &gPlatformInfoProtocolGuid, EFI_NATIVE_INTERFACE, &mPlatformInfo);
  }

  if (mScenario->CpuPresent != 0) {
    Handle = NULL;
    gBS->InstallProtocolInterface (&Handle, &gCpuInfoProtocolGuid, EFI_NATIVE_INTERFACE, &mCpuInfo);
  }

  if (mScenario->SetupPresent != 0) {
    Handle = NULL;
    gBS->InstallProtocolInterface (&Handle, &gSetupStringProtocolGuid, EFI_NATIVE_INTERFACE, &mSetupString);
  }

  for (Index = 0; Index < mScenario->InstalledCount && Index < QOR_PLATFORM_MAX_INSTALLED; Index++) {
    for (Member = 0; Member < ARRAY_SIZE (mStandIn[Index]); Member++) {
      mStandIn[Index][Member] = (VOID *)UnsupportedMember;
    }

    Handle = NULL;
    gBS->InstallProtocolInterface (
           &Handle,
           (EFI_GUID *)&mScenario->Installed[Index],
           EFI_NATIVE_INTERFACE,
           mStandIn[Index]
           );
  }
}

/**
  Write the scenario's CMOS bytes and leave the UARTs as the scenario says
  earlier firmware left them: interrupts off, then LCR, divisor, FCR, MCR.
**/
STATIC
VOID
PrepareMachine (
  VOID
  )
{
  UINTN   Index;
  UINT16  Base;

  for (Index = 0; Index < QOR_PLATFORM_CMOS_BYTES; Index++) {
    IoWrite8 (CMOS_INDEX_PORT, mCmosIndex[Index]);
    IoWrite8 (CMOS_DATA_PORT, mScenario->Cmos[Index]);
  }

  for (Index = 0; Index < ARRAY_SIZE (mUartBase); Index++) {
    Base = mUartBase[Index];
    IoWrite8 (Base + UART_LCR, 0x00);
    IoWrite8 (Base + UART_IER, 0x00);
    IoWrite8 (Base + UART_LCR, UART_LCR_DLAB);
    IoWrite8 (Base + UART_DLL, (UINT8)(mScenario->Uart[Index].Divisor & 0xFF));
    IoWrite8 (Base + UART_DLM, (UINT8)(mScenario->Uart[Index].Divisor >> 8));
    IoWrite8 (Base + UART_LCR, (UINT8)(mScenario->Uart[Index].Lcr & ~UART_LCR_DLAB));
    IoWrite8 (Base + UART_IIR_FCR, mScenario->Uart[Index].Fcr);
    IoWrite8 (Base + UART_MCR, mScenario->Uart[Index].Mcr);
    IoWrite8 (Base + UART_LCR, mScenario->Uart[Index].Lcr);
  }
}

/**
  Build the device path of a file next to this image: the device path of
  the device this image came from, a file-path node, the end node.

  @param[in] ImageHandle  This image.
  @param[in] FileName     The file, in the directory of the volume's root.

  @return  The device path in boot-services pool, or NULL.
**/
STATIC
EFI_DEVICE_PATH_PROTOCOL *
FileDevicePath (
  IN EFI_HANDLE    ImageHandle,
  IN CONST CHAR16  *FileName
  )
{
  EFI_LOADED_IMAGE_PROTOCOL  *LoadedImage;
  EFI_DEVICE_PATH_PROTOCOL   *Device;
  EFI_DEVICE_PATH_PROTOCOL   *Node;
  UINT8                      *Path;
  UINTN                      DeviceSize;
  UINTN                      NodeLength;
  UINTN                      NameSize;
  EFI_STATUS                 Status;

  Status = gBS->HandleProtocol (ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&LoadedImage);
  if (EFI_ERROR (Status)) {
    return NULL;
  }

  Status = gBS->HandleProtocol (LoadedImage->DeviceHandle, &gEfiDevicePathProtocolGuid, (VOID **)&Device);
  if (EFI_ERROR (Status)) {
    return NULL;
  }

  DeviceSize = 0;
  Node       = Device;
  while (Node->Type != END_DEVICE_PATH_TYPE) {
    NodeLength = Node->Length[0] | ((UINTN)Node->Length[1] << 8);
    if (NodeLength < sizeof (EFI_DEVICE_PATH_PROTOCOL)) {
      return NULL;
    }

    DeviceSize += NodeLength;
    Node        = (EFI_DEVICE_PATH_PROTOCOL *)((UINT8 *)Node + NodeLength);
  }

  NameSize = (StrLen (FileName) + 1) * sizeof (CHAR16);
  Status   = gBS->AllocatePool (
                    EfiBootServicesData,
                    DeviceSize + sizeof (EFI_DEVICE_PATH_PROTOCOL) + NameSize + sizeof (EFI_DEVICE_PATH_PROTOCOL),
                    (VOID **)&Path
                    );
  if (EFI_ERROR (Status)) {
    return NULL;
  }

  CopyMem (Path, Device, DeviceSize);
  Node             = (EFI_DEVICE_PATH_PROTOCOL *)(Path + DeviceSize);
  Node->Type       = MEDIA_DEVICE_PATH;
  Node->SubType    = MEDIA_FILEPATH_DP;
  NodeLength       = sizeof (EFI_DEVICE_PATH_PROTOCOL) + NameSize;
  Node->Length[0]  = (UINT8)(NodeLength & 0xFF);
  Node->Length[1]  = (UINT8)(NodeLength >> 8);
  CopyMem (Node + 1, FileName, NameSize);
  Node             = (EFI_DEVICE_PATH_PROTOCOL *)((UINT8 *)Node + NodeLength);
  Node->Type       = END_DEVICE_PATH_TYPE;
  Node->SubType    = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  Node->Length[0]  = sizeof (EFI_DEVICE_PATH_PROTOCOL);
  Node->Length[1]  = 0;
  return (EFI_DEVICE_PATH_PROTOCOL *)Path;
}

/**
  LocateProtocol as the firmware answers it, each call observed: it stands
  in the boot services table while the driver runs.

  @param[in]  Protocol      The protocol GUID.
  @param[in]  Registration  The notification registration, or NULL.
  @param[out] Interface     Receives the first instance.

  @return  The firmware's status.
**/
STATIC
EFI_STATUS
EFIAPI
ObservedLocateProtocol (
  IN  EFI_GUID  *Protocol,
  IN  VOID      *Registration OPTIONAL,
  OUT VOID      **Interface
  )
{
  EFI_STATUS  Status;

  Status = mFirmwareLocateProtocol (Protocol, Registration, Interface);
  if (Protocol == NULL) {
    Observe ("serve %a locate - %lx", mPhase, (UINT64)Status);
  } else {
    Observe ("serve %a locate %g %lx", mPhase, Protocol, (UINT64)Status);
  }

  return Status;
}

/**
  Put a LocateProtocol in the boot services table and seal the table's
  header again.

  @param[in] LocateProtocol  The function to put there.
**/
STATIC
VOID
SetLocateProtocol (
  IN EFI_LOCATE_PROTOCOL  LocateProtocol
  )
{
  UINT32  Crc;

  gBS->LocateProtocol = LocateProtocol;
  gBS->Hdr.CRC32      = 0;
  Crc                 = 0;
  gBS->CalculateCrc32 (gBS, gBS->Hdr.HeaderSize, &Crc);
  gBS->Hdr.CRC32 = Crc;
}

/**
  Find the driver's instance of its protocol: the first one that is not a
  stand-in this platform installed.

  @return  The instance, or NULL.
**/
STATIC
QOR_CPU_VR_DXE_PROTOCOL *
LocateDriverProtocol (
  VOID
  )
{
  EFI_HANDLE  *Handles;
  UINTN       Count;
  UINTN       Index;
  UINTN       StandIn;
  VOID        *Interface;
  VOID        *Found;
  BOOLEAN     IsStandIn;

  Found = NULL;
  if (EFI_ERROR (gBS->LocateHandleBuffer (ByProtocol, &gQorCpuVrDxeProtocolGuid, NULL, &Count, &Handles))) {
    return NULL;
  }

  for (Index = 0; Index < Count && Found == NULL; Index++) {
    if (EFI_ERROR (gBS->HandleProtocol (Handles[Index], &gQorCpuVrDxeProtocolGuid, &Interface))) {
      continue;
    }

    IsStandIn = FALSE;
    for (StandIn = 0; StandIn < QOR_PLATFORM_MAX_INSTALLED; StandIn++) {
      if (Interface == (VOID *)mStandIn[StandIn]) {
        IsStandIn = TRUE;
      }
    }

    if (!IsStandIn) {
      Found = Interface;
    }
  }

  gBS->FreePool (Handles);
  return (QOR_CPU_VR_DXE_PROTOCOL *)Found;
}

/**
  Call GetVrSettingList as the scenario says and record every node.

  @param[in] Protocol  The driver's protocol.
  @param[in] Image     The driver's loaded image, for telling its static
                       head node from pool; may be NULL.
**/
STATIC
VOID
ConsumeList (
  IN QOR_CPU_VR_DXE_PROTOCOL    *Protocol,
  IN EFI_LOADED_IMAGE_PROTOCOL  *Image
  )
{
  UINT32           Call;
  UINTN            Index;
  UINTN            Byte;
  EFI_STATUS       Status;
  VR_SETTING_NODE  *Head;
  VR_SETTING_NODE  *Node;
  UINT8            *Bytes;
  CHAR8            Hex[33];
  UINTN            HeadAddress;
  BOOLEAN          InImage;

  for (Call = 1; Call <= mScenario->ListCalls; Call++) {
    Head   = NULL;
    Status = Protocol->GetVrSettingList (&Head);
    HeadAddress = (UINTN)Head;
    InImage     = (Image != NULL) && (HeadAddress >= (UINTN)Image->ImageBase) &&
                  (HeadAddress + sizeof (VR_SETTING_NODE) <= (UINTN)Image->ImageBase + Image->ImageSize);
    Observe ("list %u %lx %u", Call, (UINT64)Status, InImage ? 1U : 0U);
    if (Status == EFI_SUCCESS) {
      Node = Head;
      for (Index = 0; Node != NULL && Index < MAX_LIST_NODES; Index++) {
        Bytes = (UINT8 *)Node;
        for (Byte = 0; Byte < sizeof (VR_SETTING_NODE); Byte++) {
          AsciiSPrint (&Hex[Byte * 2], 3, "%02x", (UINT32)Bytes[Byte]);
        }

        Observe ("node %u %u %a", Call, (UINT32)Index, Hex);
        Node = Node->Next;
      }

      Observe ("walk %u %a", Call, (Node == NULL) ? "ok" : "loop");
    }

    if ((Call == 1) && (mScenario->HasSocketCountAfterFirstList != 0) &&
        (mScenario->SocketCountAfterFirstList < mSummary.SocketCount))
    {
      mSummary.SocketCount = mScenario->SocketCountAfterFirstList;
    }
  }
}

/**
  Read back one UART's line control, divisor, interrupt identification and
  modem control registers, leaving LCR as found.

  @param[in] Base  The UART's first port.
**/
STATIC
VOID
ObserveUart (
  IN UINT16  Base
  )
{
  UINT8   Lcr;
  UINT16  Divisor;
  UINT8   Iir;
  UINT8   Mcr;

  Lcr = IoRead8 (Base + UART_LCR);
  IoWrite8 (Base + UART_LCR, (UINT8)(Lcr | UART_LCR_DLAB));
  Divisor = (UINT16)(IoRead8 (Base + UART_DLL) | (IoRead8 (Base + UART_DLM) << 8));
  IoWrite8 (Base + UART_LCR, Lcr);
  Iir = IoRead8 (Base + UART_IIR_FCR);
  Mcr = IoRead8 (Base + UART_MCR);
  Observe ("uart %x %x %x %x %x", (UINT32)Base, (UINT32)Lcr, (UINT32)Divisor, (UINT32)Iir, (UINT32)Mcr);
}

/**
  Play the scenario's platform, load and start the driver, read its
  protocol, print what was seen and switch the machine off.

  @param[in] ImageHandle  The image handle of this driver.
  @param[in] SystemTable  The system table.

  @return  EFI_LOAD_ERROR when the scenario block is not of this layout;
           otherwise the machine is switched off and nothing returns, or
           EFI_SUCCESS when the reset did not happen.
**/
EFI_STATUS
EFIAPI
QorPlatformDxeEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_DEVICE_PATH_PROTOCOL   *DriverPath;
  EFI_HANDLE                 DriverHandle;
  EFI_LOADED_IMAGE_PROTOCOL  *DriverImage;
  EFI_DEBUG_MASK_PROTOCOL    *Mask;
  QOR_CPU_VR_DXE_PROTOCOL    *Protocol;
  EFI_STATUS                 Status;
  UINTN                      Value;
  UINTN                      Index;
  VOID                       *Located;

  (VOID)SystemTable;
  mScenario = mScenarioPointer;
  if (mScenario->Size != sizeof (QOR_PLATFORM_SCENARIO)) {
    Observe ("error scenario-layout %x", mScenario->Size);
    FlushObservations ();
    return EFI_LOAD_ERROR;
  }

  InstallPlatform ();

  //
  // The byte the driver's serial console reads to tell a strict platform:
  // a fact of this machine, reported so an emulated boot can match it.
  //
  IoWrite32 (PCI_CONFIGURATION_ADDRESS_PORT, STRICT_PLATFORM_ADDRESS);
  Observe ("machine pci-fc %x", (UINT32)IoRead8 (PCI_CONFIGURATION_DATA_PORT));
  DriverPath = FileDevicePath (ImageHandle, mDriverFileName);

  //
  // From here to driver-end only the driver writes to the UARTs.
  //
  ConsolePrint (mDriverBegin, sizeof (mDriverBegin) - 1);
  PrepareMachine ();

  DriverHandle = NULL;
  Status       = (DriverPath == NULL) ? EFI_NOT_FOUND
                                      : gBS->LoadImage (FALSE, ImageHandle, DriverPath, NULL, 0, &DriverHandle);
  Observe ("load %lx", (UINT64)Status);
  if (!EFI_ERROR (Status)) {
    //
    // The driver's own LocateProtocol calls are observed from its start on;
    // the firmware's calls while it loads an image are not the driver's.
    //
    mFirmwareLocateProtocol = gBS->LocateProtocol;
    SetLocateProtocol (ObservedLocateProtocol);
    Status = gBS->StartImage (DriverHandle, NULL, NULL);
    mPhase = "consumer";
    Observe ("start %lx", (UINT64)Status);

    DriverImage = NULL;
    gBS->HandleProtocol (DriverHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&DriverImage);
    Mask = NULL;
    gBS->HandleProtocol (DriverHandle, &gEfiDebugMaskProtocolGuid, (VOID **)&Mask);
    Observe ("mask-protocol %u %lx", (Mask != NULL) ? 1U : 0U, (Mask != NULL) ? (UINT64)Mask->Revision : 0ULL);
    if (Mask != NULL) {
      if (mScenario->HasSetDebugMask != 0) {
        Status = Mask->SetDebugMask (Mask, (UINTN)mScenario->SetDebugMask);
        Observe ("set-mask %lx %lx", (UINT64)Status, mScenario->SetDebugMask);
      }

      Value  = 0;
      Status = Mask->GetDebugMask (Mask, &Value);
      Observe ("get-mask %lx %lx", (UINT64)Status, (UINT64)Value);
      Observe ("get-mask-null %lx", (UINT64)Mask->GetDebugMask (Mask, NULL));
    }

    //
    // A consumer locates the protocol; a stand-in installed before the
    // driver may come first, so the driver's own instance is looked up
    // among every handle carrying it.
    //
    gBS->LocateProtocol (&gQorCpuVrDxeProtocolGuid, NULL, &Located);
    Protocol = LocateDriverProtocol ();
    Observe ("protocol %u", (Protocol != NULL) ? 1U : 0U);
    if (Protocol != NULL) {
      Observe ("version %x", Protocol->GetVersion ());
      ConsumeList (Protocol, DriverImage);
    }
  }

  if (mFirmwareLocateProtocol != NULL) {
    SetLocateProtocol (mFirmwareLocateProtocol);
  }

  for (Index = 0; Index < ARRAY_SIZE (mUartBase); Index++) {
    ObserveUart (mUartBase[Index]);
  }

  //
  // The driver-end line goes first, so the lines after it are never taken
  // for driver text.
  //
  ConsolePrint (mDriverEnd, sizeof (mDriverEnd) - 1);
  Observe ("done");
  FlushObservations ();

  gRT->ResetSystem (EfiResetShutdown, EFI_SUCCESS, 0, NULL);
  return EFI_SUCCESS;
}
