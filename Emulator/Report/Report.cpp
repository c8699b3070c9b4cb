// Boot report: the entry status, the decision with its inputs, the protocol
// database, the setting list as the consumer read it, the serial text of
// each UART, the debug mask, the UART, super-I/O and chipset state, pool
// use and the I/O summary.
#include "Report/Report.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace qor::emu {

namespace {

struct Rung {
  std::uint64_t above;  // the rung applies when P is strictly greater (0: the bottom rung)
  std::uint16_t word;
};

struct Ladder {
  const char* name;
  std::vector<std::uint16_t> platforms;
  std::vector<Rung> rungs;
};

// The platform groups and ladders, for naming the rung a word stands on.
const std::vector<Ladder>& ladders() {
  static const std::vector<Ladder> kLadders = {
      {"A",
       {0x0A21, 0x0A22, 0x0A24, 0x0A3B},
       {{205000, 0x00F9}, {165000, 0xF8F9}, {145000, 0xFAF9}, {120000, 0xFBF9}, {85000, 0xFCF9}, {75000, 0xFDF9},
        {0, 0xFEF9}}},
      {"B",
       {0x0A2C},
       {{165000, 0x00F9}, {145000, 0xFAF9}, {120000, 0xFBF9}, {85000, 0xFCF9}, {75000, 0xFDF9}, {0, 0xFEF9}}},
  };
  return kLadders;
}

const Ladder* ladderOf(std::uint16_t id) {
  for (const auto& l : ladders()) {
    if (std::find(l.platforms.begin(), l.platforms.end(), id) != l.platforms.end()) {
      return &l;
    }
  }
  return nullptr;
}

std::string hex(std::uint64_t v, int width = 0) { return width ? fmt::format("{:#0{}x}", v, width + 2) : fmt::format("{:#x}", v); }
std::string hexWord(std::uint16_t v) { return fmt::format("0x{:04X}", v); }

// The profile value as the driver compares it: UTF-16 up to the first NUL.
std::string profileText(const SetupSpec& setup) {
  if (!setup.present) {
    return "(no setup string store)";
  }
  if (!setup.procPwrPerf) {
    return "(no ProcPwrPerf setting)";
  }
  std::string out;
  const auto& b = *setup.procPwrPerf;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
    const unsigned c = b[i] | (b[i + 1] << 8);
    if (c == 0) {
      break;
    }
    out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return out;
}

std::optional<std::uint64_t> lowestPopulated(const CpuSpec& cpu) {
  std::optional<std::uint64_t> low;
  for (const auto& s : cpu.sockets) {
    if (s.populated && s.record && (!low || s.power <= *low)) {
      low = s.power;
    }
  }
  return low;
}

const char* outcomeName(BootOutcome o) {
  switch (o) {
    case BootOutcome::Ran:
      return "ran";
    case BootOutcome::Hung:
      return "hung";
    case BootOutcome::Crashed:
      return "crashed";
  }
  return "?";
}

nlohmann::json nodeJson(const NodeView& n) {
  return {{"bytes", hexBytes(n.bytes.data(), n.bytes.size())},
          {"enabled", n.enabled()},
          {"setting_count", n.settingCount()},
          {"setting", hexWord(n.setting())},
          {"reserved", hexWord(n.reserved())},
          {"address", fmt::format("0x{:02X}", n.deviceAddress())},
          {"group", fmt::format("0x{:02X}", n.deviceGroup())},
          {"next", hex(n.next())},
          {"static_head", n.inImage}};
}

nlohmann::json uartJson(Uart16550& u) {
  return {{"text", u.text()},
          {"bytes", u.text().size()},
          {"lost_bytes", u.lostBytes()},
          {"discarded_bytes", u.discardedBytes()},
          {"lcr", hex(u.lcr(), 2)},
          {"divisor", u.divisor()},
          {"fcr", hex(u.fcr(), 2)},
          {"mcr", hex(u.mcr(), 2)}};
}

// Where the debug mask came from: CMOS when the image read bytes 0x7A to
// 0x7D, the HOB when the scenario placed a readable one and CMOS was not
// read, else the build value (the level never settled).
std::string debugMaskSource(const Scenario& s, const BootResult& r) {
  const auto& trace = r.machine->trace();
  for (std::size_t i = 0; i + 1 < trace.size(); ++i) {
    if (trace[i].op == TraceOp::Out && trace[i].location == 0x70 && (trace[i].value & 0x7F) == 0x7A &&
        trace[i + 1].op == TraceOp::In && trace[i + 1].location == 0x71) {
      return "cmos";
    }
  }
  if (!r.debugMaskProtocol) {
    return "none";
  }
  const bool hobReadable = s.firmware.configurationTables && s.hob.list && s.hob.debugLevel &&
                           !s.hob.zeroLengthBefore && s.hob.debugLevelHobLength.value_or(32) >= 32;
  return hobReadable ? "hob" : "build";
}

nlohmann::json superIoJson(const SuperIo& sio) {
  nlohmann::json j = {{"present", sio.present()}, {"selected_device", sio.selectedDevice()}};
  for (std::uint8_t ldn : {std::uint8_t{3}, std::uint8_t{2}}) {
    const auto& d = sio.logicalDevice(ldn);
    j[fmt::format("ldn{}", ldn)] = {{"active", fmt::format("0x{:02X}", d.active)},
                                    {"base", fmt::format("0x{:04X}", d.base())},
                                    {"irq", d.irq}};
  }
  j["data_writes"] = sio.dataWrites();
  return j;
}

nlohmann::json chipsetJson(const Machine& m) {
  const auto& w = m.chipset();
  nlohmann::json j = {{"window_present", w.present()},
                      {"window_base", fmt::format("0x{:08X}", w.base())},
                      {"lpc_0x80", fmt::format("0x{:08X}", m.pci().lpcRegister80())},
                      {"cf8", fmt::format("0x{:08X}", m.pci().address())}};
  if (w.present()) {
    j["reg_2770"] = fmt::format("0x{:08X}", w.reg2770());
    j["reg_2774"] = fmt::format("0x{:08X}", w.reg2774());
    j["reg_writes"] = w.writes2770() + w.writes2774();
  }
  return j;
}

}  // namespace

