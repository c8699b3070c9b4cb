/** @file
  The platform a QorPlatformDxe image plays: one block of plain data in the
  image's data section, found by its signature and filled in by the tool
  that prepares the boot volume, so one build of the image plays any
  platform. The image as built carries the block with SocketCount 0 and
  every protocol absent.

  Every field is little-endian, with no padding left to the compiler.
**/
#ifndef QOR_PLATFORM_SCENARIO_H_
#define QOR_PLATFORM_SCENARIO_H_

#include <Uefi.h>

///
/// "QorPlatScenario1": first 16 bytes of the block.
///
#define QOR_PLATFORM_SCENARIO_SIGNATURE  { 'Q', 'o', 'r', 'P', 'l', 'a', 't', 'S', 'c', 'e', 'n', 'a', 'r', 'i', 'o', '1' }

#define QOR_PLATFORM_MAX_SOCKETS     255
#define QOR_PLATFORM_MAX_SETUP_SIZE  512
#define QOR_PLATFORM_MAX_INSTALLED   8
#define QOR_PLATFORM_CMOS_BYTES      5    ///< 0x6F, then 0x7A to 0x7D

typedef struct {
  UINT8     Lcr;
  UINT8     Fcr;
  UINT8     Mcr;
  UINT8     Reserved;
  UINT16    Divisor;
  UINT16    Reserved2;
} QOR_PLATFORM_UART;

static_assert (sizeof (QOR_PLATFORM_UART) == 8, "QOR_PLATFORM_UART size");

typedef struct {
  UINT8                Signature[16];
  UINT32               Size;                   ///< sizeof (QOR_PLATFORM_SCENARIO): the layout version

  UINT8                PlatformPresent;        ///< install the platform information protocol
  UINT8                DataBlock;              ///< GetPlatformData answers the block (else EFI_NOT_FOUND)
  UINT8                VrFeature;              ///< IsFeatureSupported(22) answers this
  UINT8                SetupPresent;           ///< install the setup string store
  UINT8                SetupHasValue;          ///< the store holds ProcPwrPerf
  UINT8                CpuPresent;             ///< install the CPU information protocol
  UINT8                Summary;                ///< GetCpuSummary answers the summary (else NULL)
  UINT8                SocketCount;
  UINT16               PlatformId;
  UINT16               SetupValueSize;
  UINT8                HasSocketCountAfterFirstList;
  UINT8                SocketCountAfterFirstList;
  UINT8                HasSetDebugMask;
  UINT8                InstalledCount;
  UINT32               ListCalls;              ///< GetVrSettingList calls of the consumer
  UINT64               SetDebugMask;

  UINT8                Cmos[QOR_PLATFORM_CMOS_BYTES];  ///< written before the driver starts
  UINT8                WaitForDebugger;        ///< after LoadImage: report the driver's ImageBase, wait for gdb
  UINT8                Reserved[2];
  QOR_PLATFORM_UART    Uart[2];                ///< 0x3F8, 0x2F8: state left before the driver starts

  EFI_GUID             Installed[QOR_PLATFORM_MAX_INSTALLED];  ///< stand-ins installed before the driver
  UINT8                SetupValue[QOR_PLATFORM_MAX_SETUP_SIZE];
  UINT8                SocketPopulated[QOR_PLATFORM_MAX_SOCKETS + 1];
  UINT8                SocketRecord[QOR_PLATFORM_MAX_SOCKETS + 1];
  UINT64               SocketPower[QOR_PLATFORM_MAX_SOCKETS + 1];
} QOR_PLATFORM_SCENARIO;

static_assert (OFFSET_OF (QOR_PLATFORM_SCENARIO, Size) == 16, "Size");
static_assert (OFFSET_OF (QOR_PLATFORM_SCENARIO, PlatformPresent) == 20, "PlatformPresent");
static_assert (OFFSET_OF (QOR_PLATFORM_SCENARIO, PlatformId) == 28, "PlatformId");
static_assert (OFFSET_OF (QOR_PLATFORM_SCENARIO, ListCalls) == 36, "ListCalls");
static_assert (OFFSET_OF (QOR_PLATFORM_SCENARIO, SetDebugMask) == 40, "SetDebugMask");
static_assert (OFFSET_OF (QOR_PLATFORM_SCENARIO, Cmos) == 48, "Cmos");
static_assert (OFFSET_OF (QOR_PLATFORM_SCENARIO, Uart) == 56, "Uart");
static_assert (OFFSET_OF (QOR_PLATFORM_SCENARIO, Installed) == 72, "Installed");
static_assert (OFFSET_OF (QOR_PLATFORM_SCENARIO, SetupValue) == 200, "SetupValue");
static_assert (OFFSET_OF (QOR_PLATFORM_SCENARIO, SocketPopulated) == 712, "SocketPopulated");
static_assert (OFFSET_OF (QOR_PLATFORM_SCENARIO, SocketPower) == 1224, "SocketPower");
static_assert (sizeof (QOR_PLATFORM_SCENARIO) == 3272, "QOR_PLATFORM_SCENARIO size");

#endif
