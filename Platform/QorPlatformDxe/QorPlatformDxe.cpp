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
  and both UARTs' registers read back; then the machine is switched off.
  Every answer served and everything seen is written as it happens as one
  answer record (Platform/QorPlatformAnswer.h) on the answer port, which
  is neither the console nor a UART, so the driver's text on the UARTs
  stays its own and no record waits in a buffer or is cut.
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
  0,    // WaitForDebugger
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
constinit STATIC UINT8  mPhase = QOR_PLATFORM_PHASE_ENTRY;

//
// The firmware's LocateProtocol, while the logging one stands in the boot
// services table.
//
constinit STATIC EFI_LOCATE_PROTOCOL  mFirmwareLocateProtocol = NULL;

//
// The number of the next answer record.
//
constinit STATIC UINT32  mAnswerSequence = 0;

constinit STATIC CONST CHAR8  mHexDigit[] = "0123456789abcdef";

///
/// Cleared by the debugger once it has loaded the driver's symbols (only
/// when the scenario asks the player to wait for one).
///
constinit STATIC volatile UINT8  mWaitForDebugger = 1;

/**
  Write bytes to the answer port as hexadecimal digits, two per byte.

  @param[in] Bytes  The bytes.
  @param[in] Size   Their number.
**/
STATIC
VOID
AnswerBytes (
  IN CONST VOID  *Bytes,
  IN UINTN       Size
  )
{
  CONST UINT8  *Byte;
  UINTN        Index;

  Byte = (CONST UINT8 *)Bytes;
  for (Index = 0; Index < Size; Index++) {
    IoWrite8 (QOR_PLATFORM_ANSWER_PORT, (UINT8)mHexDigit[Byte[Index] >> 4]);
    IoWrite8 (QOR_PLATFORM_ANSWER_PORT, (UINT8)mHexDigit[Byte[Index] & 0x0F]);
  }
}

/**
  Start one answer record: its prefix and header. The caller writes
  exactly Length bytes of payload with AnswerBytes, then ends the record
  with AnswerEnd.

  @param[in] Tag     The record's QOR_PLATFORM_ANSWER_TAG.
  @param[in] Length  The bytes of payload that follow.
**/
STATIC
VOID
AnswerBegin (
  IN QOR_PLATFORM_ANSWER_TAG  Tag,
  IN UINT32                   Length
  )
{
  QOR_PLATFORM_ANSWER_HEADER  Header;
  CONST CHAR8                 *Prefix;

  for (Prefix = QOR_PLATFORM_ANSWER_PREFIX; *Prefix != 0; Prefix++) {
    IoWrite8 (QOR_PLATFORM_ANSWER_PORT, (UINT8)*Prefix);
  }

  Header.Tag      = (UINT16)Tag;
  Header.Reserved = 0;
  Header.Sequence = mAnswerSequence;
  Header.Length   = Length;
  AnswerBytes (&Header, sizeof (Header));
}

/**
  End the answer record begun last.
**/
STATIC
VOID
AnswerEnd (
  VOID
  )
{
  IoWrite8 (QOR_PLATFORM_ANSWER_PORT, '\n');
  mAnswerSequence++;
}

/**
  Write one answer record whose payload is one structure.

  @param[in] Tag      The record's QOR_PLATFORM_ANSWER_TAG.
  @param[in] Payload  The structure of that tag.
  @param[in] Size     Its size.
**/
STATIC
VOID
Answer (
  IN QOR_PLATFORM_ANSWER_TAG  Tag,
  IN CONST VOID               *Payload,
  IN UINT32                   Size
  )
{
  AnswerBegin (Tag, Size);
  AnswerBytes (Payload, Size);
  AnswerEnd ();
}

