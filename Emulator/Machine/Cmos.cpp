// CMOS index and data ports.
#include "Machine/Cmos.h"

#include "Machine/Decode.h"

#include <fmt/format.h>

namespace qor::emu {

// The CMOS index and data ports: a write to the index port chooses the byte that later data-port
// accesses reach, and decode turns trace records back into text without needing the device.
std::uint8_t Cmos::read(std::uint16_t port) const { return port == kIndexPort ? index_ : bytes_[index_]; }

void Cmos::write(std::uint16_t port, std::uint8_t value) {
  if (port == kIndexPort) {
    // The mask keeps index_ at 0x7F or below, inside the 128-byte array: writing 0xFA selects
    // 0x7A.
    index_ = static_cast<std::uint8_t>(value & 0x7F);
    nmiDisabled_ = (value & 0x80) != 0;
  } else {
    bytes_[index_] = value;
  }
}

const char* Cmos::registerName(std::uint16_t port) {
  return port == kIndexPort ? "index register" : "data register";
}

std::vector<Region> Cmos::regions() {
  return {indexDataPorts(*this, kIndexPort, std::string(kTraceName), "CMOS", "CMOS",
                         [this] { return std::uint32_t{index_}; })};
}

void Cmos::decode(const TraceRecord& r, DecodedAccess& d) {
  if (r.location == kIndexPort && r.width == 1) {
    d.reg = "index";
    d.text = fmt::format("cmos index 0x{:02X}", r.value & 0x7F);
    if ((r.value & 0x80) != 0) {
      d.bits = "NMI-off";
      d.text += " NMI-off";
    }
    return;
  }
  if (r.location == kDataPort && r.width == 1) {
    // The byte number comes from the selector stored in the record, because index_ may have moved
    // on by then.
    d.reg = fmt::format("reg 0x{:02X}", r.selector & 0x7F);
    d.text = fmt::format("cmos {} {}", d.reg, decode::hexValue(r));
    return;
  }
  d.reg = r.reg;
  d.text = fmt::format("cmos {} {}", r.reg, decode::hexValue(r));
}

}  // namespace qor::emu
