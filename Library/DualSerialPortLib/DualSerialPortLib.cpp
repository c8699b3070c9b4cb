/** @file
  Dual serial console: the serial-port library behind the debug library.
  Two 16550-compatible UARTs, at 0x3F8 and then 0x2F8, are initialised to
  the same line settings, and every byte written goes to both, 0x3F8 first.

  The baud rate comes from bits 0x06 of CMOS byte 0x6F. A UART that already
  runs the build's line settings at that rate is left as earlier firmware
  set it up, FIFOs and modem control included.

  On a strict platform (byte 0xFC of PCI 00:00.0 reads 4) every write resets
  the FIFOs of the first UART and sends only while its IIR shows both FIFOs
  on.
**/
#include <Base.h>
#include <Library/IoLib.h>
#include <Library/PciLib.h>
#include <Library/PlatformHookLib.h>
#include <Library/SerialPortLib.h>
#include <Register/Uart16550.h>

//
// Build values of this library.
//

///
/// I/O base of the UART the build names: used for the zero test, and in
/// SerialPortWrite for the strict-mode FIFO reset and the IIR reads.
///
constexpr UINTN  SerialRegisterBase = 0x3F8;

///
/// 8 data bits, 1 stop bit, no parity; compared and written masked with 0x3F.
///
constexpr UINT8  SerialLineControl = 0x03;

///
/// FIFO control: bit 0x01 FIFO enable, bit 0x20 64-byte FIFO (clear here);
/// the reset bits 0x06 are for the strict-mode write.
///
constexpr UINT8  SerialFifoControl = 0x07;

///
/// Burst size when FIFO control bit 0x20 is set.
///
constexpr UINTN  SerialExtendedTxFifoSize = 64;

///
/// Hardware flow control: off, so a UART is always ready for the next byte
/// and the console never looks at the modem status.
///
constexpr BOOLEAN  SerialUseHardwareFlowControl = FALSE;

static_assert (!SerialUseHardwareFlowControl, "this console sends without flow control");
static_assert ((SerialFifoControl & ~(B_UART_FCR_SETTINGS | B_UART_FCR_RXRST | B_UART_FCR_TXRST)) == 0,
  "FIFO control holds only the FIFO settings and the reset bits");

//
// The two UARTs, in the order every operation visits them.
//
#define SERIAL_FIRST_UART_BASE   0x3F8
#define SERIAL_SECOND_UART_BASE  0x2F8

///
/// FIFO control value of the strict-mode write: FIFOs on, both FIFOs reset.
///
#define UART_FCR_STRICT_RESET  (B_UART_FCR_FIFOE | B_UART_FCR_RXRST | B_UART_FCR_TXRST)

//
// Baud rate from CMOS byte 0x6F, bits 0x06.
//
#define CMOS_INDEX_PORT   0x70
#define CMOS_DATA_PORT    0x71
#define CMOS_SERIAL_BAUD  0x6F
#define B_CMOS_BAUD       0x06

constinit STATIC CONST UINT32  mBaudRates[] = { 115200, 57600, 19200, 9600 };

///
/// Strict mode is on when this PCI byte equals STRICT_PLATFORM_VALUE.
///
#define STRICT_PLATFORM_REGISTER  PCI_LIB_ADDRESS (0, 0, 0, 0xFC)
#define STRICT_PLATFORM_VALUE     4

/**
  Read a UART register.

  @param[in] Base    The UART's I/O base.
  @param[in] Offset  The register.

  @return  The register's value.
**/
STATIC
UINT8
SerialRegisterRead (
  IN UINTN  Base,
  IN UINTN  Offset
  )
{
  return IoRead8 (Base + Offset);
}

/**
  Write a UART register.

  @param[in] Base    The UART's I/O base.
  @param[in] Offset  The register.
  @param[in] Value   The value.
**/
STATIC
VOID
SerialRegisterWrite (
  IN UINTN  Base,
  IN UINTN  Offset,
  IN UINT8  Value
  )
{
  IoWrite8 (Base + Offset, Value);
}

