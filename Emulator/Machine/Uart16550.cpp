// 16550 UART: registers and the transmitter driven by the virtual clock.
#include "Machine/Uart16550.h"

namespace qor::emu {

namespace {

constexpr std::uint64_t kNsPerSecond = 1'000'000'000;
constexpr std::uint64_t kBaudClock = 115200;  // bits per second at divisor 1

constexpr std::uint8_t kLsrThre = 0x20;
constexpr std::uint8_t kLsrTemt = 0x40;
constexpr std::uint8_t kMsrLinesUp = 0xB0;  // DCD, DSR, CTS

}  // namespace

Uart16550::Uart16550(std::uint16_t base, const UartConfig& config)
    : base_(base),
      present_(config.present),
      stuckLsr_(config.stuckLsr),
      lcr_(config.lcr),
      divisor_(config.divisor),
      fcr_(config.fcr),
      mcr_(static_cast<std::uint8_t>(config.mcr & 0x1F)),
      fifoEnabled_((config.fcr & 0x01) != 0) {}

std::uint64_t Uart16550::frameTimeNs(std::uint8_t lcr, std::uint16_t divisor) {
  const std::uint64_t dataBits = 5u + (lcr & 0x03u);
  const std::uint64_t parityBits = (lcr & 0x08u) != 0 ? 1 : 0;
  std::uint64_t stopHalfBits = 2;
  if ((lcr & 0x04u) != 0) {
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
    value |= kLsrThre;
    if (!shiftBusy_) {
      value |= kLsrTemt;
    }
  }
  return value;
}

std::uint8_t Uart16550::iir() const {
  if (!present_) {
    return 0xFF;
  }
  return fifoEnabled_ ? 0xC1 : 0x01;
}

std::uint8_t Uart16550::read(std::uint8_t offset, std::uint64_t nowNs) {
  if (!present_) {
    return 0xFF;
  }
  advanceTo(nowNs);
  switch (offset & 0x07) {
    case 0:
      return dlab() ? static_cast<std::uint8_t>(divisor_ & 0xFF) : 0x00;
    case 1:
      return dlab() ? static_cast<std::uint8_t>(divisor_ >> 8) : ier_;
    case 2:
      return iir();
    case 3:
      return lcr_;
    case 4:
      return mcr_;
    case 5:
      return lsr();
    case 6:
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
    case 0:
      if (dlab()) {
        divisor_ = static_cast<std::uint16_t>((divisor_ & 0xFF00) | value);
      } else {
        writeThr(value);
      }
      break;
    case 1:
      if (dlab()) {
        divisor_ = static_cast<std::uint16_t>((divisor_ & 0x00FF) | (value << 8));
      } else {
        ier_ = static_cast<std::uint8_t>(value & 0x0F);
      }
      break;
    case 2:
      writeFcr(value);
      break;
    case 3:
      lcr_ = value;
      break;
    case 4:
      mcr_ = static_cast<std::uint8_t>(value & 0x1F);
      break;
    case 7:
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
  const bool enable = (value & 0x01) != 0;
  if (enable != fifoEnabled_) {
    discardFifo();
    fifoEnabled_ = enable;
  }
  if (enable && (value & 0x04) != 0) {
    discardFifo();
  }
}

const char* Uart16550::registerName(std::uint8_t offset, bool isRead) const {
  switch (offset & 0x07) {
    case 0:
      if (dlab()) {
        return "DLL";
      }
      return isRead ? "RBR" : "THR";
    case 1:
      return dlab() ? "DLM" : "IER";
    case 2:
      return isRead ? "IIR" : "FCR";
    case 3:
      return "LCR";
    case 4:
      return "MCR";
    case 5:
      return "LSR";
    case 6:
      return "MSR";
    default:
      return "SCR";
  }
}

}  // namespace qor::emu
