// 16550 UART: registers and the transmitter driven by the virtual clock.
#include "Machine/Uart16550.h"

#include "Machine/Decode.h"
#include "Machine/Region.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace qor::emu {

namespace {

// Simulates the transmit side of a UART without a timer: read() and write() first run advanceTo()
// to their own virtual time, and its loop moves queued bytes through the shift register frame by
// frame. Bytes enter through writeThr(), startNext() stamps each with its time on the line, and
// lsr() and nextReadChange() derive their answers from the same queue and busy flag. A register
// table further down supplies names and value texts, both for live accesses and for decoding trace
// records.
constexpr std::uint64_t kNsPerSecond = 1'000'000'000;
constexpr std::uint64_t kBaudClock = UART_CLOCK_BAUD;  // bits per second at divisor 1

constexpr std::uint8_t kMsrLinesUp = B_UART_MSR_DCD | B_UART_MSR_DSR | B_UART_MSR_CTS;
// DCD 0x80, DSR 0x20 and CTS 0x10 add up to 0xB0; the build stops if the masks of the register
// header give anything else.
static_assert(kMsrLinesUp == 0xB0);

}  // namespace

// MCR is masked just as write() masks it, so a read shows the same bits whichever way the value
// came in. The FIFO mode is set directly rather than through writeFcr(), as nothing is queued yet
// that a mode change would have to discard.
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
  // Counting in half bits keeps 1.5 stop bits an integer. 8N1 is 2 * (1 + 8 + 0) + 2 = 20 half
  // bits; with divisor 1 at 115200 baud that is 20e9 / 230400 = 86805.6, rounded up to 86806 ns.
  // The largest numerator, 24 half bits at divisor 65536, is about 1.6e15 and fits easily in 64
  // bits.
  const std::uint64_t halfBits = 2 * (1 + dataBits + parityBits) + stopHalfBits;
  const std::uint64_t effectiveDivisor = divisor == 0 ? 65536 : divisor;
  const std::uint64_t numerator = halfBits * effectiveDivisor * kNsPerSecond;
  const std::uint64_t denominator = 2 * kBaudClock;
  return (numerator + denominator - 1) / denominator;
}

