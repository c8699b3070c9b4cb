// Trace records decoded by device: each device class decodes the records of
// its own regions; this finds the device from the record's trace name.
#include "Machine/Decode.h"

#include "Machine/ChipsetWindow.h"
#include "Machine/Cmos.h"
#include "Machine/PciConfigMechanism.h"
#include "Machine/SuperIo.h"
#include "Machine/Uart16550.h"

#include <fmt/format.h>

namespace qor::emu {

namespace decode {

std::string bitNames(std::uint8_t value, std::span<const BitName> names) {
  std::string out;
  for (const BitName& b : names) {
    if ((value & b.mask) != 0) {
      join(out, b.name);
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

std::string hexValue(const TraceRecord& record) { return fmt::format("0x{:0{}X}", record.value, record.width * 2); }

}  // namespace decode

namespace {

// A device class by the trace name of its regions; a device of which a
// machine has several (the UARTs) names each by what follows ("uart0x3F8").
struct DeviceDecoder {
  std::string_view traceName;
  bool numbered;
  void (*decode)(const TraceRecord& record, DecodedAccess& out);

  [[nodiscard]] bool decodes(std::string_view device) const {
    return numbered ? device.starts_with(traceName) : device == traceName;
  }
};

constexpr DeviceDecoder kDecoders[] = {
    {Cmos::kTraceName, false, &Cmos::decode},
    {Uart16550::kTraceName, true, &Uart16550::decode},
    {PciConfigMechanism::kTraceName, false, &PciConfigMechanism::decode},
    {SuperIo::kTraceName, false, &SuperIo::decode},
    {ChipsetWindow::kTraceName, false, &ChipsetWindow::decode},
};

}  // namespace

DecodedAccess describe(const TraceRecord& record) {
  DecodedAccess d;
  for (const DeviceDecoder& decoder : kDecoders) {
    if (decoder.decodes(record.device)) {
      d.device = decoder.traceName;
      decoder.decode(record, d);
      return d;
    }
  }
  const bool mmio = record.op == TraceOp::MmioRead || record.op == TraceOp::MmioWrite;
  d.device = "none";
  d.text = mmio ? fmt::format("mmio 0x{:X} unmapped {}", record.location, decode::hexValue(record))
                : fmt::format("port 0x{:X} no device {}", record.location, decode::hexValue(record));
  return d;
}

}  // namespace qor::emu
