// Report of a boot in real firmware and its comparison with the emulator.
#include "Qemu/QemuReport.h"

#include "Report/Report.h"

#include "Uefi/Uefi.h"

#include <fmt/format.h>

#include <type_traits>
#include <variant>

namespace qor::emu {

namespace {

std::string hexByte(std::uint8_t v) { return fmt::format("0x{:02X}", v); }

// The list calls as a consumer compares them: the Next pointer is an
// address, so only whether it is set counts.
nlohmann::json listsObservable(const std::vector<ListCall>& calls) {
  nlohmann::json lists = nlohmann::json::array();
  for (const auto& call : calls) {
    nlohmann::json c = {{"status", statusName(call.status)}, {"nodes", nlohmann::json::array()}};
    for (const auto& n : call.nodes) {
      c["nodes"].push_back(fmt::format("{} next {}{}", hexBytes(n.bytes.data(), 8), n.next() != 0 ? "set" : "NULL",
                                       n.inImage ? " (static head)" : ""));
    }
    if (!call.walkError.empty()) {
      c["walk"] = "does not end";
    }
    lists.push_back(c);
  }
  return lists;
}

// What the platform served, one line per call, in order: the driver's
// LocateProtocol calls and the answers of the three platform protocols.
nlohmann::json servedObservable(const BootRecord& r) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& event : r.events) {
    std::visit(
        [&](const auto& e) {
          using Event = std::decay_t<decltype(e)>;
          std::string text;
          if constexpr (!requires { e.phase; }) {
            return;
          } else if constexpr (std::is_same_v<Event, LocateEvent>) {
            text = fmt::format("LocateProtocol({}) -> {}", e.guid ? guidName(*e.guid) : "NULL", statusName(e.status));
          } else if constexpr (std::is_same_v<Event, PlatformDataEvent>) {
            text = fmt::format("GetPlatformData -> {} {}", statusName(e.status),
                               e.platformId ? fmt::format("{:#06x}", *e.platformId) : "no block");
          } else if constexpr (std::is_same_v<Event, FeatureEvent>) {
            text = fmt::format("IsFeatureSupported({}) -> {}", e.featureCode, e.answer);
          } else if constexpr (std::is_same_v<Event, SetupStringEvent>) {
            text = fmt::format("GetString({}{}, size {}) -> {} size {} value [{}]", e.setupNamespace ? "" : "other ",
                               e.name, e.offeredSize ? std::to_string(*e.offeredSize) : "NULL", statusName(e.status),
                               e.answeredSize ? std::to_string(*e.answeredSize) : "-",
                               hexBytes(e.value.data(), e.value.size()));
          } else if constexpr (std::is_same_v<Event, CpuSummaryEvent>) {
            text = fmt::format("GetCpuSummary -> {} {}", statusName(e.status),
                               e.nullSummary ? "NULL"
                               : e.socketCount ? fmt::format("{} sockets", *e.socketCount)
                                               : "-");
          } else if constexpr (std::is_same_v<Event, SocketRecordEvent>) {
            text = fmt::format("GetSocketRecord({}) -> {} {}{}", e.index ? std::to_string(*e.index) : "NULL",
                               statusName(e.status), socketAnswerName(e.answer),
                               e.rating ? fmt::format(" {}", *e.rating) : "");
          } else {
            return;
          }
          if constexpr (requires { e.phase; }) {
            out.push_back(fmt::format("{}: {}", phaseName(e.phase), text));
          }
        },
        event);
  }
  return out;
}

nlohmann::json uartObservable(std::uint8_t lcr, std::uint16_t divisor, std::uint8_t iir, std::uint8_t mcr) {
  return {{"lcr", hexByte(lcr)}, {"divisor", divisor}, {"iir", hexByte(iir)}, {"mcr", hexByte(mcr)}};
}

void diff(const std::string& path, const nlohmann::json& a, const nlohmann::json& b, std::vector<std::string>& out) {
  if (a.is_object() && b.is_object()) {
    for (const auto& [key, value] : a.items()) {
      diff(path.empty() ? key : path + "." + key, value, b.contains(key) ? b[key] : nlohmann::json(), out);
    }
    for (const auto& [key, value] : b.items()) {
      if (!a.contains(key)) {
        diff(path.empty() ? key : path + "." + key, nlohmann::json(), value, out);
      }
    }
    return;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) {
      out.push_back(fmt::format("{}: emulator has {} entries, QEMU has {}", path, a.size(), b.size()));
    }
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
      diff(fmt::format("{}[{}]", path, i), a[i], b[i], out);
    }
    return;
  }
  if (a != b) {
    out.push_back(fmt::format("{}: emulator {} / QEMU {}", path, a.dump(), b.dump()));
  }
}

}  // namespace

