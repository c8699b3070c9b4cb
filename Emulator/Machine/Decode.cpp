// Trace records decoded by device: register names and the value's bits.
#include "Machine/Decode.h"

#include "Machine/Cmos.h"
#include "Machine/PciConfigMechanism.h"
#include "Machine/SuperIo.h"

#include <Register/Uart16550.h>

#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <utility>

namespace qor::emu {

namespace {

struct BitName {
  std::uint8_t mask;
  std::string_view name;
};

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

template <std::size_t N>
std::string bitNames(std::uint8_t value, const BitName (&names)[N]) {
  std::string out;
  for (const BitName& b : names) {
    if ((value & b.mask) != 0) {
      if (!out.empty()) {
        out += '|';
      }
      out += b.name;
    }
  }
  return out;
}

void join(std::string& out, std::string_view part) {
  if (part.empty()) {
    return;
  }
  if (!out.empty()) {
    out += '|';
  }
  out += part;
}

// Frame format of LCR bits 5:0: "8N1", "7E2", "5N1.5", with break and DLAB.
std::string lcrBits(std::uint8_t value) {
  std::string out;
  if ((value & B_UART_LCR_DLAB) != 0) {
    join(out, "DLAB");
  }
  if ((value & B_UART_LCR_BRK) != 0) {
    join(out, "BRK");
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
  join(out, fmt::format("{}{}{}", dataBits, parity, stop));
  return out;
}

std::string iirBits(std::uint8_t value) {
  std::string out;
  if ((value & B_UART_IIR_FIFOS) == B_UART_IIR_FIFOS) {
    join(out, "FIFOS");
  } else if ((value & B_UART_IIR_FIFOS) != 0) {
    join(out, fmt::format("FIFOS={}", (value & B_UART_IIR_FIFOS) >> 6));
  }
  if ((value & B_UART_IIR_NOINT) != 0) {
    join(out, "NOINT");
  } else {
    join(out, fmt::format("ID={}", (value & B_UART_IIR_ID) >> 1));
  }
  return out;
}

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
  return {};
}

std::string uartBits(std::string_view reg, std::uint8_t value) {
  if (reg == "LSR") {
    return bitNames(value, kLsrBits);
  }
  if (reg == "THR" || reg == "RBR") {
    return charText(value);
  }
  if (reg == "LCR") {
    return lcrBits(value);
  }
  if (reg == "FCR") {
    return bitNames(value, kFcrBits);
  }
  if (reg == "IIR") {
    return iirBits(value);
  }
  if (reg == "IER") {
    return bitNames(value, kIerBits);
  }
  if (reg == "MCR") {
    return bitNames(value, kMcrBits);
  }
  if (reg == "MSR") {
    return bitNames(value, kMsrBits);
  }
  return {};
}

std::string hexValue(const TraceRecord& r) { return fmt::format("0x{:0{}X}", r.value, r.width * 2); }

std::string pciFunction(std::uint32_t address) {
  return fmt::format("{:02X}:{:02X}.{}", (address >> 16) & 0xFF, (address >> 11) & 0x1F, (address >> 8) & 0x07);
}

void decodeCmos(const TraceRecord& r, DecodedAccess& d) {
  if (r.location == Cmos::kIndexPort && r.width == 1) {
    d.reg = "index";
    d.text = fmt::format("cmos index 0x{:02X}", r.value & 0x7F);
    if ((r.value & 0x80) != 0) {
      d.bits = "NMI-off";
      d.text += " NMI-off";
    }
    return;
  }
  if (r.location == Cmos::kDataPort && r.width == 1) {
    d.reg = fmt::format("reg 0x{:02X}", r.selector & 0x7F);
    d.text = fmt::format("cmos {} {}", d.reg, hexValue(r));
    return;
  }
  d.reg = r.reg;
  d.text = fmt::format("cmos {} {}", r.reg, hexValue(r));
}

void decodeUart(const TraceRecord& r, DecodedAccess& d) {
  d.unit = fmt::format("0x{:X}", r.location & ~std::uint64_t{UART_REGISTER_COUNT - 1});
  d.reg = r.reg;
  if (r.width == 1) {
    d.bits = uartBits(r.reg, static_cast<std::uint8_t>(r.value));
  }
  d.text = fmt::format("uart {} {} {}", d.unit, d.reg, hexValue(r));
  if (!d.bits.empty()) {
    d.text += " " + d.bits;
  }
}

void decodePci(const TraceRecord& r, DecodedAccess& d) {
  if (r.location == PciConfigMechanism::kAddressPort && r.width == 4) {
    d.reg = "CONFIG_ADDRESS";
    d.unit = pciFunction(r.value);
    d.bits = (r.value & 0x80000000u) != 0 ? "EN" : "";
    d.text = fmt::format("pci address {} reg 0x{:02X}{}", d.unit, r.value & 0xFC, d.bits.empty() ? " disabled" : "");
    return;
  }
  if (r.location >= PciConfigMechanism::kDataPort && r.location <= PciConfigMechanism::kDataPort + 3) {
    if ((r.selector & 0x80000000u) == 0) {
      d.reg = "CONFIG_DATA";
      d.text = fmt::format("pci data {} (no function selected)", hexValue(r));
      return;
    }
    d.unit = pciFunction(r.selector);
    d.reg = fmt::format("reg 0x{:02X}", (r.selector & 0xFC) + (r.location - PciConfigMechanism::kDataPort));
    d.text = fmt::format("pci {} {} {}", d.unit, d.reg, hexValue(r));
    return;
  }
  d.reg = r.reg;
  d.text = fmt::format("pci {} port 0x{:X} {}", r.reg, r.location, hexValue(r));
}

void decodeSuperIo(const TraceRecord& r, DecodedAccess& d) {
  constexpr std::uint32_t kLogicalDevice = 0x07;
  constexpr std::uint32_t kFirstDeviceRegister = 0x30;
  if (r.location == SuperIo::kIndexPort && r.width == 1) {
    d.reg = "index";
    d.text = fmt::format("superio index 0x{:02X}", r.value);
    return;
  }
  if (r.location == SuperIo::kDataPort && r.width == 1) {
    const std::uint32_t index = r.selector & 0xFF;
    const std::uint32_t ldn = (r.selector >> 8) & 0xFF;
    if (index == kLogicalDevice) {
      d.reg = "LDN select";
      d.text = fmt::format("superio LDN select {}", r.value);
    } else if (index < kFirstDeviceRegister) {
      d.reg = fmt::format("reg 0x{:02X}", index);
      d.text = fmt::format("superio {} {}", d.reg, hexValue(r));
    } else {
      d.unit = fmt::format("LDN {}", ldn);
      d.reg = fmt::format("reg 0x{:02X}", index);
      d.text = fmt::format("superio {} {} {}", d.unit, d.reg, hexValue(r));
    }
    return;
  }
  d.reg = r.reg;
  d.text = fmt::format("superio {} {}", r.reg, hexValue(r));
}

}  // namespace

DecodedAccess describe(const TraceRecord& record) {
  DecodedAccess d;
  const bool mmio = record.op == TraceOp::MmioRead || record.op == TraceOp::MmioWrite;
  if (record.device == "cmos") {
    d.device = "cmos";
    decodeCmos(record, d);
  } else if (record.device.rfind("uart", 0) == 0) {
    d.device = "uart";
    decodeUart(record, d);
  } else if (record.device == "pci") {
    d.device = "pci";
    decodePci(record, d);
  } else if (record.device == "superio") {
    d.device = "superio";
    decodeSuperIo(record, d);
  } else if (record.device == "chipset") {
    d.device = "chipset";
    d.reg = record.reg;
    d.text = fmt::format("chipset {} {}", record.reg, hexValue(record));
  } else {
    d.device = "none";
    d.text = mmio ? fmt::format("mmio 0x{:X} unmapped {}", record.location, hexValue(record))
                  : fmt::format("port 0x{:X} no device {}", record.location, hexValue(record));
  }
  return d;
}

}  // namespace qor::emu
