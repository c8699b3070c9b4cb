// The one comparison of two boot records (see Compare.h).
#include "Report/Compare.h"

#include "Machine/MachineConfig.h"
#include "Report/Report.h"
#include "Uefi/Uefi.h"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <variant>

namespace qor::emu {

namespace {

using nlohmann::json;

// Compares two boot records by reducing them to JSON of what can be observed and walking both
// trees side by side. compareRecords labels the sides, chooses between the full view of
// observableBoot and the shorter one up to the first breakpoint, and lets Differ fill the result.
// comparisonJson and comparisonText then only present that result. The shape of the JSON carries
// meaning: a key left out marks a section the record does not hold and is listed as not compared,
// while a key set to null is a value and can differ. Builders must keep to this when sections are
// added.
constexpr std::uint16_t kUartBases[] = {kCom1Base, kCom2Base};

// Serves as the JSON key of a port in every section here, so both records must get theirs from
// this one function to line up.
std::string portKey(std::uint16_t base) { return fmt::format("0x{:X}", base); }
// Two digits always, so 0xA reads 0x0A in a difference line.
std::string byteText(std::uint8_t v) { return fmt::format("0x{:02X}", v); }

// A node as a consumer reads it, field by field, so that a difference names
// the byte it lies in; the Next pointer is an address: only whether it is set.
json nodeObservable(const NodeView& n) {
  return {{"enabled", byteText(n.enabled())},
          {"setting_count", byteText(n.settingCount())},
          {"setting", fmt::format("0x{:04X}", n.setting())},
          {"reserved", fmt::format("0x{:04X}", n.reserved())},
          {"device_address", byteText(n.deviceAddress())},
          {"device_group", byteText(n.deviceGroup())},
          {"next", n.next() != 0 ? "set" : "NULL"},
          {"static_head", n.inImage}};
}

json listsObservable(const std::vector<ListCall>& calls) {
  json lists = json::array();
  for (const auto& call : calls) {
    // Only whether the walk ended cleanly is kept. The text of the walk error and the address of
    // the list head stay out, so two images loaded at different places can still agree.
    json c = {{"status", statusName(call.status)}, {"nodes", json::array()}, {"walk_ends", call.walkError.empty()}};
    for (const auto& n : call.nodes) {
      c["nodes"].push_back(nodeObservable(n));
    }
    lists.push_back(c);
  }
  return lists;
}

// What the platform's services served, one line per call, in order: the
// LocateProtocol calls and the answers of the three platform protocols.
json servedObservable(const BootRecord& r) {
  json out = json::array();
  for (const auto& event : r.events) {
    std::visit(
        [&](const auto& e) {
          using Event = std::decay_t<decltype(e)>;
          std::string text;
          if constexpr (std::is_same_v<Event, LocateEvent>) {
            text = fmt::format("LocateProtocol({}) -> {}", e.guid ? guidName(*e.guid) : "NULL", statusName(e.status));
          } else if constexpr (std::is_same_v<Event, PlatformDataEvent>) {
            text = fmt::format("GetPlatformData -> {} {}", statusName(e.status),
                               e.platformId ? fmt::format("{:#06x}", *e.platformId) : "no block");
          } else if constexpr (std::is_same_v<Event, FeatureEvent>) {
            text = fmt::format("IsFeatureSupported({}) -> {}", e.featureCode, e.answer);
          } else if constexpr (std::is_same_v<Event, SetupStringEvent>) {
            // The value is compared as raw bytes, so a difference behind the terminating NUL also
            // shows. The word "other" marks a call that used a different namespace.
            text = fmt::format("GetString({}{}, size {}) -> {} size {} value [{}]", e.setupNamespace ? "" : "other ",
                               e.name, e.offeredSize ? std::to_string(*e.offeredSize) : "NULL", statusName(e.status),
                               e.answeredSize ? std::to_string(*e.answeredSize) : "-",
                               hexBytes(e.value.data(), e.value.size()));
          } else if constexpr (std::is_same_v<Event, CpuSummaryEvent>) {
            text = fmt::format("GetCpuSummary -> {} {}", statusName(e.status),
                               e.nullSummary   ? "NULL"
                               : e.socketCount ? fmt::format("{} sockets", *e.socketCount)
                                               : "-");
          } else if constexpr (std::is_same_v<Event, SocketRecordEvent>) {
            text = fmt::format("GetSocketRecord({}) -> {} {}{}", e.index ? std::to_string(*e.index) : "NULL",
                               statusName(e.status), socketAnswerName(e.answer),
                               e.rating ? fmt::format(" {}", *e.rating) : "");
          } else {
            // Leaves the visitor before anything is added, so events of other types take no place
            // in the array and do not shift its indexes.
            return;
          }
          // The phase goes in front of the text, so the same call made in another phase counts as
          // different. An event type without a phase member would compile but add nothing.
          if constexpr (requires { e.phase; }) {
            out.push_back(fmt::format("{}: {}", phaseName(e.phase), text));
          }
        },
        event);
  }
  return out;
}

json debugMaskCalls(const BootRecord& r) {
  json calls = json::array();
  for (const auto& e : r.eventsOf<DebugMaskEvent>()) {
    // A set that recorded no value prints as 0x0. The width of 10 for a mask read back counts the
    // prefix: 0x1234 reads 0x00001234.
    calls.push_back(e.set ? fmt::format("SetDebugMask({:#x}) -> {}", e.value.value_or(0), statusName(e.status))
                          : fmt::format("GetDebugMask({}) -> {}{}", e.nullOut ? "NULL" : "&mask", statusName(e.status),
                                        e.value ? fmt::format(" {:#010x}", *e.value) : std::string()));
  }
  return calls;
}

// True for a record of real firmware: its breakpoint handler never
// returns, so nothing after the first breakpoint happened.
bool realFirmware(const BootRecord& r) { return r.platform != "emulator"; }

// The serial text of each UART up to its first breakpoint, and whether the
// boot reached one: what a boot shows when real firmware stops there.
json upToFirstBreakpoint(const BootRecord& r) {
  json j;
  bool reached = false;
  json serial = json::object();
  for (std::uint16_t base : kUartBases) {
    const UartSnapshot* u = r.uart(base);
    std::string text = u != nullptr ? u->text : std::string();
    if (u != nullptr && u->textAtFirstBreakpoint) {
      reached = true;
      // textAtFirstBreakpoint is a length into the text. With 300 characters and a mark at 120 the
      // first 120 remain; a mark beyond the end is cut to the size of the text.
      text = text.substr(0, std::min<std::size_t>(*u->textAtFirstBreakpoint, text.size()));
    }
    serial[portKey(base)] = text;
  }
  j["stopped_at_breakpoint"] = reached;
  j["serial"] = serial;
  return j;
}

// Looks at the marks on the UART snapshots, the same ones upToFirstBreakpoint cuts at, and not at
// the machine's breakpoint counter.
bool reachedBreakpoint(const BootRecord& r) {
  for (std::uint16_t base : kUartBases) {
    const UartSnapshot* u = r.uart(base);
    if (u != nullptr && u->textAtFirstBreakpoint) {
      return true;
    }
  }
  return false;
}

// Walks two observables side by side. A key one side lacks is a section
// that side does not hold: named in `missing`, not compared.
class Differ {
 public:
  // Keeps a reference to the result and writes into it while walking, so the result must outlive
  // the Differ.
  Differ(std::string firstLabel, std::string secondLabel, RecordComparison& out)
      : first_(std::move(firstLabel)), second_(std::move(secondLabel)), out_(out) {}