/**
  Write an answer record carrying one status.

  @param[in] Tag     QorAnswerLoad, QorAnswerStart or QorAnswerGetMaskNull.
  @param[in] Status  The status.
**/
STATIC
VOID
AnswerStatus (
  IN QOR_PLATFORM_ANSWER_TAG  Tag,
  IN EFI_STATUS               Status
  )
{
  QOR_PLATFORM_ANSWER_STATUS  Payload;

  Payload.Status = (UINT64)Status;
  Answer (Tag, &Payload, sizeof (Payload));
}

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
  QOR_PLATFORM_ANSWER_PLATFORM_DATA  Served;

  ZeroMem (&Served, sizeof (Served));
  Served.Phase = mPhase;
  if (DataBlock == NULL) {
    Served.Status = (UINT64)EFI_INVALID_PARAMETER;
  } else if (mScenario->DataBlock == 0) {
    Served.Status = (UINT64)EFI_NOT_FOUND;
  } else {
    *DataBlock            = &mPlatformData;
    Served.Status         = (UINT64)EFI_SUCCESS;
    Served.HasPlatformId  = 1;
    Served.PlatformId     = mPlatformData.PlatformId;
  }

  Answer (QorAnswerPlatformData, &Served, sizeof (Served));
  return (EFI_STATUS)Served.Status;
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
  QOR_PLATFORM_ANSWER_FEATURE  Served;

  ZeroMem (&Served, sizeof (Served));
  Served.Phase       = mPhase;
  Served.FeatureCode = (UINT64)FeatureCode;
  Served.Answer      = (FeatureCode == PLATFORM_FEATURE_CPU_VR) ? mScenario->VrFeature : 0;
  Answer (QorAnswerFeature, &Served, sizeof (Served));
  return Served.Answer;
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
  QOR_PLATFORM_ANSWER_CPU_SUMMARY  Served;

  (VOID)This;
  ZeroMem (&Served, sizeof (Served));
  Served.Phase = mPhase;
  if (Summary == NULL) {
    Served.Status = (UINT64)EFI_INVALID_PARAMETER;
    Served.Answer = QOR_PLATFORM_SUMMARY_FAILED;
  } else {
    *Summary      = (mScenario->Summary != 0) ? &mSummary : NULL;
    Served.Status = (UINT64)EFI_SUCCESS;
    if (*Summary == NULL) {
      Served.Answer = QOR_PLATFORM_SUMMARY_NULL;
    } else {
      Served.Answer      = QOR_PLATFORM_SUMMARY_SERVED;
      Served.SocketCount = mSummary.SocketCount;
    }
  }

  Answer (QorAnswerCpuSummary, &Served, sizeof (Served));
  return (EFI_STATUS)Served.Status;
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
  QOR_PLATFORM_ANSWER_SOCKET_RECORD  Served;

  (VOID)This;
  (VOID)Reserved1;
  (VOID)Reserved2;
  (VOID)Reserved3;
  ZeroMem (&Served, sizeof (Served));
  Served.Phase  = mPhase;
  Served.Answer = QOR_PLATFORM_SOCKET_FAILED;
  if (SocketIndex != NULL) {
    Served.HasIndex = 1;
    Served.Index    = *SocketIndex;
  }

  if ((SocketIndex == NULL) || (Record == NULL)) {
    Served.Status = (UINT64)EFI_INVALID_PARAMETER;
  } else if (*SocketIndex >= mScenario->SocketCount) {
    Served.Status = (UINT64)EFI_NOT_FOUND;
  } else {
    *Record       = (mScenario->SocketRecord[*SocketIndex] != 0) ? &mSocketRecord[*SocketIndex] : NULL;
    Served.Status = (UINT64)EFI_SUCCESS;
    if (*Record == NULL) {
      Served.Answer = QOR_PLATFORM_SOCKET_NULL;
    } else if ((*Record)->SocketData == NULL) {
      Served.Answer = QOR_PLATFORM_SOCKET_EMPTY;
    } else {
      Served.Answer = QOR_PLATFORM_SOCKET_RATING;
      Served.Rating = (*Record)->SocketData->PowerRating;
    }
  }

  Answer (QorAnswerSocketRecord, &Served, sizeof (Served));
  return (EFI_STATUS)Served.Status;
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
  EFI_STATUS                 Status;
  UINT16                     ValueSize;
  UINT16                     Offered;
  BOOLEAN                    Answered;
  BOOLEAN                    InNamespace;
  QOR_PLATFORM_ANSWER_SETUP  Served;
  UINTN                      NameLength;

  (VOID)This;
  (VOID)Reserved;
  Offered     = (Size != NULL) ? *Size : 0;
  Answered    = FALSE;
  InNamespace = (Namespace != NULL) && CompareGuid (Namespace, &gSetupStringNamespaceGuid);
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

    *Size    = ValueSize;
    Answered = TRUE;
    Status   = EFI_SUCCESS;
  }

  //
  // The answer, then the value copied (on success), then the whole name.
  //
  ZeroMem (&Served, sizeof (Served));
  NameLength             = (Name == NULL) ? 0 : StrLen (Name);
  Served.Phase           = mPhase;
  Served.SetupNamespace  = InNamespace ? 1 : 0;
  Served.HasOffered      = (Size != NULL) ? 1 : 0;
  Served.Offered         = Offered;
  Served.HasAnswered     = (Answered || ((Size != NULL) && (*Size != Offered))) ? 1 : 0;
  Served.Answered        = (Size != NULL) ? *Size : 0;
  Served.Status          = (UINT64)Status;
  Served.ValueSize       = (Status == EFI_SUCCESS) ? ValueSize : 0;
  Served.NameNull        = (Name == NULL) ? 1 : 0;
  Served.NameLength      = (UINT32)NameLength;
  AnswerBegin (QorAnswerSetup, (UINT32)(sizeof (Served) + Served.ValueSize + NameLength * sizeof (CHAR16)));
  AnswerBytes (&Served, sizeof (Served));
  AnswerBytes (mScenario->SetupValue, Served.ValueSize);
  if (Name != NULL) {
    AnswerBytes (Name, NameLength * sizeof (CHAR16));
  }

  AnswerEnd ();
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
  EFI_STATUS                  Status;
  QOR_PLATFORM_ANSWER_LOCATE  Served;

  Status = mFirmwareLocateProtocol (Protocol, Registration, Interface);
  ZeroMem (&Served, sizeof (Served));
  Served.Phase  = mPhase;
  Served.Status = (UINT64)Status;
  if (Protocol != NULL) {
    Served.HasGuid = 1;
    CopyMem (&Served.Guid, Protocol, sizeof (EFI_GUID));
  }

  Answer (QorAnswerLocate, &Served, sizeof (Served));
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
  UINT32                    Call;
  UINTN                     Index;
  EFI_STATUS                Status;
  VR_SETTING_NODE           *Head;
  VR_SETTING_NODE           *Node;
  UINTN                     HeadAddress;
  BOOLEAN                   InImage;
  QOR_PLATFORM_ANSWER_LIST  List;
  QOR_PLATFORM_ANSWER_NODE  Seen;
  QOR_PLATFORM_ANSWER_WALK  Walk;

  for (Call = 1; Call <= mScenario->ListCalls; Call++) {
    Head   = NULL;
    Status = Protocol->GetVrSettingList (&Head);
    HeadAddress = (UINTN)Head;
    InImage     = (Image != NULL) && (HeadAddress >= (UINTN)Image->ImageBase) &&
                  (HeadAddress + sizeof (VR_SETTING_NODE) <= (UINTN)Image->ImageBase + Image->ImageSize);
    ZeroMem (&List, sizeof (List));
    List.Call        = Call;
    List.HeadInImage = InImage ? 1 : 0;
    List.Status      = (UINT64)Status;
    Answer (QorAnswerList, &List, sizeof (List));
    if (Status == EFI_SUCCESS) {
      Node = Head;
      for (Index = 0; Node != NULL && Index < MAX_LIST_NODES; Index++) {
        Seen.Call  = Call;
        Seen.Index = (UINT32)Index;
        CopyMem (Seen.Bytes, Node, sizeof (Seen.Bytes));
        Answer (QorAnswerNode, &Seen, sizeof (Seen));
        Node = Node->Next;
      }

      ZeroMem (&Walk, sizeof (Walk));
      Walk.Call  = Call;
      Walk.Ended = (Node == NULL) ? 1 : 0;
      Walk.Limit = MAX_LIST_NODES;
      Answer (QorAnswerWalk, &Walk, sizeof (Walk));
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
  QOR_PLATFORM_ANSWER_UART  Seen;

  ZeroMem (&Seen, sizeof (Seen));
  Seen.Base = Base;
  Seen.Lcr  = IoRead8 (Base + UART_LCR);
  IoWrite8 (Base + UART_LCR, (UINT8)(Seen.Lcr | UART_LCR_DLAB));
  Seen.Divisor = (UINT16)(IoRead8 (Base + UART_DLL) | (IoRead8 (Base + UART_DLM) << 8));
  IoWrite8 (Base + UART_LCR, Seen.Lcr);
  Seen.Iir = IoRead8 (Base + UART_IIR_FCR);
  Seen.Mcr = IoRead8 (Base + UART_MCR);
  Answer (QorAnswerUart, &Seen, sizeof (Seen));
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
/**
  Tell the debugger where the firmware loaded the driver and wait until it
  has loaded the driver's symbols there, before the driver's entry runs.

  One QorAnswerDebugWait record with the driver's image base and the
  address of the byte the debugger clears, then a wait until it does. The
  firmware's watchdog is stopped: a person debugging may take longer than
  it allows a boot application.

  @param[in] DriverHandle  The image handle LoadImage returned for the driver.
**/
STATIC
VOID
WaitForDebugger (
  IN EFI_HANDLE  DriverHandle
  )
{
  EFI_LOADED_IMAGE_PROTOCOL       *Loaded;
  QOR_PLATFORM_ANSWER_DEBUG_WAIT  Wait;

  Loaded = NULL;
  if (EFI_ERROR (gBS->HandleProtocol (DriverHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded)) ||
      (Loaded == NULL))
  {
    return;
  }

  gBS->SetWatchdogTimer (0, 0, 0, NULL);
  Wait.ImageBase      = (UINT64)(UINTN)Loaded->ImageBase;
  Wait.ReleaseAddress = (UINT64)(UINTN)&mWaitForDebugger;
  Answer (QorAnswerDebugWait, &Wait, sizeof (Wait));

  while (mWaitForDebugger != 0) {
  }
}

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
  QOR_PLATFORM_ANSWER_MACHINE        Machine;
  QOR_PLATFORM_ANSWER_MASK_PROTOCOL  MaskProtocol;
  QOR_PLATFORM_ANSWER_MASK           MaskCall;
  QOR_PLATFORM_ANSWER_PROTOCOL       Found;
  QOR_PLATFORM_ANSWER_VERSION        Version;
  QOR_PLATFORM_ANSWER_LAYOUT_ERROR   LayoutError;
  QOR_PLATFORM_ANSWER_DONE           Done;

  (VOID)SystemTable;
  mScenario = mScenarioPointer;
  if (mScenario->Size != sizeof (QOR_PLATFORM_SCENARIO)) {
    LayoutError.Size     = mScenario->Size;
    LayoutError.Expected = sizeof (QOR_PLATFORM_SCENARIO);
    Answer (QorAnswerLayoutError, &LayoutError, sizeof (LayoutError));
    return EFI_LOAD_ERROR;
  }

  InstallPlatform ();

  //
  // The byte the driver's serial console reads to tell a strict platform:
  // a fact of this machine, reported so an emulated boot can match it.
  //
  IoWrite32 (PCI_CONFIGURATION_ADDRESS_PORT, STRICT_PLATFORM_ADDRESS);
  ZeroMem (&Machine, sizeof (Machine));
  Machine.PciFc = IoRead8 (PCI_CONFIGURATION_DATA_PORT);
  Answer (QorAnswerMachine, &Machine, sizeof (Machine));
  DriverPath = FileDevicePath (ImageHandle, mDriverFileName);

  //
  // From here to driver-end only the driver writes to the UARTs.
  //
  ConsolePrint (mDriverBegin, sizeof (mDriverBegin) - 1);
  PrepareMachine ();

  DriverHandle = NULL;
  Status       = (DriverPath == NULL) ? EFI_NOT_FOUND
                                      : gBS->LoadImage (FALSE, ImageHandle, DriverPath, NULL, 0, &DriverHandle);
  AnswerStatus (QorAnswerLoad, Status);
  if (!EFI_ERROR (Status) && (mScenario->WaitForDebugger != 0)) {
    WaitForDebugger (DriverHandle);
  }

  if (!EFI_ERROR (Status)) {
    //
    // The driver's own LocateProtocol calls are observed from its start on;
    // the firmware's calls while it loads an image are not the driver's.
    //
    mFirmwareLocateProtocol = gBS->LocateProtocol;
    SetLocateProtocol (ObservedLocateProtocol);
    Status = gBS->StartImage (DriverHandle, NULL, NULL);
    mPhase = QOR_PLATFORM_PHASE_CONSUMER;
    AnswerStatus (QorAnswerStart, Status);

    DriverImage = NULL;
    gBS->HandleProtocol (DriverHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&DriverImage);
    Mask = NULL;
    gBS->HandleProtocol (DriverHandle, &gEfiDebugMaskProtocolGuid, (VOID **)&Mask);
    ZeroMem (&MaskProtocol, sizeof (MaskProtocol));
    MaskProtocol.Present  = (Mask != NULL) ? 1 : 0;
    MaskProtocol.Revision = (Mask != NULL) ? (UINT64)Mask->Revision : 0;
    Answer (QorAnswerMaskProtocol, &MaskProtocol, sizeof (MaskProtocol));
    if (Mask != NULL) {
      if (mScenario->HasSetDebugMask != 0) {
        Status          = Mask->SetDebugMask (Mask, (UINTN)mScenario->SetDebugMask);
        MaskCall.Status = (UINT64)Status;
        MaskCall.Value  = mScenario->SetDebugMask;
        Answer (QorAnswerSetMask, &MaskCall, sizeof (MaskCall));
      }

      Value           = 0;
      Status          = Mask->GetDebugMask (Mask, &Value);
      MaskCall.Status = (UINT64)Status;
      MaskCall.Value  = (UINT64)Value;
      Answer (QorAnswerGetMask, &MaskCall, sizeof (MaskCall));
      AnswerStatus (QorAnswerGetMaskNull, Mask->GetDebugMask (Mask, NULL));
    }

    //
    // A consumer locates the protocol; a stand-in installed before the
    // driver may come first, so the driver's own instance is looked up
    // among every handle carrying it.
    //
    gBS->LocateProtocol (&gQorCpuVrDxeProtocolGuid, NULL, &Located);
    Protocol = LocateDriverProtocol ();
    ZeroMem (&Found, sizeof (Found));
    Found.Present = (Protocol != NULL) ? 1 : 0;
    Answer (QorAnswerProtocol, &Found, sizeof (Found));
    if (Protocol != NULL) {
      ZeroMem (&Version, sizeof (Version));
      Version.Version = Protocol->GetVersion ();
      Answer (QorAnswerVersion, &Version, sizeof (Version));
      ConsumeList (Protocol, DriverImage);
    }
  }

  if (mFirmwareLocateProtocol != NULL) {
    SetLocateProtocol (mFirmwareLocateProtocol);
  }

  for (Index = 0; Index < ARRAY_SIZE (mUartBase); Index++) {
    ObserveUart (mUartBase[Index]);
  }

  ConsolePrint (mDriverEnd, sizeof (mDriverEnd) - 1);
  Done.Records  = mAnswerSequence;
  Done.Reserved = 0;
  Answer (QorAnswerDone, &Done, sizeof (Done));

  gRT->ResetSystem (EfiResetShutdown, EFI_SUCCESS, 0, NULL);
  return EFI_SUCCESS;
}