/**
  Wait until the holding register and the transmitter are both empty.

  @param[in] Base  The UART's I/O base.
**/
STATIC
VOID
WaitForTransmitterIdle (
  IN UINTN  Base
  )
{
  while ((SerialRegisterRead (Base, R_UART_LSR) & (B_UART_LSR_TEMT | B_UART_LSR_TXRDY)) !=
         (B_UART_LSR_TEMT | B_UART_LSR_TXRDY))
  {
  }
}

/**
  Wait until the transmit holding register is empty.

  @param[in] Base  The UART's I/O base.
**/
STATIC
VOID
WaitForHoldingRegisterEmpty (
  IN UINTN  Base
  )
{
  while ((SerialRegisterRead (Base, R_UART_LSR) & B_UART_LSR_TXRDY) == 0) {
  }
}

/**
  Wait until the transmit FIFO and the shift register are empty.

  @param[in] Base  The UART's I/O base.
**/
STATIC
VOID
WaitForTransmitterEmpty (
  IN UINTN  Base
  )
{
  while ((SerialRegisterRead (Base, R_UART_LSR) & B_UART_LSR_TEMT) == 0) {
  }
}

/**
  The divisor for the baud rate CMOS byte 0x6F selects.

  @return  115200 divided by the selected rate: 1, 2, 6 or 12.
**/
STATIC
UINT16
SerialDivisorFromCmos (
  VOID
  )
{
  UINT8  Selection;

  IoWrite8 (CMOS_INDEX_PORT, CMOS_SERIAL_BAUD);
  Selection = (UINT8)((IoRead8 (CMOS_DATA_PORT) & B_CMOS_BAUD) >> 1);

  return (UINT16)(UART_CLOCK_BAUD / mBaudRates[Selection]);
}

/**
  Bring one UART to the build's line settings at the CMOS-selected rate,
  unless it already runs them.

  @param[in] Base  The UART's I/O base.
**/
STATIC
VOID
SerialPortInitializeUart (
  IN UINTN  Base
  )
{
  BOOLEAN  Initialized;
  UINT16   CurrentDivisor;
  UINT16   Divisor;

  Initialized = (BOOLEAN)((SerialRegisterRead (Base, R_UART_LCR) & B_UART_LCR_SETTINGS) ==
                          (SerialLineControl & B_UART_LCR_SETTINGS));

  //
  // The divisor is read in every case; LCR is read afresh around it.
  //
  SerialRegisterWrite (Base, R_UART_LCR, (UINT8)(SerialRegisterRead (Base, R_UART_LCR) | B_UART_LCR_DLAB));
  CurrentDivisor  = (UINT16)(SerialRegisterRead (Base, R_UART_BAUD_HIGH) << 8);
  CurrentDivisor |= (UINT16)SerialRegisterRead (Base, R_UART_BAUD_LOW);
  SerialRegisterWrite (Base, R_UART_LCR, (UINT8)(SerialRegisterRead (Base, R_UART_LCR) & ~B_UART_LCR_DLAB));

  Divisor = SerialDivisorFromCmos ();
  if (CurrentDivisor != Divisor) {
    Initialized = FALSE;
  }

  if (Initialized) {
    return;
  }

  WaitForTransmitterIdle (Base);

  SerialRegisterWrite (Base, R_UART_LCR, B_UART_LCR_DLAB);
  SerialRegisterWrite (Base, R_UART_BAUD_HIGH, (UINT8)(Divisor >> 8));
  SerialRegisterWrite (Base, R_UART_BAUD_LOW, (UINT8)(Divisor & 0xFF));
  SerialRegisterWrite (Base, R_UART_LCR, (UINT8)(SerialLineControl & B_UART_LCR_SETTINGS));

  SerialRegisterWrite (Base, R_UART_FCR, 0x00);
  SerialRegisterWrite (Base, R_UART_FCR, (UINT8)(SerialFifoControl & B_UART_FCR_SETTINGS));

  SerialRegisterWrite (Base, R_UART_MCR, 0x00);
}

