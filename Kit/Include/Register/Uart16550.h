/** @file
  Registers of a 16550-compatible UART: offsets from the UART's base (I/O
  ports, stride 1) and the bits of each register.

  One definition for every user: the serial console library programs the
  UART with them, the emulator's UART model answers by them, and the port
  transcripts of the tests are written in them.

  Offsets 0 and 1 reach the divisor latch while LCR.DLAB is set; offset 2
  is IIR when read and FCR when written.
**/
#ifndef QOR_KIT_REGISTER_UART16550_H_
#define QOR_KIT_REGISTER_UART16550_H_

//
// Register offsets.
//
#define R_UART_RXBUF      0  ///< receive buffer (RBR), read
#define R_UART_TXBUF      0  ///< transmit holding register (THR), write
#define R_UART_BAUD_LOW   0  ///< divisor latch low (DLL), while DLAB is set
#define R_UART_BAUD_HIGH  1  ///< divisor latch high (DLM), while DLAB is set
#define R_UART_IER        1  ///< interrupt enable
#define R_UART_IIR        2  ///< interrupt identification, read
#define R_UART_FCR        2  ///< FIFO control, write
#define R_UART_LCR        3  ///< line control
#define R_UART_MCR        4  ///< modem control
#define R_UART_LSR        5  ///< line status
#define R_UART_MSR        6  ///< modem status
#define R_UART_SCR        7  ///< scratch

#define UART_REGISTER_COUNT  8  ///< ports a UART decodes from its base

//
// IER: interrupt enable (bits 3:0).
//
#define B_UART_IER_ERBFI  0x01  ///< received data available
#define B_UART_IER_ETBEI  0x02  ///< transmit holding register empty
#define B_UART_IER_ELSI   0x04  ///< receiver line status
#define B_UART_IER_EDSSI  0x08  ///< modem status
#define B_UART_IER_MASK   0x0F

//
// IIR: interrupt identification.
//
#define B_UART_IIR_NOINT  0x01  ///< no interrupt pending
#define B_UART_IIR_ID     0x0E  ///< interrupt source
#define B_UART_IIR_FIFOS  0xC0  ///< both set while the FIFOs are on

//
// FCR: FIFO control.
//
#define B_UART_FCR_FIFOE     0x01  ///< FIFO enable
#define B_UART_FCR_RXRST     0x02  ///< receive FIFO reset (with FIFOE)
#define B_UART_FCR_TXRST     0x04  ///< transmit FIFO reset (with FIFOE)
#define B_UART_FCR_DMA       0x08  ///< DMA mode select
#define B_UART_FCR_FIFO64    0x20  ///< 64-byte FIFO of the 16750
#define B_UART_FCR_TRIGGER   0xC0  ///< receive trigger level
#define B_UART_FCR_SETTINGS  (B_UART_FCR_FIFOE | B_UART_FCR_FIFO64)

//
// LCR: line control.
//
#define B_UART_LCR_WLS       0x03  ///< word length: 5 + value data bits
#define B_UART_LCR_STB       0x04  ///< 2 stop bits (1.5 with 5-bit characters)
#define B_UART_LCR_PEN       0x08  ///< parity enable
#define B_UART_LCR_EPS       0x10  ///< even parity
#define B_UART_LCR_SPAR      0x20  ///< stick parity
#define B_UART_LCR_BRK       0x40  ///< break
#define B_UART_LCR_DLAB      0x80  ///< divisor latch access
#define B_UART_LCR_SETTINGS  0x3F  ///< the frame format bits

//
// MCR: modem control (bits 4:0).
//
#define B_UART_MCR_DTR   0x01
#define B_UART_MCR_RTS   0x02
#define B_UART_MCR_OUT1  0x04
#define B_UART_MCR_OUT2  0x08
#define B_UART_MCR_LOOP  0x10
#define B_UART_MCR_MASK  0x1F

//
// LSR: line status.
//
#define B_UART_LSR_RXRDY  0x01  ///< data ready
#define B_UART_LSR_OE     0x02  ///< overrun error
#define B_UART_LSR_PE     0x04  ///< parity error
#define B_UART_LSR_FE     0x08  ///< framing error
#define B_UART_LSR_BI     0x10  ///< break interrupt
#define B_UART_LSR_TXRDY  0x20  ///< transmit holding register (FIFO) empty: THRE
#define B_UART_LSR_TEMT   0x40  ///< holding register and shift register empty
#define B_UART_LSR_RXERR  0x80  ///< error in the receive FIFO

//
// MSR: modem status.
//
#define B_UART_MSR_DCTS  0x01
#define B_UART_MSR_DDSR  0x02
#define B_UART_MSR_TERI  0x04
#define B_UART_MSR_DDCD  0x08
#define B_UART_MSR_CTS   0x10
#define B_UART_MSR_DSR   0x20
#define B_UART_MSR_RI    0x40
#define B_UART_MSR_DCD   0x80

///
/// Transmit FIFO of a 16550.
///
#define UART_FIFO_DEPTH  16

///
/// Bits per second at divisor 1 (the 1.8432 MHz clock divided by 16).
///
#define UART_CLOCK_BAUD  115200

static_assert (R_UART_SCR + 1 == UART_REGISTER_COUNT, "a UART decodes eight ports");
static_assert ((B_UART_LSR_TXRDY & B_UART_LSR_TEMT) == 0, "THRE and TEMT are separate bits");
static_assert ((B_UART_LCR_SETTINGS & B_UART_LCR_DLAB) == 0, "the frame format leaves DLAB alone");
static_assert ((B_UART_FCR_SETTINGS & (B_UART_FCR_RXRST | B_UART_FCR_TXRST)) == 0, "the FIFO settings reset nothing");
static_assert ((B_UART_IIR_FIFOS & (B_UART_IIR_NOINT | B_UART_IIR_ID)) == 0, "the FIFO bits of IIR are apart from the source");

#endif
