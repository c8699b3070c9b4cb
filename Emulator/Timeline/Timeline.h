// The boot on its virtual clock as a trace-event file (the JSON format that
// Perfetto and the browser's trace viewer open): the transmission of each
// text line on each UART as a span, each port and MMIO access as an instant
// event (a poll run as a span of its duration), and any further spans the
// caller knows of, each on a named track.
#pragma once

#include "Machine/Machine.h"
#include "Record/BootRecord.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qor::emu {

// A span of the boot: [startNs, endNs) of virtual time on a track.
struct TimelineSpan {
  std::string track;     // "image", "consumer", "UART 0x3F8", ...
  std::string name;
  std::string category;  // trace-event "cat"
  std::uint64_t startNs = 0;
  std::uint64_t endNs = 0;
  nlohmann::json args = nlohmann::json::object();
};

// One text line of a UART as it went out on the line: from the start bit of
// its first byte to the stop bit of its last (the line feed included).
struct UartLineSpan {
  std::uint16_t base = 0;
  std::string text;  // without the line end
  std::uint64_t startNs = 0;
  std::uint64_t endNs = 0;
  std::size_t bytes = 0;
};

std::vector<UartLineSpan> uartLines(const Uart16550& uart);

// The spans a boot record shows on the virtual clock: on track "boot", the
// entry (the library constructors and the driver's entry point, from the
// start of the boot until the entry returned) and the consumer's part after
// it; on track "firmware", each event of the record (platform queries,
// protocol calls, pool, the consumer's calls) at its virtual time. The
// firmware's services answer in no virtual time, so those spans have no
// length: they mark the moment between the port accesses around them. A
// record without event times gives the boot track only.
std::vector<TimelineSpan> recordSpans(const BootRecord& record);

// The trace-event document: {"traceEvents": [...], "displayTimeUnit": "ns"};
// times in microseconds (fractional) of virtual time, one process, one
// thread per track, tracks named in the order they first appear: the spans'
// tracks first, then "UART 0x3F8", "UART 0x2F8" and "bus".
nlohmann::json timelineJson(const Machine& machine, const std::vector<TimelineSpan>& spans = {});

// Writes the document; throws std::runtime_error when the file cannot be written.
void writeTimeline(const std::filesystem::path& path, const nlohmann::json& timeline);

}  // namespace qor::emu
