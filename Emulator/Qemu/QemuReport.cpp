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

BootRecord qemuBootRecord(const QemuBootResult& r) {
  BootRecord rec;
  rec.platform = "qemu";
  rec.scenario = r.scenario;
  rec.image.kind = "pe32+";
  rec.image.path = r.imagePath;
  switch (r.outcome) {
    case QemuOutcome::Ran:
      rec.outcome.kind = OutcomeKind::Ran;
      break;
    case QemuOutcome::Breakpoint:
      rec.outcome.kind = OutcomeKind::Crashed;
      break;
    case QemuOutcome::Hung:
      rec.outcome.kind = OutcomeKind::Hung;
      break;
    case QemuOutcome::Failed:
      rec.outcome.kind = OutcomeKind::Crashed;
      break;
  }
  if (!r.abortReason.empty()) {
    rec.outcome.reason = r.abortReason;
  }
  if (!r.bannerRegisters.empty()) {
    rec.outcome.registers = r.bannerRegisters;
    if (auto rip = r.bannerRegisters.find("rip"); rip != r.bannerRegisters.end()) {
      rec.outcome.instructionPointer = rip->second;
    }
  }
  rec.entryStatus = r.entryStatus;
  rec.events = r.events;
  rec.consumer.protocolInstalled = r.protocolInstalled;
  rec.consumer.version = r.version;
  rec.consumer.listCalls = r.listCalls;
  rec.consumer.debugMaskProtocol = r.debugMaskProtocol;
  if (r.debugMaskProtocol) {
    rec.consumer.debugMaskRevision = r.debugMaskRevision;
  }
  rec.consumer.debugMask = r.debugMask;
  MachineSnapshot m;
  for (std::uint16_t port : {std::uint16_t{0x3F8}, std::uint16_t{0x2F8}}) {
    UartSnapshot u;
    u.base = port;
    if (auto t = r.driverText.find(port); t != r.driverText.end()) {
      u.text = t->second;
    }
    if (auto it = r.uarts.find(port); it != r.uarts.end()) {
      u.lcr = it->second.lcr;
      u.divisor = it->second.divisor;
      u.iir = it->second.iir;
      u.mcr = it->second.mcr;
    }
    if (r.outcome == QemuOutcome::Breakpoint) {
      u.textAtFirstBreakpoint = u.text.size();
    }
    m.uarts.push_back(u);
  }
  // Any breakpoint stops real firmware, so a boot that ran took none.
  if (r.outcome == QemuOutcome::Ran || r.outcome == QemuOutcome::Breakpoint) {
    m.breakpoints = r.outcome == QemuOutcome::Breakpoint ? 1 : 0;
  }
  rec.machine = m;
  return rec;
}

nlohmann::json qemuReportJson(const QemuBootResult& r) {
  nlohmann::json j = reportJson(qemuBootRecord(r), ReportOptions{});
  j["qemu"] = {{"machine", "q35 with OVMF"}, {"accel", r.accel}, {"host_seconds", r.hostSeconds},
               {"outcome", qemuOutcomeName(r.outcome)}, {"firmware_console", r.firmwareConsole}};
  if (!r.exceptionBanner.empty()) {
    j["qemu"]["exception_banner"] = r.exceptionBanner;
  }
  if (!r.workDirectory.empty()) {
    j["qemu"]["work_directory"] = r.workDirectory;
  }
  return j;
}

std::string qemuReportText(const QemuBootResult& r) {
  std::string out = reportText(qemuBootRecord(r), ReportOptions{});
  out += fmt::format("Machine       QEMU q35 with OVMF ({}), {:.1f} s of host time{}\n", r.accel, r.hostSeconds,
                     r.workDirectory.empty() ? std::string() : fmt::format("; captures in {}", r.workDirectory));
  for (const auto& [port, u] : r.uarts) {
    out += fmt::format("UART 0x{:X}    read back: LCR {} divisor {} IIR {} MCR {}\n", port, hexByte(u.lcr), u.divisor,
                       hexByte(u.iir), hexByte(u.mcr));
  }
  if (r.outcome == QemuOutcome::Breakpoint) {
    out += "Stopped       at a breakpoint; the firmware's exception banner:\n" + r.exceptionBanner;
    if (!r.exceptionBanner.empty() && r.exceptionBanner.back() != '\n') {
      out += "\n";
    }
  }
  return out;
}

QemuComparison compareWithQemu(const Scenario& scenario, const QemuOptions& options) {
  QemuComparison c;
  c.qemu = bootOnQemu(scenario, options);
  c.qemuRecord = qemuBootRecord(c.qemu);
  BootOptions boot;
  boot.image = options.image;
  c.emulatorRecord = qor::emu::boot(emulatorScenarioForQemu(scenario, c.qemu), boot).record;
  c.emulator = firmwareObservable(c.emulatorRecord);
  c.real = firmwareObservable(c.qemuRecord);
  c.differences = firmwareDifferences(c.emulator, c.real);
  return c;
}

nlohmann::json qemuComparisonJson(const QemuComparison& c) {
  return {{"identical", c.identical()},
          {"differences", c.differences},
          {"qemu", {{"outcome", qemuOutcomeName(c.qemu.outcome)}, {"accel", c.qemu.accel},
                    {"host_seconds", c.qemu.hostSeconds}}},
          {"emulator_observable", c.emulator},
          {"qemu_observable", c.real}};
}

std::string qemuComparisonText(const QemuComparison& c) {
  std::string out = fmt::format("Emulator (efi image, q35-like machine) against QEMU q35 + OVMF ({}, {:.1f} s): {}\n",
                                c.qemu.accel, c.qemu.hostSeconds,
                                c.identical() ? "identical" : fmt::format("{} differences", c.differences.size()));
  if (c.qemu.outcome == QemuOutcome::Breakpoint) {
    out += "Both compared up to the first breakpoint (real firmware stops there)\n";
  }
  for (const auto& d : c.differences) {
    out += "  " + d + "\n";
  }
  return out;
}

}  // namespace qor::emu
