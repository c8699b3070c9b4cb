// PCI configuration mechanism 1 and the configuration spaces of bus 0.
#include "Machine/PciConfigMechanism.h"

#include "Machine/Decode.h"

#include <fmt/format.h>

namespace qor::emu {

namespace {

// Models PCI configuration access as an address latch plus a data port over a fixed table of
// functions that the constructor builds. A write to CONFIG_ADDRESS only stores address_; each data
// access then resolves that latch again through selected() and reaches the bytes of the function
// found, so the address write must come first. regions() hands read() and write() to the bus and
// turns their refusals into texts. decode() works from a trace record alone, using the selector
// stored in it instead of the live latch.
void put8(PciFunction& f, std::uint8_t offset, std::uint8_t value) { f.bytes[offset] = value; }

void put16(PciFunction& f, std::uint8_t offset, std::uint16_t value) {
  f.bytes[offset] = static_cast<std::uint8_t>(value);
  f.bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

// Stores the low byte first. The offset must be at most 0xFC, because the index does not wrap at
// the end of the array.
void put32(PciFunction& f, std::uint8_t offset, std::uint32_t value) {
  for (unsigned i = 0; i < 4; ++i) {
    f.bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// Vendor, device, class code, revision and header type of a type-0 header.
PciFunction makeFunction(std::uint8_t device, std::uint8_t function, std::string name, std::uint16_t deviceId,
                         std::uint32_t classCode, std::uint8_t headerType) {
  // The writable masks stay zero here, so a function ignores port writes until the caller opens
  // some of its bytes.
  PciFunction f;
  f.bus = 0;
  f.device = device;
  f.function = function;
  f.name = std::move(name);
  put16(f, 0x00, 0x8086);
  put16(f, 0x02, deviceId);
  put16(f, 0x04, 0x0006);  // memory and bus-master decoding on
  put16(f, 0x06, 0x0000);
  put8(f, 0x08, 0x04);  // revision
  // The class code goes in low byte first: 0x060100 puts 00 at 0x09, 01 at 0x0A and 06 at 0x0B.
  put8(f, 0x09, static_cast<std::uint8_t>(classCode));
  put8(f, 0x0A, static_cast<std::uint8_t>(classCode >> 8));
  put8(f, 0x0B, static_cast<std::uint8_t>(classCode >> 16));
  put8(f, 0x0E, headerType);
  return f;
}

}  // namespace

PciConfigMechanism::PciConfigMechanism(const ChipsetConfig& chipset) {
  PciFunction host = makeFunction(0x00, 0, "host bridge", 0x3C00, 0x060000, 0x00);
  put8(host, 0xFC, chipset.strict ? 4 : 0);
  functions_.push_back(host);

  // Header type 0x80 marks the device as multi-function; without it a bus scan may stop at
  // function 0 and miss 00:1F.1.
  PciFunction lpc = makeFunction(0x1F, 0, "LPC bridge", 0x3C10, 0x060100, 0x80);
  for (unsigned i = 0; i < 4; ++i) {
    lpc.writable[0x80 + i] = 0xFF;
  }
  functions_.push_back(lpc);

  PciFunction window = makeFunction(0x1F, 1, "chipset window", 0x3C11, 0x058000, 0x00);
  // No byte of the BAR is writable, so a sizing probe that writes all ones still reads back the
  // configured base.
  put32(window, 0x10, chipset.windowBase);
  functions_.push_back(window);
}

const PciFunction* PciConfigMechanism::find(std::uint8_t bus, std::uint8_t device, std::uint8_t function) const {
  for (const auto& f : functions_) {
    if (f.bus == bus && f.device == device && f.function == function) {
      return &f;
    }
  }
  return nullptr;
}

PciFunction* PciConfigMechanism::findMutable(std::uint8_t bus, std::uint8_t device, std::uint8_t function) {
  return const_cast<PciFunction*>(std::as_const(*this).find(bus, device, function));
}

const PciFunction* PciConfigMechanism::selected() const {
  if ((address_ & 0x80000000u) == 0) {
    return nullptr;
  }
  // For 0x8000F910 this gives bus 0, device 0x1F, function 1. The cast to 8 bits drops bits 30:24
  // from the bus number.
  return find(static_cast<std::uint8_t>(address_ >> 16), static_cast<std::uint8_t>((address_ >> 11) & 0x1F),
              static_cast<std::uint8_t>((address_ >> 8) & 0x07));
}

std::uint32_t PciConfigMechanism::configRead(std::uint8_t bus, std::uint8_t device, std::uint8_t function,
                                             std::uint8_t offset, std::uint8_t width) const {
  const PciFunction* f = find(bus, device, function);
  std::uint32_t value = 0;
  // The cap at 4 keeps the shift below 32 bits. The offset wraps within the 256 bytes, so 4 bytes
  // from 0xFE come from 0xFE, 0xFF, 0x00 and 0x01.
  for (unsigned i = 0; i < width && i < 4; ++i) {
    const std::uint8_t b = f != nullptr ? f->bytes[(offset + i) & 0xFF] : 0xFF;
    value |= static_cast<std::uint32_t>(b) << (8 * i);
  }
  return value;
}

std::optional<std::uint32_t> PciConfigMechanism::read(std::uint16_t port, std::uint8_t width) const {
  if (port >= kAddressPort && port < kDataPort) {
    if (port != kAddressPort || width != 4) {
      return std::nullopt;
    }
    return address_;
  }
  const unsigned byteOffset = port - kDataPort;
  // A port below the range makes byteOffset wrap to a huge value, so the port is tested first. At
  // 0xCFE, 2 bytes fit (2 + 2 = 4) and 4 bytes are refused.
  if (port < kDataPort || byteOffset + width > 4) {
    return std::nullopt;
  }
  const PciFunction* f = selected();
  if (f == nullptr) {
    // Width 4 is handled apart because shifting a 32-bit one by 32 is undefined; width 2 gives
    // 0xFFFF.
    return width == 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1);
  }
  const std::uint8_t reg = static_cast<std::uint8_t>(address_ & 0xFC);
  return configRead(f->bus, f->device, f->function, static_cast<std::uint8_t>(reg + byteOffset), width);
}

bool PciConfigMechanism::write(std::uint16_t port, std::uint8_t width, std::uint32_t value) {
  if (port >= kAddressPort && port < kDataPort) {
    if (port != kAddressPort || width != 4) {
      return false;
    }
    address_ = value;
    // Counts on after the list is full, so a count above the list's size shows that later values
    // were not kept.
    ++addressWriteCount_;
    if (addressWrites_.size() < kAddressWriteLimit) {
      addressWrites_.push_back(value);
    }
    return true;
  }
  const unsigned byteOffset = port - kDataPort;
  if (port < kDataPort || byteOffset + width > 4) {
    return false;
  }
  // The write is dropped but still accepted, so the bus gets no refusal. This also ensures that
  // the lookup below, made from the same address fields, finds a function.
  if (selected() == nullptr) {
    return true;
  }
  PciFunction* f = findMutable(static_cast<std::uint8_t>(address_ >> 16),
                               static_cast<std::uint8_t>((address_ >> 11) & 0x1F),
                               static_cast<std::uint8_t>((address_ >> 8) & 0x07));
  const unsigned reg = address_ & 0xFC;
  for (unsigned i = 0; i < width; ++i) {
    const unsigned offset = reg + byteOffset + i;
    const auto b = static_cast<std::uint8_t>(value >> (8 * i));
    const std::uint8_t mask = f->writable[offset];
    // Bits outside the mask keep their old value. With CONFIG_ADDRESS 0x8000F880, a byte written
    // to port 0xCFD lands in register 0x81 of the LPC bridge.
    f->bytes[offset] = static_cast<std::uint8_t>((f->bytes[offset] & ~mask) | (b & mask));
  }
  return true;
}

const char* PciConfigMechanism::registerName(std::uint16_t port) {
  return port < kDataPort ? "CONFIG_ADDRESS" : "CONFIG_DATA";
}

std::vector<Region> PciConfigMechanism::regions() {
  // Width 4 makes the bus pass accesses whole; split into bytes, a 32-bit address write would be
  // refused. The callbacks capture this, so the regions must not be used after the object is gone.
  return {Region{
      .space = AddressSpace::Io,
      .base = kAddressPort,
      .size = 8,
      .width = 4,
      .device = std::string(kTraceName),
      .title = "PCI configuration",
      .label = "PCI",
      .read = [this](std::uint64_t offset, std::uint8_t width, std::uint64_t) {
        const auto port = static_cast<std::uint16_t>(kAddressPort + offset);
        if (auto value = read(port, width)) {
          return RegionAnswer{*value};
        }
        return RegionAnswer{0, port < kDataPort ? "CONFIG_ADDRESS takes 32-bit accesses only"
                                                : "the access runs past CONFIG_DATA"};
      },
      .write = [this](std::uint64_t offset, std::uint8_t width, std::uint32_t value, std::uint64_t) -> const char* {
        const auto port = static_cast<std::uint16_t>(kAddressPort + offset);
        if (write(port, width, value)) {
          return nullptr;
        }
        return port < kDataPort ? "CONFIG_ADDRESS takes 32-bit accesses only" : "the access runs past CONFIG_DATA";
      },
      .registerName = [](std::uint64_t offset, bool) {
        return registerName(static_cast<std::uint16_t>(kAddressPort + offset));
      },
      .selector = [this] { return address_; },
      .nextChange = {},
  }};
}

void PciConfigMechanism::snapshot(MachineSnapshot& out) const {
  // Creates the chipset part only when it is absent, since emplacing over an existing one would
  // reset fields already filled in.
  ChipsetSnapshot& chipset = out.chipset ? *out.chipset : out.chipset.emplace();
  chipset.lpcRegister80 = lpcRegister80();
  chipset.cf8 = address_;
}

namespace {

std::string pciFunction(std::uint32_t address) {
  return fmt::format("{:02X}:{:02X}.{}", (address >> 16) & 0xFF, (address >> 11) & 0x1F, (address >> 8) & 0x07);
}

}  // namespace

void PciConfigMechanism::decode(const TraceRecord& r, DecodedAccess& d) {
  if (r.location == kAddressPort && r.width == 4) {
    d.reg = "CONFIG_ADDRESS";
    d.unit = pciFunction(r.value);
    d.bits = (r.value & 0x80000000u) != 0 ? "EN" : "";
    d.text = fmt::format("pci address {} reg 0x{:02X}{}", d.unit, r.value & 0xFC, d.bits.empty() ? " disabled" : "");
    return;
  }
  if (r.location >= kDataPort && r.location <= kDataPort + 3) {
    if ((r.selector & 0x80000000u) == 0) {
      d.reg = "CONFIG_DATA";
      d.text = fmt::format("pci data {} (no function selected)", decode::hexValue(r));
      return;
    }
    d.unit = pciFunction(r.selector);
    // The port adds its byte offset: selector 0x8000F880 with location 0xCFD gives "reg 0x81".
    d.reg = fmt::format("reg 0x{:02X}", (r.selector & 0xFC) + (r.location - kDataPort));
    d.text = fmt::format("pci {} {} {}", d.unit, d.reg, decode::hexValue(r));
    return;
  }
  // Reached by accesses such as a narrow one at 0xCF8, which carries no complete address to
  // decode.
  d.reg = r.reg;
  d.text = fmt::format("pci {} port 0x{:X} {}", r.reg, r.location, decode::hexValue(r));
}

}  // namespace qor::emu