  // Recurses through objects by key and arrays by index, building a path such as
  // boot.lists[0].nodes[1].setting that names the exact value in a difference line.
  void walk(const std::string& path, const json& a, const json& b) {
    if (full()) {
      return;
    }
    if (a.is_object() && b.is_object()) {
      // Collects the keys of the first side, then those found only on the second, so a shared key
      // is visited once and a key on one side alone is still noticed.
      std::vector<std::string> keys;
      for (const auto& [key, value] : a.items()) {
        keys.push_back(key);
      }
      for (const auto& [key, value] : b.items()) {
        if (!a.contains(key)) {
          keys.push_back(key);
        }
      }
      for (const auto& key : keys) {
        const std::string at = path + "." + key;
        if (!a.contains(key) || !b.contains(key)) {
          // A section missing on one side goes to its own list and not to the differences, so
          // identical() can still hold.
          out_.notCompared.push_back(
              fmt::format("{} (the {} record does not hold it)", at, !a.contains(key) ? first_ : second_));
          continue;
        }
        walk(at, a.at(key), b.at(key));
      }
      return;
    }
    if (a.is_array() && b.is_array()) {
      // Unequal lengths are noted once, and then the common part is still compared: with 3 against
      // 5 entries, indexes 0 to 2 are walked. An entry inserted early therefore shifts the later
      // ones, which may each show as a difference.
      if (a.size() != b.size()) {
        add(fmt::format("{}: {} has {} entries, {} has {}", path, first_, a.size(), second_, b.size()));
      }
      for (std::size_t i = 0; i < std::min(a.size(), b.size()) && !full(); ++i) {
        walk(fmt::format("{}[{}]", path, i), a[i], b[i]);
      }
      return;
    }
    // Handles plain values and also pairs of different kinds, such as null against a text, which
    // are reported as a difference.
    if (a != b) {
      add(fmt::format("{}: {} {} / {} {}", path, first_, a.dump(), second_, b.dump()));
    }
  }