std::string hexBytes(const std::uint8_t* bytes, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += fmt::format("{}{:02x}", i ? " " : "", bytes[i]);
  }
  return out;
}

nlohmann::json reportJson(const Scenario& scenario, const BootResult& r, const ReportOptions& options) {
  using nlohmann::json;
  json j;
  j["scenario"] = scenario.source;
  j["outcome"] = outcomeName(r.outcome);
  if (!r.abortReason.empty()) {
    j["abort_reason"] = r.abortReason;
  }
  j["image"] = {{"kind", r.imageKind},
                {"path", r.imagePath},
                {"load_address", hex(r.loadAddress)},
                {"size", r.imageSize},
                {"relocations", r.relocations}};
  j["status"] = r.entryReturned ? json(statusName(r.entryStatus)) : json(nullptr);

  // The consumer's first reading of the list carries the driver's decision.
  const ListCall* first = r.listCalls.empty() ? nullptr : &r.listCalls.front();
  const NodeView* head = first != nullptr && !first->nodes.empty() ? &first->nodes.front() : nullptr;
  j["vr_enabled"] = head ? json(head->enabled()) : json(nullptr);
  j["setting"] = head ? json(hexWord(head->setting())) : json(nullptr);
  j["protocol_installed"] = r.protocolInstalled;
  j["version"] = r.version ? json(hex(*r.version)) : json(nullptr);
  j["list_status"] = first ? json(statusName(first->status)) : json(nullptr);
  j["list"] = json::array();
  if (first) {
    for (const auto& n : first->nodes) {
      j["list"].push_back(nodeJson(n));
    }
  }
  j["list_calls"] = json::array();
  for (const auto& call : r.listCalls) {
    json c = {{"status", statusName(call.status)}, {"head", hex(call.head)}, {"nodes", json::array()}};
    for (const auto& n : call.nodes) {
      c["nodes"].push_back(nodeJson(n));
    }
    if (!call.walkError.empty()) {
      c["walk_error"] = call.walkError;
    }
    j["list_calls"].push_back(c);
  }

  // The decision and its inputs.
  const Ladder* ladder = ladderOf(scenario.platform.id);
  json inputs = {
      {"platform_info", scenario.platform.present},
      {"vr_feature", scenario.platform.vrFeature},
      {"profile", profileText(scenario.setup)},
      {"platform_id", scenario.platform.present && scenario.platform.dataBlock ? json(hexWord(scenario.platform.id))
                                                                               : json(nullptr)},
      {"socket_count", scenario.cpu.sockets.size()},
      {"socket_power", json::array()},
  };
  for (const auto& s : scenario.cpu.sockets) {
    inputs["socket_power"].push_back(s.populated ? json(s.power) : json(nullptr));
  }
  const auto low = lowestPopulated(scenario.cpu);
  inputs["lowest_power"] = low ? json(*low) : json(nullptr);
  json decision = {{"inputs", inputs}, {"ladder", ladder ? json(ladder->name) : json("none")}};
  if (head) {
    decision["word"] = hexWord(head->setting());
    decision["in_force"] = head->enabled() == 1;
    if (ladder != nullptr && head->enabled() == 1) {
      for (std::size_t i = 0; i < ladder->rungs.size(); ++i) {
        if (ladder->rungs[i].word == head->setting()) {
          decision["rung"] = i + 1;
          decision["rung_condition"] =
              ladder->rungs[i].above ? fmt::format("P > {}", ladder->rungs[i].above) : std::string("otherwise");
          break;
        }
      }
    }
  } else {
    decision["word"] = nullptr;
    decision["in_force"] = false;
  }
  j["decision"] = decision;

  j["protocols"] = json::array();
  for (const auto& p : r.database) {
    j["protocols"].push_back({{"handle", p.handleIndex},
                              {"guid", guidName(p.guid)},
                              {"installed_by", p.installedBy},
                              {"image_handle", p.onImageHandle}});
  }

  // Serial lines and devices.
  auto& m = *r.machine;
  j["serial"] = {{"0x3F8", m.uart(0x3F8).text()}, {"0x2F8", m.uart(0x2F8).text()}};
  j["serial_identical"] = m.uart(0x3F8).text() == m.uart(0x2F8).text();
  j["uarts"] = {{"0x3F8", uartJson(m.uart(0x3F8))}, {"0x2F8", uartJson(m.uart(0x2F8))}};
  j["debug_mask"] = r.debugMask ? json(fmt::format("0x{:08X}", *r.debugMask)) : json(nullptr);
  j["debug_mask_protocol"] = r.debugMaskProtocol;
  j["debug_mask_source"] = debugMaskSource(scenario, r);
  if (r.debugMaskProtocol) {
    j["debug_mask_revision"] = hex(r.debugMaskRevision);
  }
  j["superio"] = superIoJson(m.superio());
  j["chipset"] = chipsetJson(m);
  j["interrupt_flag"] = m.interruptFlag();
  j["breakpoints"] = m.breakpoints();
  j["tpl"] = r.finalTpl;

  std::size_t live = 0;
  std::size_t liveBytes = 0;
  json blocks = json::array();
  for (const auto& b : r.pool) {
    if (!b.freed) {
      ++live;
      liveBytes += b.size;
    }
    blocks.push_back({{"serial", b.serial}, {"size", b.size}, {"type", static_cast<unsigned>(b.type)},
                      {"freed", b.freed}, {"phase", b.phase}});
  }
  j["pool"] = {{"allocations", r.pool.size()}, {"live", live}, {"live_bytes", liveBytes}, {"blocks", blocks}};
  j["calls"] = r.calls;
  j["faults"] = r.faults;

  std::map<std::string, std::uint64_t> perDevice;
  std::uint64_t accesses = 0;
  for (const auto& t : m.trace()) {
    perDevice[t.device] += t.repeat;
    accesses += t.repeat;
  }
  j["io"] = {{"accesses", accesses}, {"records", m.trace().size()}, {"devices", perDevice},
             {"virtual_time_us", m.nowNs() / 1000}};
  if (options.trace) {
    json trace = json::array();
    for (const auto& t : m.trace()) {
      json rec = {{"t_us", t.tNs / 1000}, {"op", traceOpName(t.op)}, {"width", t.width},
                  {"value", fmt::format("0x{:0{}X}", t.value, t.width * 2)}, {"device", t.device}};
      if (t.op == TraceOp::In || t.op == TraceOp::Out) {
        rec["port"] = fmt::format("0x{:X}", t.location);
      } else {
        rec["address"] = fmt::format("0x{:X}", t.location);
      }
      if (t.repeat > 1) {
        rec["repeat"] = t.repeat;
      }
      trace.push_back(rec);
    }
    j["trace"] = trace;
  }
  return j;
}

