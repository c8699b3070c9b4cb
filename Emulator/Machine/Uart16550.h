// A 16550-compatible UART, transmit side, timed by the virtual clock.
#pragma once

#include "Machine/Device.h"
#include "Machine/MachineConfig.h"

#include <Register/Uart16550.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::emu {

// The registers as the driver sees them: DLAB (LCR bit 7) puts DLL and DLM
// at offsets 0 and 1; offsets 0 and 2 are one register for reads and
// another for writes.
enum class UartRegister : std::uint8_t { Rbr, Thr, Dll, Ier, Dlm, Iir, Fcr, Lcr, Mcr, Lsr, Msr, Scr };

// One byte on the serial line: when its start bit began and when its last
// stop bit ended, in virtual nanoseconds.
struct LineByte {
  std::uint8_t value = 0;
  std::uint64_t startNs = 0;
  std::uint64_t endNs = 0;
};

// A 16550 UART at eight consecutive I/O ports (register r at base + r).
//
// Reset state: LCR, divisor, FCR and MCR as earlier firmware left them
// (machine configuration); the FIFOs are on when bit 0 of that FCR is set;
// IER 0x00, SCR 0x00; transmit FIFO and shift register empty, so LSR reads
// 0x60 (THRE and TEMT). An absent UART reads 0xFF on every register and
// ignores writes.
//
// Registers (DLAB is LCR bit 7):
//   0  RBR (read) / THR (write), or DLL while DLAB is set
//   1  IER (bits 3:0), or DLM while DLAB is set
//   2  IIR (read) / FCR (write)
//   3  LCR   4 MCR (bits 4:0)   5 LSR   6 MSR   7 SCR
//
// Transmitter: bytes written to THR go into a 16-byte FIFO (a one-byte
// holding register while the FIFOs are off) that feeds the shift register.
// A byte moves into the idle shift register at once and occupies the line
// for one frame: start bit, 5 to 8 data bits (LCR bits 1:0), a parity bit
// when LCR bit 3 is set, and 1 stop bit, or 2 when LCR bit 2 is set (1.5
// with 5-bit characters), at 115200 / divisor bits per second; the frame
// time is rounded up to whole nanoseconds. The frame is timed with the line
// settings in force when the byte enters the shift register. A divisor of 0
// divides by 65536. The state is brought up to date lazily from the virtual
// time of each access. THRE is set while the FIFO (holding register) is
// empty; TEMT while the FIFO and the shift register are both empty. A byte
// written into a full FIFO is counted as lost and not queued.
//
// FCR: bit 0 enables the FIFOs; changing it empties the transmit FIFO. Bits
// 1 (receive FIFO reset) and 2 (transmit FIFO reset) act only in a write
// with bit 0 set, as on the 16550; a transmit reset discards what the FIFO
// still holds (counted apart from lost bytes), never the byte already in the
// shift register. Bit 5 (64-byte FIFO of the 16750) is accepted and shows in
// fcr(), but this model's transmit FIFO stays 16 bytes deep. IIR reads 0xC1
// while the FIFOs are on and 0x01 while they are off: no interrupt source is
// modelled, so bit 0 (no interrupt pending) is always set.
//
// Not modelled: the receiver (RBR reads 0x00, LSR bit 0 stays clear), the
// loopback mode of MCR bit 4 (bytes still go to the line) and interrupts.
// MSR reads 0xB0 (CTS, DSR and DCD asserted). With stuckLsr set, LSR reads
// 0x00 and the transmitter never takes a byte: the FIFO fills and further
// bytes are lost.
class Uart16550 final : public Device {
 public:
  // The trace name of a UART is this, then its base: "uart0x3F8".
  static constexpr std::string_view kTraceName = "uart";
  static constexpr std::size_t kFifoDepth = UART_FIFO_DEPTH;
  // Bytes of text() and records of line() kept; later ones are counted only.
  static constexpr std::size_t kTextLimit = std::size_t{1} << 20;
  static constexpr std::size_t kLineLimit = std::size_t{1} << 20;

  explicit Uart16550(const UartConfig& config) : Uart16550(config.base, config) {}
  Uart16550(std::uint16_t base, const UartConfig& config);

  // Register `offset` (0 to 7) at virtual time nowNs.
  std::uint8_t read(std::uint8_t offset, std::uint64_t nowNs);
  void write(std::uint8_t offset, std::uint8_t value, std::uint64_t nowNs);

  // Runs the transmitter up to nowNs (earlier times are ignored).
  void advanceTo(std::uint64_t nowNs) override;

  // For idle skipping, as of the last access: the earliest virtual time at
  // which reading register `offset` may answer differently without a write.
  // LSR changes when the last queued byte enters the shift register (THRE)
  // and when the shift register empties (TEMT); an idle or stuck
  // transmitter never changes it (kNeverChanges). nullopt for the other
  // registers, which are not skipped.
  [[nodiscard]] std::optional<std::uint64_t> nextReadChange(std::uint8_t offset) const;

  // Register names as the driver sees them with the current DLAB, for
  // reports ("LSR", "THR", "DLL", ...).
  [[nodiscard]] const char* registerName(std::uint8_t offset, bool isRead) const;