// The FIFO must hold a byte and the shift register must be idle. atNs is the moment the byte goes
// onto the line, which may lie before the access being served.
void Uart16550::startNext(std::uint64_t atNs) {
  const std::uint8_t value = fifo_.front();
  fifo_.pop_front();
  shiftBusy_ = true;
  shiftEndNs_ = atNs + frameTimeNs(lcr_, divisor_);
  // The limit bounds only the stored list; a byte beyond it still occupies the shift register for
  // its full frame, so timing does not change.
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
      // The next frame starts where the last one ended, not at nowNs, so line times do not depend
      // on how often the guest polls. With 86806 ns frames, one byte started at 0 and two queued,
      // a call at 200000 ends frames at 86806 and 173612 and leaves the third byte shifting until
      // 260418.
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
    // While the last byte is still shifting, only THRE is set (0x20); once its frame ends both
    // bits are (0x60).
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
  // An idle shift register implies an empty FIFO unless the transmitter is stuck, since writeThr()
  // starts a byte at once and advanceTo() refills after each frame. So nothing is pending that
  // could alter LSR.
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
  // Must come before the switch: frames that began before nowNs have to be started with the old
  // line settings, ahead of a write that changes lcr_ or divisor_.
  advanceTo(nowNs);
  switch (offset & 0x07) {
    case R_UART_TXBUF:
      if (dlab()) {
        // Each half is replaced on its own, so between the two writes the divisor is a mix: going
        // from 0x0001 to 0x0180 low byte first passes through 0x0080. A queued byte that starts in
        // between is timed with the mix.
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
  // The byte in the shift register does not count against the capacity. From idle, with the FIFOs
  // on, 17 bytes fit at one instant, one shifting and 16 queued, and the 18th is lost; with them
  // off, two fit.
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
  // nowNs_ is the time of this write because write() has just called advanceTo(). If a frame is in
  // progress, the byte waits for advanceTo() to fetch it.
  if (!shiftBusy_ && !stuckLsr_) {
    startNext(nowNs_);
  }
}

// Keeps the byte accounts balanced: accepted_ equals discarded_ plus the bytes still queued plus
// those that reached the line, including the ones counted in lineOverflow_.
void Uart16550::discardFifo() {
  discarded_ += fifo_.size();
  fifo_.clear();
}

void Uart16550::writeFcr(std::uint8_t value) {
  fcr_ = value;
  const bool enable = (value & B_UART_FCR_FIFOE) != 0;
  // Emptying the queue on a mode change keeps it within the new capacity(), which may drop from 16
  // to 1. If the same write also asks for a transmit reset, the second discard finds nothing and
  // adds 0.
  if (enable != fifoEnabled_) {
    discardFifo();
    fifoEnabled_ = enable;
  }
  if (enable && (value & B_UART_FCR_TXRST) != 0) {
    discardFifo();
  }
}

// The answer depends on DLAB at the moment of the call: a read at offset 0 is "DLL" while it is
// set and "RBR" otherwise.
const char* Uart16550::registerName(std::uint8_t offset, bool isRead) const {
  return registerName(registerAt(offset, isRead, dlab()));
}

namespace {

using decode::BitName;

constexpr BitName kLsrBits[] = {{B_UART_LSR_RXRDY, "DR"}, {B_UART_LSR_OE, "OE"},        {B_UART_LSR_PE, "PE"},
                                {B_UART_LSR_FE, "FE"},    {B_UART_LSR_BI, "BI"},        {B_UART_LSR_TXRDY, "THRE"},
                                {B_UART_LSR_TEMT, "TEMT"}, {B_UART_LSR_RXERR, "RXERR"}};
constexpr BitName kFcrBits[] = {{B_UART_FCR_FIFOE, "FIFOE"}, {B_UART_FCR_RXRST, "RXRST"}, {B_UART_FCR_TXRST, "TXRST"},
                                {B_UART_FCR_DMA, "DMA"},     {B_UART_FCR_FIFO64, "FIFO64"}};
constexpr BitName kIerBits[] = {
    {B_UART_IER_ERBFI, "ERBFI"}, {B_UART_IER_ETBEI, "ETBEI"}, {B_UART_IER_ELSI, "ELSI"}, {B_UART_IER_EDSSI, "EDSSI"}};
constexpr BitName kMcrBits[] = {{B_UART_MCR_DTR, "DTR"},
                                {B_UART_MCR_RTS, "RTS"},
                                {B_UART_MCR_OUT1, "OUT1"},
                                {B_UART_MCR_OUT2, "OUT2"},
                                {B_UART_MCR_LOOP, "LOOP"}};
constexpr BitName kMsrBits[] = {{B_UART_MSR_DCTS, "DCTS"}, {B_UART_MSR_DDSR, "DDSR"}, {B_UART_MSR_TERI, "TERI"},
                                {B_UART_MSR_DDCD, "DDCD"}, {B_UART_MSR_CTS, "CTS"},   {B_UART_MSR_DSR, "DSR"},
                                {B_UART_MSR_RI, "RI"},     {B_UART_MSR_DCD, "DCD"}};

// Frame format of LCR bits 5:0: "8N1", "7E2", "5N1.5", with break and DLAB.
std::string lcrBits(std::uint8_t value) {
  // 0x9E, for example, reads "DLAB|7E2": DLAB set, 7 data bits, even parity, 2 stop bits. Without
  // parity enable, the even and stick bits have no influence and the letter stays N.
  std::string out;
  if ((value & B_UART_LCR_DLAB) != 0) {
    decode::join(out, "DLAB");
  }
  if ((value & B_UART_LCR_BRK) != 0) {
    decode::join(out, "BRK");
  }
  const unsigned dataBits = 5u + (value & B_UART_LCR_WLS);
  char parity = 'N';
  if ((value & B_UART_LCR_PEN) != 0) {
    const bool even = (value & B_UART_LCR_EPS) != 0;
    if ((value & B_UART_LCR_SPAR) != 0) {
      parity = even ? 'S' : 'M';  // stick parity: space (0) or mark (1)
    } else {
      parity = even ? 'E' : 'O';
    }
  }
  std::string_view stop = "1";
  if ((value & B_UART_LCR_STB) != 0) {
    stop = dataBits == 5 ? "1.5" : "2";
  }
  decode::join(out, fmt::format("{}{}{}", dataBits, parity, stop));
  return out;
}

std::string iirBits(std::uint8_t value) {
  std::string out;
  // The FIFO state is a two-bit field: 0xC1 reads "FIFOS|NOINT", while a value with just bit 7 of
  // the pair set shows as "FIFOS=2".
  if ((value & B_UART_IIR_FIFOS) == B_UART_IIR_FIFOS) {
    decode::join(out, "FIFOS");
  } else if ((value & B_UART_IIR_FIFOS) != 0) {
    decode::join(out, fmt::format("FIFOS={}", (value & B_UART_IIR_FIFOS) >> 6));
  }
  // The interrupt ID means something only while an interrupt is pending, that is, while bit 0 is
  // clear.
  if ((value & B_UART_IIR_NOINT) != 0) {
    decode::join(out, "NOINT");
  } else {
    decode::join(out, fmt::format("ID={}", (value & B_UART_IIR_ID) >> 1));
  }
  return out;
}

// A byte of the serial line as a character, where it prints as one.
std::string charText(std::uint8_t value) {
  switch (value) {
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      break;
  }
  if (value >= 0x20 && value < 0x7F) {
    return fmt::format("'{}'", static_cast<char>(value));
  }
  // Other bytes give no text, so decode() leaves them at their hex value.
  return {};
}

// Taking the table as a template argument yields one plain function per table, which fits the
// function pointer in RegisterInfo; a lambda capturing the table would not convert to it.
template <const auto& kBits>
std::string namedBits(std::uint8_t value) {
  return decode::bitNames(value, kBits);
}

std::string noBits(std::uint8_t) { return {}; }

// Each register once: its name and how a value of it reads, in the order
// of UartRegister.
struct RegisterInfo {
  UartRegister reg;
  const char* name;
  // Must not be null, as valueBits() calls it unchecked; registers without named bits use noBits.
  std::string (*bits)(std::uint8_t value);
};

constexpr std::array kRegisters{
    RegisterInfo{UartRegister::Rbr, "RBR", charText},           RegisterInfo{UartRegister::Thr, "THR", charText},
    RegisterInfo{UartRegister::Dll, "DLL", noBits},             RegisterInfo{UartRegister::Ier, "IER", namedBits<kIerBits>},
    RegisterInfo{UartRegister::Dlm, "DLM", noBits},             RegisterInfo{UartRegister::Iir, "IIR", iirBits},
    RegisterInfo{UartRegister::Fcr, "FCR", namedBits<kFcrBits>}, RegisterInfo{UartRegister::Lcr, "LCR", lcrBits},
    RegisterInfo{UartRegister::Mcr, "MCR", namedBits<kMcrBits>}, RegisterInfo{UartRegister::Lsr, "LSR", namedBits<kLsrBits>},
    RegisterInfo{UartRegister::Msr, "MSR", namedBits<kMsrBits>}, RegisterInfo{UartRegister::Scr, "SCR", noBits},
};

// infoOf() uses the enum value as an index, with no search or bounds check, so a row out of place
// would give one register the name and text of another. A register added to the enum needs its row
// at the same position.
constexpr bool inOrder() {
  for (std::size_t i = 0; i < kRegisters.size(); ++i) {
    if (static_cast<std::size_t>(kRegisters[i].reg) != i) {
      return false;
    }
  }
  return true;
}
static_assert(inOrder(), "kRegisters lists the registers in the order of UartRegister");

const RegisterInfo& infoOf(UartRegister reg) { return kRegisters[static_cast<std::size_t>(reg)]; }

}  // namespace

UartRegister Uart16550::registerAt(std::uint8_t offset, bool isRead, bool dlab) {
  switch (offset & 0x07) {
    case R_UART_RXBUF:
      // DLAB outranks the direction here: while it is set, reads and writes at offset 0 both mean
      // DLL.
      if (dlab) {
        return UartRegister::Dll;
      }
      return isRead ? UartRegister::Rbr : UartRegister::Thr;
    case R_UART_IER:
      return dlab ? UartRegister::Dlm : UartRegister::Ier;
    case R_UART_IIR:
      return isRead ? UartRegister::Iir : UartRegister::Fcr;
    case R_UART_LCR:
      return UartRegister::Lcr;
    case R_UART_MCR:
      return UartRegister::Mcr;
    case R_UART_LSR:
      return UartRegister::Lsr;
    case R_UART_MSR:
      return UartRegister::Msr;
    default:
      return UartRegister::Scr;
  }
}

const char* Uart16550::registerName(UartRegister reg) { return infoOf(reg).name; }

std::optional<UartRegister> Uart16550::registerNamed(std::string_view name) {
  for (const RegisterInfo& info : kRegisters) {
    if (name == info.name) {
      return info.reg;
    }
  }
  // Reached also for the empty name of an access that no device answered.
  return std::nullopt;
}

std::string Uart16550::valueBits(UartRegister reg, std::uint8_t value) { return infoOf(reg).bits(value); }

std::vector<Region> Uart16550::regions() {
  if (!present_) {
    return {};
  }
  // The callbacks capture this, so the UART must outlive the region and must not move.
  return {Region{
      .space = AddressSpace::Io,
      .base = base_,
      .size = UART_REGISTER_COUNT,
      .width = 1,
      .device = fmt::format("{}0x{:X}", kTraceName, base_),
      .title = fmt::format("UART 0x{:X}", base_),
      .label = fmt::format("UART 0x{:X}", base_),
      .read = [this](std::uint64_t offset, std::uint8_t, std::uint64_t nowNs) {
        return RegionAnswer{read(static_cast<std::uint8_t>(offset), nowNs)};
      },
      .write = [this](std::uint64_t offset, std::uint8_t, std::uint32_t value, std::uint64_t nowNs) -> const char* {
        write(static_cast<std::uint8_t>(offset), static_cast<std::uint8_t>(value), nowNs);
        return nullptr;
      },
      .registerName = [this](std::uint64_t offset, bool isRead) {
        return registerName(static_cast<std::uint8_t>(offset), isRead);
      },
      .selector = {},
      .nextChange = [this](std::uint64_t offset, std::uint64_t) {
        // The time argument goes unused: the answer rests on the state left by the last
        // advanceTo().
        return nextReadChange(static_cast<std::uint8_t>(offset));
      },
  }};
}

void Uart16550::breakpoint() {
  // Tests whether a count was stored, not whether it is nonzero, so a first breakpoint before any
  // output fixes 0 and later ones leave it alone.
  if (!acceptedAtFirstBreakpoint_) {
    acceptedAtFirstBreakpoint_ = accepted_;
  }
}

void Uart16550::endOfBootFaults(std::vector<std::string>& faults) const {
  // Discarded bytes are not reported, because the guest dropped those itself through FCR.
  if (lost_ != 0) {
    faults.push_back(fmt::format("{} bytes lost on the line of UART 0x{:X}", lost_, base_));
  }
}

void Uart16550::snapshot(MachineSnapshot& out) const {
  UartSnapshot s;
  s.base = base_;
  s.text = text_;
  s.present = present_;
  s.lostBytes = lost_;
  s.discardedBytes = discarded_;
  s.lcr = lcr_;
  s.divisor = divisor_;
  s.fcr = fcr_;
  // IIR and LSR describe the time of the last advanceTo(); taking a snapshot does not run the
  // transmitter.
  s.iir = iir();
  s.lsr = lsr();
  s.mcr = mcr_;
  s.textAtFirstBreakpoint = acceptedAtFirstBreakpoint_;
  // The line, one text line at a time: from the start bit of its first
  // byte to the stop bit of its line feed.
  std::vector<UartLine> lines;
  UartLine current;
  for (const LineByte& b : line_) {
    // The byte count, not the text, marks a fresh line, since CR and LF are counted but not added
    // to the text: "OK\r\n" becomes the text "OK" with 4 bytes.
    if (current.bytes == 0) {
      current.startNs = b.startNs;
    }
    ++current.bytes;
    current.endNs = b.endNs;
    if (b.value == '\n') {
      lines.push_back(std::move(current));
      current = UartLine{};
      continue;
    }
    if (b.value != '\r') {
      current.text.push_back(static_cast<char>(b.value));
    }
  }
  // Output that stopped without a line feed still becomes a last line.
  if (current.bytes != 0) {
    lines.push_back(std::move(current));
  }
  s.lines = std::move(lines);
  out.uarts.push_back(std::move(s));
}

void Uart16550::decode(const TraceRecord& r, DecodedAccess& d) {
  // Clearing the offset bits recovers the base: 0x3FD becomes 0x3F8. This relies on eight
  // registers and a base that is a multiple of 8.
  d.unit = fmt::format("0x{:X}", r.location & ~std::uint64_t{UART_REGISTER_COUNT - 1});
  d.reg = r.reg;
  if (r.width == 1) {
    // The recorded name settles which register it was; the port alone could not, as offsets 0 and
    // 1 depend on the DLAB of that moment. Wider accesses get no bit text.
    if (const std::optional<UartRegister> reg = registerNamed(r.reg)) {
      d.bits = valueBits(*reg, static_cast<std::uint8_t>(r.value));
    }
  }
  d.text = fmt::format("uart {} {} {}", d.unit, d.reg, decode::hexValue(r));
  if (!d.bits.empty()) {
    d.text += " " + d.bits;
  }
}

}  // namespace qor::emu
