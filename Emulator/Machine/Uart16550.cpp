// 16550 UART: registers and the transmitter driven by the virtual clock.
#include "Machine/Uart16550.h"

#include "Machine/Region.h"

namespace qor::emu {

namespace {

constexpr std::uint64_t kNsPerSecond = 1'000'000'000;
constexpr std::uint64_t kBaudClock = UART_CLOCK_BAUD;  // bits per second at divisor 1

constexpr std::uint8_t kMsrLinesUp = B_UART_MSR_DCD | B_UART_MSR_DSR | B_UART_MSR_CTS;
static_assert(kMsrLinesUp == 0xB0);

}  // namespace

Uart16550::Uart16550(std::uint16_t base, const UartConfig& config)
    : base_(base),
      present_(config.present),
      stuckLsr_(config.stuckLsr),
      lcr_(config.lcr),
      divisor_(config.divisor),
      fcr_(config.fcr),
      mcr_(static_cast<std::uint8_t>(config.mcr & B_UART_MCR_MASK)),
      fifoEnabled_((config.fcr & B_UART_FCR_FIFOE) != 0) {}

std::uint64_t Uart16550::frameTimeNs(std::uint8_t lcr, std::uint16_t divisor) {
  const std::uint64_t dataBits = 5u + (lcr & B_UART_LCR_WLS);
  const std::uint64_t parityBits = (lcr & B_UART_LCR_PEN) != 0 ? 1 : 0;
  std::uint64_t stopHalfBits = 2;
  if ((lcr & B_UART_LCR_STB) != 0) {
    stopHalfBits = dataBits == 5 ? 3 : 4;
  }
  const std::uint64_t halfBits = 2 * (1 + dataBits + parityBits) + stopHalfBits;
  const std::uint64_t effectiveDivisor = divisor == 0 ? 65536 : divisor;
  const std::uint64_t numerator = halfBits * effectiveDivisor * kNsPerSecond;
  const std::uint64_t denominator = 2 * kBaudClock;
  return (numerator + denominator - 1) / denominator;
}

void Uart16550::startNext(std::uint64_t atNs) {
  const std::uint8_t value = fifo_.front();
  fifo_.pop_front();
  shiftBusy_ = true;
  shiftEndNs_ = atNs + frameTimeNs(lcr_, divisor_);
  if (line_.size() < kLineLimit) {
    line_.push_back(LineByte{value, atNs, shiftEndNs_});
  } else {
    ++lineOverflow_;
  }
}

void Uart16550::advanceTo(std::uint64_t nowNs) {
  if (nowNs < nowNs_) {
    return;
  }
  nowNs_ = nowNs;
  if (stuckLsr_) {
    return;
  }
  while (shiftBusy_ && shiftEndNs_ <= nowNs) {
    shiftBusy_ = false;
    if (!fifo_.empty()) {
      startNext(shiftEndNs_);
    }
  }
}

std::uint8_t Uart16550::lsr() const {
  if (!present_) {
    return 0xFF;
  }
  if (stuckLsr_) {
    return 0x00;
  }
  std::uint8_t value = 0;
  if (fifo_.empty()) {
    value |= B_UART_LSR_TXRDY;
    if (!shiftBusy_) {
      value |= B_UART_LSR_TEMT;
    }
  }
  return value;
}

std::optional<std::uint64_t> Uart16550::nextReadChange(std::uint8_t offset) const {
  if ((offset & 0x07) != R_UART_LSR) {
    return std::nullopt;
  }
  if (!present_ || stuckLsr_ || !shiftBusy_) {
    return kNeverChanges;
  }
  if (fifo_.empty()) {
    return shiftEndNs_;
  }
  // No write comes in between, so the queued bytes go out back to back in
  // frames of the present line settings; THRE sets when the last of them
  // enters the shift register.
  return shiftEndNs_ + (fifo_.size() - 1) * frameTimeNs(lcr_, divisor_);
}

std::uint8_t Uart16550::iir() const {
  if (!present_) {
    return 0xFF;
  }
  return fifoEnabled_ ? B_UART_IIR_FIFOS | B_UART_IIR_NOINT : B_UART_IIR_NOINT;
}

std::uint8_t Uart16550::read(std::uint8_t offset, std::uint64_t nowNs) {
  if (!present_) {
    return 0xFF;
  }
  advanceTo(nowNs);
  switch (offset & 0x07) {
    case R_UART_RXBUF:
      return dlab() ? static_cast<std::uint8_t>(divisor_ & 0xFF) : 0x00;
    case R_UART_IER:
      return dlab() ? static_cast<std::uint8_t>(divisor_ >> 8) : ier_;
    case R_UART_IIR:
      return iir();
    case R_UART_LCR:
      return lcr_;
    case R_UART_MCR:
      return mcr_;
    case R_UART_LSR:
      return lsr();
    case R_UART_MSR:
      return kMsrLinesUp;
    default:
      return scr_;
  }
}

void Uart16550::write(std::uint8_t offset, std::uint8_t value, std::uint64_t nowNs) {
  if (!present_) {
    return;
  }
  advanceTo(nowNs);
  switch (offset & 0x07) {
    case R_UART_TXBUF:
      if (dlab()) {
        divisor_ = static_cast<std::uint16_t>((divisor_ & 0xFF00) | value);
      } else {
        writeThr(value);
      }
      break;
    case R_UART_IER:
      if (dlab()) {
        divisor_ = static_cast<std::uint16_t>((divisor_ & 0x00FF) | (value << 8));
      } else {
        ier_ = static_cast<std::uint8_t>(value & B_UART_IER_MASK);
      }
      break;
    case R_UART_FCR:
      writeFcr(value);
      break;
    case R_UART_LCR:
      lcr_ = value;
      break;
    case R_UART_MCR:
      mcr_ = static_cast<std::uint8_t>(value & B_UART_MCR_MASK);
      break;
    case R_UART_SCR:
      scr_ = value;
      break;
    default:  // LSR and MSR are read-only
      break;
  }
}

void Uart16550::writeThr(std::uint8_t value) {
  if (fifo_.size() >= capacity()) {
    ++lost_;
    return;
  }
  ++accepted_;
  if (text_.size() < kTextLimit) {
    text_.push_back(static_cast<char>(value));
  } else {
    ++textOverflow_;
  }
  fifo_.push_back(value);
  if (!shiftBusy_ && !stuckLsr_) {
    startNext(nowNs_);
  }
}

void Uart16550::discardFifo() {
  discarded_ += fifo_.size();
  fifo_.clear();
}

void Uart16550::writeFcr(std::uint8_t value) {
  fcr_ = value;
  const bool enable = (value & B_UART_FCR_FIFOE) != 0;
  if (enable != fifoEnabled_) {
    discardFifo();
    fifoEnabled_ = enable;
  }
  if (enable && (value & B_UART_FCR_TXRST) != 0) {
    discardFifo();
  }
}

const char* Uart16550::registerName(std::uint8_t offset, bool isRead) const {
  switch (offset & 0x07) {
    case R_UART_RXBUF:
      if (dlab()) {
        return "DLL";
      }
      return isRead ? "RBR" : "THR";
    case R_UART_IER:
      return dlab() ? "DLM" : "IER";
    case R_UART_IIR:
      return isRead ? "IIR" : "FCR";
    case R_UART_LCR:
      return "LCR";
    case R_UART_MCR:
      return "MCR";
    case R_UART_LSR:
      return "LSR";
    case R_UART_MSR:
      return "MSR";
    default:
      return "SCR";
  }
}

}  // namespace qor::emu
