// Trace-event rendering of a boot's virtual time.
#include "Timeline/Timeline.h"

#include "Record/CallLog.h"
#include "Text/Printable.h"

#include "Machine/Decode.h"
#include "Machine/MachineConfig.h"
#include "Uefi/Uefi.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <variant>
#include <stdexcept>

namespace qor::emu {

namespace {

using json = nlohmann::json;

// Lays a boot record out as trace events in two steps. recordSpans works out where the boot ends
// and derives the entry, consumer and firmware spans; timelineJson puts them on tracks, adds the
// UART lines and bus accesses, and sets the track names in front. Times stay in whole nanoseconds
// until an event is built. One Tracks object serves the whole rendering, and the first use of a
// name fixes its thread id, so moving an id() call changes the order of the tracks. writeTimeline
// then dumps the finished document.
constexpr int kProcess = 1;

// Divides as double so that the part below a microsecond survives: 1500 ns gives 1.5.
double microseconds(std::uint64_t ns) { return static_cast<double>(ns) / 1000.0; }

// Thread ids of the tracks, in order of first use.
class Tracks {
 public:
  // The candidate id is computed before the insertion, so the first name gets 1 and the second 2.
  // try_emplace leaves an existing entry alone, so a known name keeps its id.
  int id(const std::string& name) {
    auto [it, added] = ids_.try_emplace(name, static_cast<int>(ids_.size()) + 1);
    if (added) {
      order_.push_back(name);
    }
    return it->second;
  }

  // Writes the metadata events (ph M) that label the process and its threads. Call it after the
  // last id(): a track added later would have no name. The sort index repeats the thread id, which
  // asks the viewer for first-use order.
  void addNames(json& events) const {
    events.push_back({{"name", "process_name"}, {"ph", "M"}, {"pid", kProcess}, {"args", {{"name", "qorvr boot"}}}});
    for (const auto& name : order_) {
      const int tid = ids_.at(name);
      events.push_back({{"name", "thread_name"}, {"ph", "M"}, {"pid", kProcess}, {"tid", tid}, {"args", {{"name", name}}}});
      events.push_back(
          {{"name", "thread_sort_index"}, {"ph", "M"}, {"pid", kProcess}, {"tid", tid}, {"args", {{"sort_index", tid}}}});
    }
  }

