// The boot on its virtual clock as a trace-event file (the JSON format that
// Perfetto and the browser's trace viewer open), rendered from its boot
// record alone: the transmission of each text line on each UART as a span,
// each port and MMIO access as an instant event (a poll run as a span of
// its duration), and the record's own spans, each on a named track.
#pragma once

#include "Record/BootRecord.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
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

// The spans a boot record shows on the virtual clock: on track "boot", the
// entry (the library constructors and the driver's entry point, from the
// start of the boot until the entry returned) and the consumer's part after
// it; on track "firmware", each event of the record (platform queries,
// protocol calls, pool, the consumer's calls) at its virtual time. The
// firmware's services answer in no virtual time, so those spans have no
// length: they mark the moment between the port accesses around them. A
// record without event times gives the boot track only.
std::vector<TimelineSpan> recordSpans(const BootRecord& record);

// The trace-event document of a boot record: {"traceEvents": [...],
// "displayTimeUnit": "ns"}; times in microseconds (fractional) of virtual
// time, one process, one thread per track, tracks named in the order they
// first appear: the record's spans (recordSpans), then "UART 0x3F8",
// "UART 0x2F8" (each text line as the record holds it) and "bus" (its I/O
// trace). A section the record does not hold leaves its track empty.
// Throws TimelineError for a boot in real firmware, which keeps no virtual
// clock to lay anything on.
nlohmann::json timelineJson(const BootRecord& record);

// A record the timeline cannot be drawn from; the message says why.
class TimelineError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Writes the document; throws std::runtime_error when the file cannot be written.
void writeTimeline(const std::filesystem::path& path, const nlohmann::json& timeline);

}  // namespace qor::emu