 private:
  // The walk stops at this limit, so a reported count of 50 means at least 50 differences.
  [[nodiscard]] bool full() const { return out_.differences.size() >= RecordComparison::kMaxDifferences; }
  void add(std::string line) {
    if (!full()) {
      out_.differences.push_back(std::move(line));
    }
  }

  std::string first_;
  std::string second_;
  RecordComparison& out_;
};

std::string platformLabel(const BootRecord& r) { return r.platform == "qemu" ? "QEMU" : r.platform; }

std::string imageLabel(const BootRecord& r) {
  // Both kinds give the same label, so comparing one with the other on the same platform falls
  // back to "first" and "second" in compareRecords.
  if (r.image.kind == "pe32+" || r.image.kind == "efi") {
    return "efi image";
  }
  if (r.image.kind == "host") {
    return "host image";
  }
  return r.image.kind.empty() ? std::string("image") : r.image.kind + " image";
}

std::string titleOf(const BootRecord& r, const std::string& file) {
  std::string title = fmt::format("{} {} on {}", imageLabel(r), r.image.path.empty() ? "(path not recorded)" : r.image.path,
                                  r.platform == "emulator" ? "the emulator" : platformLabel(r));
  if (!r.scenario.empty()) {
    title += fmt::format(", scenario {}", r.scenario);
  }
  if (!file.empty()) {
    title += fmt::format(", record {}", file);
  }
  return title;
}

}  // namespace

// Optional parts of the record, such as the database, machine and pool, create their key only when
// present. Differ relies on that to list them as not compared instead of different.
nlohmann::json observableBoot(const BootRecord& r) {
  json j;
  j["outcome"] = outcomeName(r.outcome.kind);
  j["status"] = r.entryStatus ? statusName(*r.entryStatus) : std::string("did not return");
  j["served"] = servedObservable(r);
  j["debug_mask_protocol"] = r.consumer.debugMaskProtocol;
  // An empty optional becomes an explicit null here, so a revision on one side against none on the
  // other is a difference.
  j["debug_mask_revision"] =
      r.consumer.debugMaskRevision ? json(fmt::format("{:#x}", *r.consumer.debugMaskRevision)) : json(nullptr);
  j["debug_mask_calls"] = debugMaskCalls(r);
  j["debug_mask"] = r.consumer.debugMask ? json(fmt::format("0x{:08X}", *r.consumer.debugMask)) : json(nullptr);
  j["protocol_installed"] = r.consumer.protocolInstalled;
  j["version"] = r.consumer.version ? json(fmt::format("{:#x}", *r.consumer.version)) : json(nullptr);
  j["lists"] = listsObservable(r.consumer.listCalls);
  if (r.database) {
    j["protocols"] = json::array();
    for (const auto& p : *r.database) {
      j["protocols"].push_back(fmt::format("handle {}: {} ({}{})", p.handleIndex, guidName(p.guid), p.installedBy,
                                           p.onImageHandle ? ", image handle" : ""));
    }
  }
  if (r.machine) {
    json serial = json::object();
    json uarts = json::object();
    for (std::uint16_t base : kUartBases) {
      const UartSnapshot* u = r.uart(base);
      if (u == nullptr) {
        continue;
      }
      serial[portKey(base)] = u->text;
      // The register entry needs all four values; with one missing, the port gets no entry.
      // Masking MCR turns 0xEB into 0x0B, so the upper three bits cannot cause a difference.
      if (u->lcr && u->divisor && u->iir && u->mcr) {
        // A real 16550 reads MCR bits 4:0 only.
        uarts[portKey(base)] = {{"lcr", byteText(*u->lcr)},
                                {"divisor", *u->divisor},
                                {"iir", byteText(*u->iir)},
                                {"mcr", byteText(static_cast<std::uint8_t>(*u->mcr & 0x1F))}};
      }
      if (u->lostBytes) {
        // The lost_bytes object comes into being with the first port that has a count, so without
        // one the whole key is absent.
        j["lost_bytes"][portKey(base)] = *u->lostBytes;
      }
    }
    j["serial"] = serial;
    j["uarts"] = uarts;
    if (r.machine->breakpoints) {
      j["breakpoints"] = *r.machine->breakpoints;
    }
    if (r.machine->io) {
      j["trace"] = json::array();
      for (const auto& t : r.machine->io->trace) {
        // The time of the access and any skipped polls are left out of the line, so boots that
        // differ only in timing still agree. The repeat count is part of it.
        j["trace"].push_back(fmt::format("{} {:#x} w{} {:#x} {} x{}", traceOpName(t.op), t.location, t.width, t.value,
                                         t.device, t.repeat));
      }
    }
  }
  if (r.pool) {
    j["pool"] = json::array();
    for (const auto& b : *r.pool) {
      // The cast makes the memory type print as a number.
      j["pool"].push_back(fmt::format("#{} {} bytes type {} {} ({})", b.serial, b.size, static_cast<unsigned>(b.type),
                                      b.freed ? "freed" : "live", b.phase));
    }
  }
  // The faults of the image the emulator's firmware, consumer and machine
  // saw; real firmware notices none of them.
  if (!realFirmware(r)) {
    j["faults"] = r.faults;
  }
  return j;
}

// Both record pointers must be set, as they are dereferenced at once.
RecordComparison compareRecords(const RecordSource& first, const RecordSource& second) {
  const BootRecord& a = *first.record;
  const BootRecord& b = *second.record;
  RecordComparison result;
  // Each side by what tells them apart: the platform, else the image kind,
  // else the place.
  std::string labelA = imageLabel(a);
  std::string labelB = imageLabel(b);
  // The platform outranks the image kind: an emulator record against a QEMU one is labelled by
  // platform, even when the images differ too.
  if (a.platform != b.platform) {
    labelA = platformLabel(a);
    labelB = platformLabel(b);
  } else if (labelA == labelB) {
    labelA = "first";
    labelB = "second";
  }
  result.first = {labelA, titleOf(a, first.file), a.outcome.kind};
  result.second = {labelB, titleOf(b, second.file), b.outcome.kind};

  Differ differ(labelA, labelB, result);
  // One record from real firmware and one breakpoint on either side are enough for the short
  // comparison, since the stopped boot has nothing later to show. Two emulator boots are compared
  // in full even when both hit breakpoints.
  if ((realFirmware(a) || realFirmware(b)) && (reachedBreakpoint(a) || reachedBreakpoint(b))) {
    result.upToBreakpoint = true;
    differ.walk("boot", upToFirstBreakpoint(a), upToFirstBreakpoint(b));
  } else {
    differ.walk("boot", observableBoot(a), observableBoot(b));
  }
  return result;
}

nlohmann::json comparisonJson(const RecordComparison& c) {
  auto side = [](const ComparedBoot& s) {
    return json{{"label", s.label}, {"title", s.title}, {"outcome", outcomeName(s.outcome)}};
  };
  // One verdict, as the text gives it and as a sweep's pair line does: two
  // boots that did not both run are not identical, however alike they
  // ended, and "not_a_parity" says why.
  json j = {{"first", side(c.first)},
            {"second", side(c.second)},
            {"identical", c.parity()},
            {"parity", c.parity()},
            {"up_to_first_breakpoint", c.upToBreakpoint},
            {"differences", c.differences},
            {"not_compared", c.notCompared}};
  // Added only when a boot did not run to its end, so its presence alone tells a reader that the
  // outcome and not the differences rules out parity.
  if (c.first.outcome != OutcomeKind::Ran || c.second.outcome != OutcomeKind::Ran) {
    j["not_a_parity"] = fmt::format("the {}'s boot {}, the {}'s boot {}", c.first.label, outcomeName(c.first.outcome),
                                    c.second.label, outcomeName(c.second.outcome));
  }
  return j;
}

std::string comparisonText(const RecordComparison& c) {
  // Labels are padded to ten columns so that the two titles start at the same place.
  std::string out = fmt::format("{:<10}  {} ({})\n{:<10}  {} ({})\n", c.first.label, c.first.title,
                                outcomeName(c.first.outcome), c.second.label, c.second.title,
                                outcomeName(c.second.outcome));
  if (c.upToBreakpoint) {
    out += "compared up to the first breakpoint (real firmware stops there)\n";
  }
  // One verdict.
  if (c.first.outcome != OutcomeKind::Ran || c.second.outcome != OutcomeKind::Ran) {
    // The count of differences is appended only when there are some, so two boots that crashed
    // alike get the outcomes alone.
    out += fmt::format("not a parity: the {}'s boot {}, the {}'s boot {}{}\n", c.first.label,
                       outcomeName(c.first.outcome), c.second.label, outcomeName(c.second.outcome),
                       c.identical() ? "" : fmt::format("; {} difference(s):", c.differences.size()));
  } else if (c.identical()) {
    // The verdict covers shared sections alone; the sections left out are still listed further
    // down.
    out += "identical: every section both records hold agrees\n";
  } else {
    out += fmt::format("{} difference(s):\n", c.differences.size());
  }
  for (const auto& d : c.differences) {
    out += "  " + d + "\n";
  }
  for (const auto& n : c.notCompared) {
    out += "  not compared: " + n + "\n";
  }
  return out;
}

}  // namespace qor::emu