std::string reportText(const Scenario& scenario, const BootResult& r, const ReportOptions& options) {
  const auto j = reportJson(scenario, r, options);
  std::string out;
  auto line = [&](const std::string& s) { out += s + "\n"; };
  auto str = [](const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };

  line(fmt::format("Scenario      {}", scenario.source));
  line(fmt::format("Image         {} {} at {} ({} bytes, {} relocations)", r.imageKind, r.imagePath,
                   hex(r.loadAddress), r.imageSize, r.relocations));
  if (r.outcome != BootOutcome::Ran) {
    line(fmt::format("Boot          {}: {}", outcomeName(r.outcome), r.abortReason));
  }
  line(fmt::format("Entry status  {}", str(j["status"])));
  const auto& d = j["decision"];
  const auto& in = d["inputs"];
  line("Decision");
  line(fmt::format("  feature     {} (IsFeatureSupported(22) answers {})",
                   in["platform_info"].get<bool>() ? "platform information present" : "no platform information",
                   str(in["vr_feature"])));
  line(fmt::format("  profile     {}", str(in["profile"])));
  line(fmt::format("  platform    {} (ladder {})", str(in["platform_id"]), str(d["ladder"])));
  line(fmt::format("  sockets     {} {}; lowest populated rating {}", str(in["socket_count"]), in["socket_power"].dump(),
                   str(in["lowest_power"])));
  std::string rung = d.contains("rung") ? fmt::format("rung {} ({})", str(d["rung"]), str(d["rung_condition"])) : "-";
  line(fmt::format("  word        {}  {}  in force: {}", str(d["word"]), rung, d["in_force"].get<bool>() ? "yes" : "no"));
  line("Protocols");
  for (const auto& p : j["protocols"]) {
    line(fmt::format("  handle {:>2}{} {} ({})", p["handle"].get<std::size_t>(),
                     p["image_handle"].get<bool>() ? " (image)" : "        ", str(p["guid"]), str(p["installed_by"])));
  }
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
  line(fmt::format("Debug mask    {} from {} ({})", str(j["debug_mask"]), str(j["debug_mask_source"]),
                   r.debugMaskProtocol ? "debug mask protocol on the image handle" : "no debug mask protocol"));
  const auto& sio = j["superio"];
  line(fmt::format("Super-I/O     {}; LDN3 active {} base {} irq {}; LDN2 active {} base {} irq {}; selected {}",
                   sio["present"].get<bool>() ? "present" : "absent", str(sio["ldn3"]["active"]),
                   str(sio["ldn3"]["base"]), str(sio["ldn3"]["irq"]), str(sio["ldn2"]["active"]),
                   str(sio["ldn2"]["base"]), str(sio["ldn2"]["irq"]), str(sio["selected_device"])));
  const auto& cs = j["chipset"];
  line(fmt::format("Chipset       window {} {}{}; 00:1F.0 reg 0x80 {}; 0xCF8 {}", str(cs["window_base"]),
                   cs["window_present"].get<bool>() ? "present" : "absent",
                   cs.contains("reg_2770") ? fmt::format(", W+0xEF2770 {} W+0xEF2774 {}", str(cs["reg_2770"]),
                                                         str(cs["reg_2774"]))
                                           : std::string(),
                   str(cs["lpc_0x80"]), str(cs["cf8"])));
  for (const char* port : {"0x3F8", "0x2F8"}) {
    const auto& u = j["uarts"][port];
    line(fmt::format("UART {}    LCR {} divisor {} FCR {} MCR {}; {} bytes, {} lost, {} discarded", port,
                     str(u["lcr"]), str(u["divisor"]), str(u["fcr"]), str(u["mcr"]), str(u["bytes"]),
                     str(u["lost_bytes"]), str(u["discarded_bytes"])));
  }
  line(fmt::format("Serial text   {}", j["serial_identical"].get<bool>() ? "identical on both UARTs" : "DIFFERS"));
  const std::string text = r.machine->uart(0x3F8).text();
  if (!text.empty()) {
    out += text;
    if (text.back() != '\n') {
      out += "\n";
    }
  }
  if (!j["serial_identical"].get<bool>()) {
    out += r.machine->uart(0x2F8).text() + "\n";
  }
  line(fmt::format("Breakpoints   {}", str(j["breakpoints"])));
  line(fmt::format("Pool          {} allocations, {} live ({} bytes)", str(j["pool"]["allocations"]),
                   str(j["pool"]["live"]), str(j["pool"]["live_bytes"])));
  line(fmt::format("I/O           {} accesses in {} records, {} us of virtual time", str(j["io"]["accesses"]),
                   str(j["io"]["records"]), str(j["io"]["virtual_time_us"])));
  for (const auto& f : r.faults) {
    line(fmt::format("Fault         {}", f));
  }
  if (options.trace) {
    line("Trace");
    for (const auto& t : j["trace"]) {
      line(fmt::format("  {:>8} us  {:<10} {:<10} w{} {:<10} {}{}", str(t["t_us"]), str(t["op"]),
                       t.contains("port") ? str(t["port"]) : str(t["address"]), str(t["width"]), str(t["value"]),
                       str(t["device"]), t.contains("repeat") ? fmt::format(" x{}", str(t["repeat"])) : ""));
    }
  }
  return out;
}

}  // namespace qor::emu