  // The register table, which the model, the trace and the decoder share:
  // the register at `offset` (0 to 7) for a read or a write with DLAB as
  // given; a register's name; the register of a name (nullopt for none); the
  // named bits or fields of a byte of it ("THRE|TEMT", "DLAB|8N1", "'A'",
  // empty when none).
  [[nodiscard]] static UartRegister registerAt(std::uint8_t offset, bool isRead, bool dlab);
  [[nodiscard]] static const char* registerName(UartRegister reg);
  [[nodiscard]] static std::optional<UartRegister> registerNamed(std::string_view name);
  [[nodiscard]] static std::string valueBits(UartRegister reg, std::uint8_t value);

  // Its eight ports; none when absent.
  [[nodiscard]] std::vector<Region> regions() override;
  // The first breakpoint fixes acceptedAtFirstBreakpoint().
  void breakpoint() override;
  // Bytes lost on its line.
  void endOfBootFaults(std::vector<std::string>& faults) const override;
  // Its text, registers and counts, appended to the snapshot's UARTs.
  void snapshot(MachineSnapshot& out) const override;
  // A trace record of its ports: "uart 0x3F8 LSR 0x60 THRE|TEMT".
  static void decode(const TraceRecord& record, DecodedAccess& out);

  // Bytes accepted when the first breakpoint came, which is where real
  // firmware, whose breakpoint handler never returns, ends the text; nullopt
  // before one.
  [[nodiscard]] std::optional<std::uint64_t> acceptedAtFirstBreakpoint() const { return acceptedAtFirstBreakpoint_; }

  [[nodiscard]] std::uint16_t base() const { return base_; }
  [[nodiscard]] bool present() const { return present_; }
  [[nodiscard]] bool stuckLsr() const { return stuckLsr_; }
  [[nodiscard]] std::uint8_t lcr() const { return lcr_; }
  [[nodiscard]] std::uint16_t divisor() const { return divisor_; }  // as programmed (0 divides by 65536)
  [[nodiscard]] std::uint8_t fcr() const { return fcr_; }           // the value last written
  [[nodiscard]] std::uint8_t mcr() const { return mcr_; }
  [[nodiscard]] std::uint8_t ier() const { return ier_; }
  [[nodiscard]] std::uint8_t scr() const { return scr_; }
  [[nodiscard]] bool fifoEnabled() const { return fifoEnabled_; }
  // LSR as of the last access (no side effects); 0xFF when absent.
  [[nodiscard]] std::uint8_t lsr() const;
  [[nodiscard]] std::uint8_t iir() const;

  // Every byte accepted into THR, in order (also those later discarded).
  [[nodiscard]] std::string text() const { return text_; }
  // Every byte that reached the shift register, with its line time.
  [[nodiscard]] const std::vector<LineByte>& line() const { return line_; }
  [[nodiscard]] std::uint64_t acceptedBytes() const { return accepted_; }
  [[nodiscard]] std::uint64_t lostBytes() const { return lost_; }
  [[nodiscard]] std::uint64_t discardedBytes() const { return discarded_; }
  [[nodiscard]] std::size_t queuedBytes() const { return fifo_.size(); }  // accepted, not yet on the line
  [[nodiscard]] bool transmitting() const { return shiftBusy_; }
  [[nodiscard]] std::uint64_t textOverflow() const { return textOverflow_; }  // accepted bytes not kept in text()
  [[nodiscard]] std::uint64_t lineOverflow() const { return lineOverflow_; }  // line bytes not kept in line()

  // Line time of one character with these line settings, in nanoseconds.
  [[nodiscard]] static std::uint64_t frameTimeNs(std::uint8_t lcr, std::uint16_t divisor);

 private:
  [[nodiscard]] bool dlab() const { return (lcr_ & B_UART_LCR_DLAB) != 0; }
  [[nodiscard]] std::size_t capacity() const { return fifoEnabled_ ? kFifoDepth : 1; }
  void startNext(std::uint64_t atNs);
  void discardFifo();
  void writeThr(std::uint8_t value);
  void writeFcr(std::uint8_t value);

  std::uint16_t base_;
  bool present_;
  bool stuckLsr_;
  std::uint8_t lcr_;
  std::uint16_t divisor_;
  std::uint8_t fcr_;
  std::uint8_t mcr_;
  std::uint8_t ier_ = 0;
  std::uint8_t scr_ = 0;
  bool fifoEnabled_;

  std::uint64_t nowNs_ = 0;  // time the transmitter has been run to
  std::deque<std::uint8_t> fifo_;
  bool shiftBusy_ = false;
  std::uint64_t shiftEndNs_ = 0;

  std::string text_;
  std::vector<LineByte> line_;
  std::uint64_t accepted_ = 0;
  std::uint64_t lost_ = 0;
  std::uint64_t discarded_ = 0;
  std::uint64_t textOverflow_ = 0;
  std::uint64_t lineOverflow_ = 0;
  std::optional<std::uint64_t> acceptedAtFirstBreakpoint_;
};

}  // namespace qor::emu