nlohmann::json firmwareObservable(const BootRecord& r) {
  using nlohmann::json;
  json j;
  bool stopped = false;
  json serial = json::object();
  for (std::uint16_t port : {std::uint16_t{0x3F8}, std::uint16_t{0x2F8}}) {
    const UartSnapshot* u = r.uart(port);
    std::string text = u != nullptr ? u->text : std::string();
    if (u != nullptr && u->textAtFirstBreakpoint) {
      stopped = true;
      text = text.substr(0, *u->textAtFirstBreakpoint);
    }
    serial[fmt::format("0x{:X}", port)] = text;
  }
  j["stopped_at_breakpoint"] = stopped;
  j["serial"] = serial;
  if (stopped) {
    return j;
  }
  j["outcome"] = outcomeName(r.outcome.kind);
  j["status"] = r.entryStatus ? json(statusName(*r.entryStatus)) : json(nullptr);
  j["debug_mask_protocol"] = r.consumer.debugMaskProtocol;
  j["debug_mask_revision"] =
      r.consumer.debugMaskRevision ? json(fmt::format("{:#x}", *r.consumer.debugMaskRevision)) : json(nullptr);
  j["debug_mask_calls"] = json::array();
  for (const auto& e : r.eventsOf<DebugMaskEvent>()) {
    j["debug_mask_calls"].push_back(
        e.set ? fmt::format("SetDebugMask({:#x}) -> {}", e.value.value_or(0), statusName(e.status))
              : fmt::format("GetDebugMask({}) -> {}{}", e.nullOut ? "NULL" : "&mask", statusName(e.status),
                            e.value ? fmt::format(" {:#010x}", *e.value) : std::string()));
  }
  j["debug_mask"] = r.consumer.debugMask ? json(fmt::format("0x{:08X}", *r.consumer.debugMask)) : json(nullptr);
  j["served"] = servedObservable(r);
  j["protocol_installed"] = r.consumer.protocolInstalled;
  j["version"] = r.consumer.version ? json(fmt::format("{:#x}", *r.consumer.version)) : json(nullptr);
  j["lists"] = listsObservable(r.consumer.listCalls);
  j["uarts"] = json::object();
  for (std::uint16_t port : {std::uint16_t{0x3F8}, std::uint16_t{0x2F8}}) {
    const UartSnapshot* u = r.uart(port);
    if (u != nullptr && u->lcr && u->divisor && u->iir && u->mcr) {
      // A real 16550 reads MCR bits 4:0 only.
      j["uarts"][fmt::format("0x{:X}", port)] =
          uartObservable(*u->lcr, *u->divisor, *u->iir, static_cast<std::uint8_t>(*u->mcr & 0x1F));
    }
  }
  return j;
}

std::vector<std::string> firmwareDifferences(const nlohmann::json& emulator, const nlohmann::json& qemu) {
  std::vector<std::string> out;
  diff("", emulator, qemu, out);
  return out;
}

namespace {

// "breakpoint" for a stop at the firmware's exception banner, else the
// record's outcome word.
std::string qemuStopName(const BootRecord& r) {
  if (r.machine && r.machine->breakpoints.value_or(0) > 0) {
    return "breakpoint";
  }
  return outcomeName(r.outcome.kind);
}

const QemuRunInfo& runOf(const BootRecord& r) {
  static const QemuRunInfo kNone;
  return r.qemu ? *r.qemu : kNone;
}

}  // namespace

nlohmann::json qemuReportJson(const BootRecord& r) {
  nlohmann::json j = reportJson(r, ReportOptions{});
  const QemuRunInfo& q = runOf(r);
  j["qemu"] = {{"machine", q.machine}, {"accel", q.accel}, {"host_seconds", q.hostSeconds},
               {"outcome", qemuStopName(r)}, {"firmware_console", q.firmwareConsole},
               {"answer_records", q.answerRecords}};
  if (!q.exceptionBanner.empty()) {
    j["qemu"]["exception_banner"] = q.exceptionBanner;
  }
  if (!q.workDirectory.empty()) {
    j["qemu"]["work_directory"] = q.workDirectory;
  }
  return j;
}

std::string qemuReportText(const BootRecord& r) {
  const QemuRunInfo& q = runOf(r);
  std::string out = reportText(r, ReportOptions{});
  out += fmt::format("Machine       QEMU {} ({}), {:.1f} s of host time{}\n", q.machine, q.accel, q.hostSeconds,
                     q.workDirectory.empty() ? std::string() : fmt::format("; captures in {}", q.workDirectory));
  if (r.machine) {
    for (const auto& u : r.machine->uarts) {
      if (u.lcr && u.divisor && u.iir && u.mcr) {
        out += fmt::format("UART 0x{:X}    read back: LCR {} divisor {} IIR {} MCR {}\n", u.base, hexByte(*u.lcr),
                           *u.divisor, hexByte(*u.iir), hexByte(*u.mcr));
      }
    }
  }
  if (qemuStopName(r) == "breakpoint") {
    out += "Stopped       at a breakpoint; the firmware's exception banner:\n" + q.exceptionBanner;
    if (!q.exceptionBanner.empty() && q.exceptionBanner.back() != '\n') {
      out += "\n";
    }
  }
  return out;
}

QemuComparison compareWithQemu(BootRecord emulator, BootRecord qemu) {
  QemuComparison c;
  c.emulatorRecord = std::move(emulator);
  c.qemuRecord = std::move(qemu);
  c.emulator = firmwareObservable(c.emulatorRecord);
  c.real = firmwareObservable(c.qemuRecord);
  c.differences = firmwareDifferences(c.emulator, c.real);
  return c;
}

nlohmann::json qemuComparisonJson(const QemuComparison& c) {
  const QemuRunInfo& q = runOf(c.qemuRecord);
  return {{"identical", c.identical()},
          {"differences", c.differences},
          {"qemu", {{"outcome", qemuStopName(c.qemuRecord)}, {"accel", q.accel}, {"host_seconds", q.hostSeconds}}},
          {"emulator_observable", c.emulator},
          {"qemu_observable", c.real}};
}

std::string qemuComparisonText(const QemuComparison& c) {
  const QemuRunInfo& q = runOf(c.qemuRecord);
  std::string out = fmt::format("Emulator (efi image, q35-like machine) against QEMU q35 + OVMF ({}, {:.1f} s): {}\n",
                                q.accel, q.hostSeconds,
                                c.identical() ? "identical" : fmt::format("{} differences", c.differences.size()));
  if (qemuStopName(c.qemuRecord) == "breakpoint") {
    out += "Both compared up to the first breakpoint (real firmware stops there)\n";
  }
  for (const auto& d : c.differences) {
    out += "  " + d + "\n";
  }
  return out;
}

}  // namespace qor::emu
