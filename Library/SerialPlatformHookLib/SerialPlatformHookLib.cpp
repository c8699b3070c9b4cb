/** @file
  Serial platform hook: prepares the chipset's legacy decoding and the
  super-I/O chip before the dual serial console touches the UARTs at 0x3F8
  and 0x2F8.

  Two 32-bit registers in the chipset's memory window (found through PCI
  00:1F.1 register 0x10) and one configuration register of 00:1F.0 are
  programmed, then both UART logical devices of the super-I/O are given
  their I/O base, interrupt line and activation, unless one of them is
  already active.

  The PCI configuration accesses go to ports 0xCF8/0xCFC directly. The
  address register is not saved or restored, and interrupts are not masked:
  the hook runs during the image's library constructors, when nothing else
  of the image runs.
**/
#include <Base.h>
#include <Library/IoLib.h>
#include <Library/PlatformHookLib.h>

//
// PCI configuration mechanism 1.
//
#define PCI_CONFIGURATION_ADDRESS_PORT  0xCF8
#define PCI_CONFIGURATION_DATA_PORT     0xCFC

#define PCI_CONFIGURATION_ADDRESS(Bus, Device, Function, Register) \
  ((UINT32)(0x80000000U | ((UINT32)(Bus) << 16) | ((UINT32)(Device) << 11) | ((UINT32)(Function) << 8) | ((UINT32)(Register) & 0xFC)))

///
/// Window base register of 00:1F.1; bits 0 to 7 are not part of the base.
///
#define CHIPSET_WINDOW_BASE_REGISTER  PCI_CONFIGURATION_ADDRESS (0, 31, 1, 0x10)
#define CHIPSET_WINDOW_BASE_MASK      0xFFFFFF00U

static_assert (CHIPSET_WINDOW_BASE_REGISTER == 0x8000F910U, "00:1F.1 register 0x10");

///
/// Decode register 0x80 of 00:1F.0 and the value it is given: low half
/// 0x1010, high half 0x340B.
///
#define CHIPSET_DECODE_REGISTER  PCI_CONFIGURATION_ADDRESS (0, 31, 0, 0x80)
#define CHIPSET_DECODE_VALUE     0x340B1010U

static_assert (CHIPSET_DECODE_REGISTER == 0x8000F880U, "00:1F.0 register 0x80");

//
// Super-I/O configuration ports and registers.
//
#define SIO_INDEX_PORT          0x4E
#define SIO_DATA_PORT           0x4F
#define SIO_LOGICAL_DEVICE      0x07
#define SIO_ACTIVATE            0x30
#define SIO_ACTIVE              0x01
#define SIO_LDN_UART_3F8        0x03
#define SIO_LDN_UART_2F8        0x02

///
/// A window register updated by read-modify-write: the bits under Mask take
/// the bits of Value under Mask, the others keep theirs.
///
typedef struct {
  UINT32    Offset;
  UINT32    Mask;
  UINT32    Value;
} CHIPSET_WINDOW_UPDATE;

constinit STATIC CONST CHIPSET_WINDOW_UPDATE  mWindowUpdates[] = {
  { 0xEF2770, 0x00001377, 0x00001010 },
  { 0xEF2774, 0x0000000F, 0x0000340B }
};

///
/// A super-I/O register write: index, then value.
///
typedef struct {
  UINT8    Index;
  UINT8    Value;
} SIO_REGISTER_WRITE;

///
/// Both UART logical devices: device 3 at 0x3F8 with interrupt 4, device 2
/// at 0x2F8 with interrupt 3, each activated.
///
constinit STATIC CONST SIO_REGISTER_WRITE  mUartSetup[] = {
  { SIO_LOGICAL_DEVICE, SIO_LDN_UART_3F8 },
  { 0x60,               0x03             },
  { 0x61,               0xF8             },
  { 0x70,               0x04             },
  { SIO_ACTIVATE,       SIO_ACTIVE       },
  { SIO_LOGICAL_DEVICE, SIO_LDN_UART_2F8 },
  { 0x60,               0x02             },
  { 0x61,               0xF8             },
  { 0x70,               0x03             },
  { SIO_ACTIVATE,       SIO_ACTIVE       }
};

/**
  Write a super-I/O configuration register.

  @param[in] Index  The register.
  @param[in] Value  The value.
**/
STATIC
VOID
SioWrite (
  IN UINT8  Index,
  IN UINT8  Value
  )
{
  IoWrite8 (SIO_INDEX_PORT, Index);
  IoWrite8 (SIO_DATA_PORT, Value);
}

/**
  Read a super-I/O configuration register.

  @param[in] Index  The register.

  @return  The value.
**/
STATIC
UINT8
SioRead (
  IN UINT8  Index
  )
{
  IoWrite8 (SIO_INDEX_PORT, Index);
  return IoRead8 (SIO_DATA_PORT);
}

/**
  Read the activation register of a logical device; the device stays
  selected.

  @param[in] LogicalDevice  The logical device number.

  @return  The whole activation byte.
**/
STATIC
UINT8
SioReadActivation (
  IN UINT8  LogicalDevice
  )
{
  SioWrite (SIO_LOGICAL_DEVICE, LogicalDevice);
  return SioRead (SIO_ACTIVATE);
}

/**
  Prepare the chipset decoding and the super-I/O for the serial ports.

  A window base that reads 0 or all ones (no window decoded) leaves the two
  window registers untouched; the decode register and the super-I/O are
  programmed in either case.

  @retval RETURN_SUCCESS  Always.
**/
RETURN_STATUS
EFIAPI
PlatformHookSerialPortInitialize (
  VOID
  )
{
  UINT32  WindowBase;
  UINT32  Address;
  UINT32  Value;
  UINTN   Index;
  UINT8   Uart3F8Active;
  UINT8   Uart2F8Active;

  IoWrite32 (PCI_CONFIGURATION_ADDRESS_PORT, CHIPSET_WINDOW_BASE_REGISTER);
  WindowBase = IoRead32 (PCI_CONFIGURATION_DATA_PORT) & CHIPSET_WINDOW_BASE_MASK;

  if ((WindowBase != 0) && (WindowBase != CHIPSET_WINDOW_BASE_MASK)) {
    for (Index = 0; Index < ARRAY_SIZE (mWindowUpdates); Index++) {
      //
      // The register address is a 32-bit sum, as the chipset decodes it.
      //
      Address = WindowBase + mWindowUpdates[Index].Offset;
      Value   = MmioRead32 (Address);
      Value   = (Value & ~mWindowUpdates[Index].Mask) | (mWindowUpdates[Index].Value & mWindowUpdates[Index].Mask);
      MmioWrite32 (Address, Value);
    }
  }

  IoWrite32 (PCI_CONFIGURATION_ADDRESS_PORT, CHIPSET_DECODE_REGISTER);
  IoWrite32 (PCI_CONFIGURATION_DATA_PORT, CHIPSET_DECODE_VALUE);

  //
  // Earlier firmware that activated either UART device owns the set-up;
  // only the value 1 counts as active.
  //
  Uart3F8Active = SioReadActivation (SIO_LDN_UART_3F8);
  Uart2F8Active = SioReadActivation (SIO_LDN_UART_2F8);
  if ((Uart3F8Active == SIO_ACTIVE) || (Uart2F8Active == SIO_ACTIVE)) {
    return RETURN_SUCCESS;
  }

  for (Index = 0; Index < ARRAY_SIZE (mUartSetup); Index++) {
    SioWrite (mUartSetup[Index].Index, mUartSetup[Index].Value);
  }

  return RETURN_SUCCESS;
}