 private:
  std::map<std::string, int> ids_;
  // Keeps the names in order of first use, which the map, sorted by name, does not.
  std::vector<std::string> order_;
};

// A complete event (ph X) holds start and duration in one object. An end before the start gives
// duration 0, where the unsigned subtraction would wrap.
json span(int tid, const std::string& name, const std::string& category, std::uint64_t startNs, std::uint64_t endNs,
          json args) {
  return {{"name", name},
          {"cat", category},
          {"ph", "X"},
          {"ts", microseconds(startNs)},
          {"dur", microseconds(endNs > startNs ? endNs - startNs : 0)},
          {"pid", kProcess},
          {"tid", tid},
          {"args", std::move(args)}};
}

}  // namespace

std::vector<TimelineSpan> recordSpans(const BootRecord& record) {
  std::vector<TimelineSpan> spans;
  // Times belong to events by index, so when the counts differ no time can be matched to its event
  // and the times are left unused.
  const bool timed = record.eventTimesNs.size() == record.events.size();
  // The end of the boot: the virtual time of its I/O section, else its last
  // event's (a span never ends before it starts).
  std::uint64_t endNs = record.machine && record.machine->io ? record.machine->io->virtualTimeNs : 0;
  if (timed) {
    for (const std::uint64_t t : record.eventTimesNs) {
      endNs = std::max(endNs, t);
    }
  }

  // The first EntryEvent decides and later ones are not looked at. The test of timed keeps the
  // index into eventTimesNs in range.
  std::optional<std::uint64_t> entryEnd;
  for (std::size_t i = 0; i < record.events.size() && timed; ++i) {
    if (std::holds_alternative<EntryEvent>(record.events[i])) {
      entryEnd = record.eventTimesNs[i];
      break;
    }
  }
  // An entry that returned at a time the record does not hold is named as
  // returned all the same.
  TimelineSpan entry{.track = "boot",
                     .name = entryEnd || record.entryStatus
                                 ? std::string("entry")
                                 : std::string("entry (did not return: ") + outcomeName(record.outcome.kind) + ")",
                     .category = "boot",
                     .startNs = 0,
                     .endNs = entryEnd.value_or(endNs)};
  if (record.entryStatus) {
    entry.args["status"] = statusName(*record.entryStatus);
  }
  spans.push_back(entry);
  // Without a known time of return the consumer's part has no start, so the entry span runs to the
  // end of the boot alone.
  if (entryEnd) {
    spans.push_back(TimelineSpan{.track = "boot", .name = "consumer", .category = "boot", .startNs = *entryEnd, .endNs = endNs});
  }
  if (!timed) {
    return spans;
  }
  // Each event's JSON form becomes the args of its span, so this array must run parallel to
  // record.events; at() throws if it is shorter.
  const json events = toJson(record).at("events");
  for (std::size_t i = 0; i < record.events.size(); ++i) {
    const json& e = events.at(i);
    spans.push_back(TimelineSpan{.track = "firmware",
                                 .name = eventLine(record.events[i]),
                                 .category = e.value("phase", std::string("entry")),
                                 .startNs = record.eventTimesNs[i],
                                 .endNs = record.eventTimesNs[i],
                                 .args = e});
  }
  return spans;
}

json timelineJson(const BootRecord& record) {
  if (record.platform == "qemu") {
    throw TimelineError("a boot in real firmware has no virtual clock to lay the boot on");
  }
  Tracks tracks;
  json events = json::array();
  for (const auto& s : recordSpans(record)) {
    events.push_back(span(tracks.id(s.track), s.name, s.category, s.startNs, s.endNs, s.args));
  }

  for (const std::uint16_t base : {kCom1Base, kCom2Base}) {
    // The id is taken before the check below, so a UART without lines still keeps its place and
    // its name among the tracks.
    const int tid = tracks.id(fmt::format("UART 0x{:X}", base));
    const UartSnapshot* uart = record.uart(base);
    if (uart == nullptr || !uart->lines) {
      continue;
    }
    for (const auto& line : *uart->lines) {
      events.push_back(span(tid, line.text.empty() ? std::string("(empty line)") : line.text, "uart", line.startNs,
                            line.endNs, {{"bytes", line.bytes}}));
    }
  }

  const int bus = tracks.id("bus");
  const IoSnapshot* io = record.machine && record.machine->io ? &*record.machine->io : nullptr;
  // Gives the loop an empty list to walk when the record has no I/O section.
  static const std::vector<TraceRecord> kNoTrace;
  for (const TraceRecord& t : io != nullptr ? io->trace : kNoTrace) {
    const DecodedAccess d = describe(t);
    // The value is padded to two hex digits for each unit of width: 0x3 at width 2 reads 0x0003.
    json args = {{"op", std::string(traceOpName(t.op))},
                 {"location", fmt::format("0x{:X}", t.location)},
                 {"width", t.width},
                 {"value", fmt::format("0x{:0{}X}", t.value, t.width * 2)},
                 {"device", t.device}};
    if (t.repeat > 1 || t.skipped != 0) {
      // A poll run: one span from its first read to the end of its last,
      // skipped polls included.
      const bool mmio = t.op == TraceOp::MmioRead || t.op == TraceOp::MmioWrite;
      const std::uint64_t cost = mmio ? io->mmioCostNs : io->portCostNs;
      args["repeat"] = t.repeat;
      if (t.skipped != 0) {
        args["skipped"] = t.skipped;
        args["idle_ns"] = t.idleNs;
      }
      // The length is the number of polls times the cost of one: repeat 3 and skipped 5 at 1000 ns
      // make 8000 ns. idleNs is reported in args and not added here.
      events.push_back(span(bus, "poll " + d.text, "poll", t.tNs, t.tNs + (t.repeat + t.skipped) * cost, args));
      continue;
    }
    // An instant event (ph i) has no duration; scope t confines its mark to its own thread's
    // track.
    events.push_back({{"name", d.text},
                      {"cat", "io"},
                      {"ph", "i"},
                      {"s", "t"},
                      {"ts", microseconds(t.tNs)},
                      {"pid", kProcess},
                      {"tid", bus},
                      {"args", args}});
  }

  json doc = {{"displayTimeUnit", "ns"}};
  json all = json::array();
  // The names go first in the document but can be written only now, when the tracks above have
  // their ids.
  tracks.addNames(all);
  for (auto& e : events) {
    all.push_back(std::move(e));
  }
  doc["traceEvents"] = std::move(all);
  // Without an I/O section both numbers are null, which keeps unknown apart from zero.
  doc["otherData"] = {{"clock", "virtual"},
                      {"virtual_time_ns", io != nullptr ? json(io->virtualTimeNs) : json(nullptr)},
                      {"trace_records_dropped", io != nullptr ? json(io->dropped) : json(nullptr)}};
  return doc;
}

void writeTimeline(const std::filesystem::path& path, const json& timeline) {
  // The path as the tool shows text, and the system's reason.
  const auto refused = [&] {
    return std::runtime_error(fmt::format("{}: cannot write the timeline: {}", printable(path.string(), 256),
                                          errno != 0 ? std::strerror(errno) : "the write failed"));
  };
  // Cleared so that a value left by an earlier call is not given as the reason; if it is still 0
  // on failure, refused uses its fixed phrase.
  errno = 0;
  std::ofstream out(path);
  if (!out) {
    throw refused();
  }
  out << timeline.dump() << "\n";
  // Closing flushes what is still buffered, so a late failure such as a full disk shows in the
  // stream state tested next.
  out.close();
  if (!out) {
    throw refused();
  }
}

}  // namespace qor::emu
