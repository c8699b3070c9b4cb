// Report of a boot in real firmware and its comparison with the emulator.
#include "Qemu/QemuReport.h"

#include "Report/Report.h"

#include <fmt/format.h>

namespace qor::emu {

namespace {

constexpr const char* kNotObservable = "not observable";

std::string hexWord(std::uint16_t v) { return fmt::format("0x{:04X}", v); }
std::string hexByte(std::uint8_t v) { return fmt::format("0x{:02X}", v); }

nlohmann::json nodeJson(const NodeView& n) {
  return {{"bytes", hexBytes(n.bytes.data(), n.bytes.size())},
          {"enabled", n.enabled()},
          {"setting_count", n.settingCount()},
          {"setting", hexWord(n.setting())},
          {"reserved", hexWord(n.reserved())},
          {"address", hexByte(n.deviceAddress())},
          {"group", hexByte(n.deviceGroup())},
          {"next", n.next() != 0 ? "set" : "NULL"},
          {"static_head", n.inImage}};
}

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

nlohmann::json uartObservable(std::uint8_t lcr, std::uint16_t divisor, std::uint8_t iir, std::uint8_t mcr) {
  return {{"lcr", hexByte(lcr)}, {"divisor", divisor}, {"iir", hexByte(iir)}, {"mcr", hexByte(mcr)}};
}

std::string optionalStatus(const std::optional<EFI_STATUS>& s) { return s ? statusName(*s) : std::string("-"); }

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

nlohmann::json firmwareObservable(const BootResult& r) {
  using nlohmann::json;
  auto& m = *r.machine;
  json j;
  const auto& cut = m.textAtFirstBreakpoint();
  j["stopped_at_breakpoint"] = cut.has_value();
  std::string text3F8 = m.uart(0x3F8).text();
  std::string text2F8 = m.uart(0x2F8).text();
  if (cut) {
    j["serial"] = {{"0x3F8", text3F8.substr(0, (*cut)[0])}, {"0x2F8", text2F8.substr(0, (*cut)[1])}};
    return j;
  }
  j["serial"] = {{"0x3F8", text3F8}, {"0x2F8", text2F8}};
  j["status"] = r.entryReturned ? json(statusName(r.entryStatus)) : json(nullptr);
  j["debug_mask_protocol"] = r.debugMaskProtocol;
  if (r.debugMaskProtocol) {
    j["debug_mask_revision"] = fmt::format("{:#x}", r.debugMaskRevision);
    j["debug_mask"] = r.debugMask ? json(fmt::format("0x{:08X}", *r.debugMask)) : json(nullptr);
    j["get_debug_mask_null"] = statusName(r.getDebugMaskNullStatus);
    if (r.setDebugMaskStatus) {
      j["set_debug_mask"] = statusName(*r.setDebugMaskStatus);
    }
  }
  j["protocol_installed"] = r.protocolInstalled;
  j["version"] = r.version ? json(fmt::format("{:#x}", *r.version)) : json(nullptr);
  j["lists"] = listsObservable(r.listCalls);
  for (std::uint16_t port : {std::uint16_t{0x3F8}, std::uint16_t{0x2F8}}) {
    const auto& u = m.uart(port);
    j["uarts"][fmt::format("0x{:X}", port)] = uartObservable(u.lcr(), u.divisor(), u.iir(), u.mcr() & 0x1F);
  }
  return j;
}

nlohmann::json firmwareObservable(const QemuBootResult& r) {
  using nlohmann::json;
  json j;
  j["stopped_at_breakpoint"] = r.outcome == QemuOutcome::Breakpoint;
  j["serial"] = {{"0x3F8", r.driverText.count(0x3F8) ? r.driverText.at(0x3F8) : ""},
                 {"0x2F8", r.driverText.count(0x2F8) ? r.driverText.at(0x2F8) : ""}};
  if (r.outcome == QemuOutcome::Breakpoint) {
    return j;
  }
  if (r.outcome != QemuOutcome::Ran) {
    j["outcome"] = qemuOutcomeName(r.outcome);
  }
  j["status"] = r.entryStatus ? json(statusName(*r.entryStatus)) : json(nullptr);
  j["debug_mask_protocol"] = r.debugMaskProtocol;
  if (r.debugMaskProtocol) {
    j["debug_mask_revision"] = fmt::format("{:#x}", r.debugMaskRevision);
    j["debug_mask"] = r.debugMask ? json(fmt::format("0x{:08X}", *r.debugMask)) : json(nullptr);
    j["get_debug_mask_null"] = optionalStatus(r.getDebugMaskNullStatus);
    if (r.setDebugMaskStatus) {
      j["set_debug_mask"] = statusName(*r.setDebugMaskStatus);
    }
  }
  j["protocol_installed"] = r.protocolInstalled;
  j["version"] = r.version ? json(fmt::format("{:#x}", *r.version)) : json(nullptr);
  j["lists"] = listsObservable(r.listCalls);
  for (const auto& [port, u] : r.uarts) {
    j["uarts"][fmt::format("0x{:X}", port)] = uartObservable(u.lcr, u.divisor, u.iir, u.mcr);
  }
  return j;
}

std::vector<std::string> firmwareDifferences(const nlohmann::json& emulator, const nlohmann::json& qemu) {
  std::vector<std::string> out;
  diff("", emulator, qemu, out);
  return out;
}

nlohmann::json qemuReportJson(const Scenario& scenario, const QemuBootResult& r) {
  using nlohmann::json;
  json j;
  j["scenario"] = scenario.source;
  j["outcome"] = qemuOutcomeName(r.outcome);
  if (!r.abortReason.empty()) {
    j["abort_reason"] = r.abortReason;
  }
  j["machine"] = {{"kind", "qemu q35 + OVMF"}, {"accel", r.accel}, {"host_seconds", r.hostSeconds}};
  if (!r.workDirectory.empty()) {
    j["machine"]["work_directory"] = r.workDirectory;
  }
  j["image"] = {{"kind", "efi"}, {"load_status", r.loadStatus ? json(statusName(*r.loadStatus)) : json(nullptr)}};
  j["status"] = r.entryStatus ? json(statusName(*r.entryStatus)) : json(nullptr);

  const ListCall* first = r.listCalls.empty() ? nullptr : &r.listCalls.front();
  const NodeView* head = first != nullptr && !first->nodes.empty() ? &first->nodes.front() : nullptr;
  j["vr_enabled"] = head ? json(head->enabled()) : json(nullptr);
  j["setting"] = head ? json(hexWord(head->setting())) : json(nullptr);
  j["protocol_installed"] = r.protocolInstalled;
  j["version"] = r.version ? json(fmt::format("{:#x}", *r.version)) : json(nullptr);
  j["list_status"] = first ? json(statusName(first->status)) : json(nullptr);
  j["list"] = json::array();
  if (first) {
    for (const auto& n : first->nodes) {
      j["list"].push_back(nodeJson(n));
    }
  }
  j["list_calls"] = json::array();
  for (const auto& call : r.listCalls) {
    json c = {{"status", statusName(call.status)}, {"nodes", json::array()}};
    for (const auto& n : call.nodes) {
      c["nodes"].push_back(nodeJson(n));
    }
    if (!call.walkError.empty()) {
      c["walk_error"] = call.walkError;
    }
    j["list_calls"].push_back(c);
  }
  // The decision as the consumer saw it: the head node.
  j["decision"] = {{"word", head ? json(hexWord(head->setting())) : json(nullptr)},
                   {"in_force", head != nullptr && head->enabled() == 1},
                   {"inputs", kNotObservable}};
  j["protocols"] = kNotObservable;
  const std::string t3F8 = r.driverText.count(0x3F8) ? r.driverText.at(0x3F8) : "";
  const std::string t2F8 = r.driverText.count(0x2F8) ? r.driverText.at(0x2F8) : "";
  j["serial"] = {{"0x3F8", t3F8}, {"0x2F8", t2F8}};
  j["serial_identical"] = t3F8 == t2F8;
  j["uarts"] = json::object();
  for (const auto& [port, u] : r.uarts) {
    j["uarts"][fmt::format("0x{:X}", port)] = {{"text", r.driverText.count(port) ? r.driverText.at(port) : ""},
                                               {"lcr", hexByte(u.lcr)},
                                               {"divisor", u.divisor},
                                               {"iir", hexByte(u.iir)},
                                               {"mcr", hexByte(u.mcr)}};
  }
  j["debug_mask"] = r.debugMask ? json(fmt::format("0x{:08X}", *r.debugMask)) : json(nullptr);
  j["debug_mask_protocol"] = r.debugMaskProtocol;
  if (r.debugMaskProtocol) {
    j["debug_mask_revision"] = fmt::format("{:#x}", r.debugMaskRevision);
  }
  if (r.setDebugMaskStatus) {
    j["set_debug_mask_status"] = statusName(*r.setDebugMaskStatus);
  }
  j["breakpoint"] = r.outcome == QemuOutcome::Breakpoint;
  if (!r.exceptionBanner.empty()) {
    j["exception_banner"] = r.exceptionBanner;
  }
  j["firmware_console"] = r.firmwareConsole;
  for (const char* absent : {"pool", "io", "superio", "chipset", "tpl", "calls", "faults"}) {
    j[absent] = kNotObservable;
  }
  return j;
}

std::string qemuReportText(const Scenario& scenario, const QemuBootResult& r) {
  const auto j = qemuReportJson(scenario, r);
  std::string out;
  auto line = [&](const std::string& s) { out += s + "\n"; };
  auto str = [](const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
  line(fmt::format("Scenario      {}", scenario.source));
  line(fmt::format("Machine       QEMU q35 with OVMF ({}), {:.1f} s of host time", r.accel, r.hostSeconds));
  line(fmt::format("Image         efi, LoadImage {}", str(j["image"]["load_status"])));
  if (r.outcome != QemuOutcome::Ran) {
    line(fmt::format("Boot          {}: {}", qemuOutcomeName(r.outcome), r.abortReason));
  }
  line(fmt::format("Entry status  {}", str(j["status"])));
  line(fmt::format("Decision      word {}  in force: {}  (inputs not observable)", str(j["decision"]["word"]),
                   j["decision"]["in_force"].get<bool>() ? "yes" : "no"));
  line(fmt::format("Consumer      protocol {}; GetVersion {}", r.protocolInstalled ? "found" : "not installed",
                   str(j["version"])));
  std::size_t callIndex = 0;
  for (const auto& call : j["list_calls"]) {
    line(fmt::format("  GetVrSettingList #{} -> {}", ++callIndex, str(call["status"])));
    for (const auto& n : call["nodes"]) {
      line(fmt::format("    [{}]  enabled {} setting {} address {} group {}{}", str(n["bytes"]), str(n["enabled"]),
                       str(n["setting"]), str(n["address"]), str(n["group"]),
                       n["static_head"].get<bool>() ? "  (head)" : ""));
    }
    if (call.contains("walk_error")) {
      line(fmt::format("    walk stopped: {}", str(call["walk_error"])));
    }
  }
  line(fmt::format("Debug mask    {} ({})", str(j["debug_mask"]),
                   r.debugMaskProtocol ? "debug mask protocol on the image handle" : "no debug mask protocol"));
  for (const auto& [port, u] : j["uarts"].items()) {
    line(fmt::format("UART {}    LCR {} divisor {} IIR {} MCR {}", port, str(u["lcr"]), str(u["divisor"]),
                     str(u["iir"]), str(u["mcr"])));
  }
  line(fmt::format("Serial text   {}", j["serial_identical"].get<bool>() ? "identical on both UARTs" : "DIFFERS"));
  for (const char* port : {"0x3F8", "0x2F8"}) {
    const std::string text = j["serial"][port].get<std::string>();
    if (!j["serial_identical"].get<bool>() || std::string(port) == "0x3F8") {
      if (!j["serial_identical"].get<bool>()) {
        line(fmt::format("  UART {}:", port));
      }
      out += text;
      if (!text.empty() && text.back() != '\n') {
        out += "\n";
      }
    }
  }
  if (!r.exceptionBanner.empty()) {
    line("Exception     the firmware's banner:");
    out += r.exceptionBanner;
    if (r.exceptionBanner.back() != '\n') {
      out += "\n";
    }
  }
  line("Pool, I/O     not observable in real firmware");
  return out;
}

QemuComparison compareWithQemu(const Scenario& scenario, const QemuOptions& options) {
  QemuComparison c;
  c.qemu = bootOnQemu(scenario, options);
  BootOptions boot;
  boot.image = options.image;
  const BootResult emulated = qor::emu::boot(emulatorScenarioForQemu(scenario, c.qemu), boot);
  c.emulator = firmwareObservable(emulated);
  c.real = firmwareObservable(c.qemu);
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