/**
  Prepare the platform and both UARTs.

  @retval RETURN_SUCCESS       Both UARTs are ready.
  @retval RETURN_DEVICE_ERROR  The build names no register base.
  @return                      The error of the platform hook, unchanged.
**/
RETURN_STATUS
EFIAPI
SerialPortInitialize (
  VOID
  )
{
  RETURN_STATUS  Status;

  Status = PlatformHookSerialPortInitialize ();
  if (RETURN_ERROR (Status)) {
    return Status;
  }

  if (SerialRegisterBase == 0) {
    return RETURN_DEVICE_ERROR;
  }

  SerialPortInitializeUart (SERIAL_FIRST_UART_BASE);
  SerialPortInitializeUart (SERIAL_SECOND_UART_BASE);

  return RETURN_SUCCESS;
}

/**
  Write bytes to both UARTs, in bursts of one transmit FIFO: each burst
  waits once for both transmitters to empty, then sends each byte to 0x3F8
  and then to 0x2F8.

  In strict mode the first UART's FIFOs are reset before sending; the wait
  for its transmitter to empty comes first, so that what the previous write
  left in its FIFO goes out rather than being discarded.

  @param[in] Buffer         The bytes.
  @param[in] NumberOfBytes  Number of bytes; 0 only drains both transmitters.

  @return  NumberOfBytes when every byte was sent; 0 for a NULL Buffer, for a
           count of 0, and when the first UART's IIR shows its FIFOs off (or,
           in strict mode, not both on) before a burst. A write stopped that
           way has sent its earlier bursts in full.
**/
UINTN
EFIAPI
SerialPortWrite (
  IN UINT8  *Buffer,
  IN UINTN  NumberOfBytes
  )
{
  BOOLEAN  Strict;
  UINTN    BurstSize;
  UINTN    Result;
  UINTN    Index;
  UINT8    Fifos;
  UINT8    SecondFifos;

  if (Buffer == NULL) {
    return 0;
  }

  if (SerialRegisterBase == 0) {
    return 0;
  }

  Strict = (BOOLEAN)(PciRead8 (STRICT_PLATFORM_REGISTER) == STRICT_PLATFORM_VALUE);

  if (NumberOfBytes == 0) {
    WaitForTransmitterIdle (SERIAL_FIRST_UART_BASE);
    WaitForTransmitterIdle (SERIAL_SECOND_UART_BASE);
    return 0;
  }

  if ((SerialFifoControl & B_UART_FCR_FIFOE) == 0) {
    BurstSize = 1;
  } else if ((SerialFifoControl & B_UART_FCR_FIFO64) == 0) {
    BurstSize = UART_FIFO_DEPTH;
  } else {
    BurstSize = SerialExtendedTxFifoSize;
  }

  if (Strict) {
    WaitForTransmitterEmpty (SerialRegisterBase);
    SerialRegisterWrite (SerialRegisterBase, R_UART_FCR, UART_FCR_STRICT_RESET);
  }

  Result = NumberOfBytes;
  while (NumberOfBytes != 0) {
    Fifos = (UINT8)(SerialRegisterRead (SerialRegisterBase, R_UART_IIR) & B_UART_IIR_FIFOS);
    if ((Fifos == 0) || (Strict && (Fifos != B_UART_IIR_FIFOS))) {
      Result = 0;
      break;
    }

    //
    // The burst size follows the first UART. A second UART that earlier
    // firmware left without FIFOs holds one byte at a time; it is fed each
    // byte only once its holding register is empty, so no byte of the
    // burst is lost on its line.
    //
    SecondFifos = (UINT8)(SerialRegisterRead (SERIAL_SECOND_UART_BASE, R_UART_IIR) & B_UART_IIR_FIFOS);

    WaitForTransmitterEmpty (SERIAL_FIRST_UART_BASE);
    WaitForTransmitterEmpty (SERIAL_SECOND_UART_BASE);

    for (Index = 0; (Index < BurstSize) && (NumberOfBytes != 0); Index++) {
      SerialRegisterWrite (SERIAL_FIRST_UART_BASE, R_UART_TXBUF, *Buffer);
      if (SecondFifos == 0) {
        WaitForHoldingRegisterEmpty (SERIAL_SECOND_UART_BASE);
      }

      SerialRegisterWrite (SERIAL_SECOND_UART_BASE, R_UART_TXBUF, *Buffer);
      Buffer++;
      NumberOfBytes--;
    }
  }

  return Result;
}
