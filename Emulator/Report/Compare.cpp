// Parity of the host image and the firmware image.
#include "Report/Compare.h"

#include "Report/Report.h"

#include <fmt/format.h>

namespace qor::emu {

nlohmann::json observableBoot(const Scenario& scenario, const BootResult& r) {
  using nlohmann::json;
  json j;
  j["outcome"] = r.outcome == BootOutcome::Ran ? "ran" : (r.outcome == BootOutcome::Hung ? "hung" : "crashed");
  j["status"] = r.entryReturned ? json(statusName(r.entryStatus)) : json(nullptr);
  j["protocols"] = json::array();
  for (const auto& p : r.database) {
    j["protocols"].push_back(fmt::format("handle {}: {} ({}{})", p.handleIndex, guidName(p.guid), p.installedBy,
                                         p.onImageHandle ? ", image handle" : ""));
  }
  j["version"] = r.version ? json(*r.version) : json(nullptr);
  j["lists"] = json::array();
  for (const auto& call : r.listCalls) {
    json c = {{"status", statusName(call.status)}, {"nodes", json::array()}};
    for (const auto& n : call.nodes) {
      // The Next pointer is an address; compare whether it is set.
      auto bytes = n.bytes;
      const bool hasNext = n.next() != 0;
      for (std::size_t i = 8; i < 16; ++i) {
        bytes[i] = 0;
      }
      c["nodes"].push_back(fmt::format("{} next {}", hexBytes(bytes.data(), 8), hasNext ? "set" : "NULL"));
    }
    j["lists"].push_back(c);
  }
  j["debug_mask"] = r.debugMask ? json(*r.debugMask) : json(nullptr);
  auto& m = *r.machine;
  j["serial_0x3F8"] = m.uart(0x3F8).text();
  j["serial_0x2F8"] = m.uart(0x2F8).text();
  j["lost_bytes"] = m.uart(0x3F8).lostBytes() + m.uart(0x2F8).lostBytes();
  j["breakpoints"] = m.breakpoints();
  j["pool"] = json::array();
  for (const auto& b : r.pool) {
    j["pool"].push_back(fmt::format("#{} {} bytes type {} {} ({})", b.serial, b.size, static_cast<unsigned>(b.type),
                                    b.freed ? "freed" : "live", b.phase));
  }
  j["trace"] = json::array();
  for (const auto& t : m.trace()) {
    j["trace"].push_back(
        fmt::format("{} {:#x} w{} {:#x} {} x{}", traceOpName(t.op), t.location, t.width, t.value, t.device, t.repeat));
  }
  j["faults"] = r.faults;
  (void)scenario;
  return j;
}

namespace {

void diff(const std::string& path, const nlohmann::json& a, const nlohmann::json& b, std::vector<std::string>& out) {
  if (out.size() >= 50) {
    return;
  }
  if (a.is_object() && b.is_object()) {
    for (const auto& [key, value] : a.items()) {
      diff(path + "." + key, value, b.contains(key) ? b[key] : nlohmann::json(), out);
    }
    return;
  }
  if (a.is_array() && b.is_array()) {
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (i >= a.size() || i >= b.size()) {
        out.push_back(fmt::format("{}: host has {} entries, efi has {}", path, a.size(), b.size()));
        return;
      }
      diff(fmt::format("{}[{}]", path, i), a[i], b[i], out);
      if (out.size() >= 50) {
        return;
      }
    }
    return;
  }
  if (a != b) {
    out.push_back(fmt::format("{}: host {} / efi {}", path, a.dump(), b.dump()));
  }
}

}  // namespace

std::vector<std::string> observableDifferences(const nlohmann::json& host, const nlohmann::json& efi) {
  std::vector<std::string> out;
  diff("boot", host, efi, out);
  return out;
}

ComparisonResult compareImages(const Scenario& scenario, const std::string& hostImage, const std::string& efiImage) {
  ComparisonResult result;
  BootOptions options;
  options.image = hostImage;
  const BootResult host = boot(scenario, options);
  options.image = efiImage;
  const BootResult efi = boot(scenario, options);
  result.hostImage = host.imagePath;
  result.efiImage = efi.imagePath;
  result.differences = observableDifferences(observableBoot(scenario, host), observableBoot(scenario, efi));
  return result;
}

nlohmann::json comparisonJson(const ComparisonResult& r) {
  return {{"host_image", r.hostImage}, {"efi_image", r.efiImage}, {"identical", r.identical()},
          {"differences", r.differences}};
}

std::string comparisonText(const ComparisonResult& r) {
  std::string out = fmt::format("host image  {}\nefi image   {}\n", r.hostImage, r.efiImage);
  if (r.identical()) {
    return out + "identical: entry status, protocols, nodes, serial text, pool use and I/O trace agree\n";
  }
  out += fmt::format("{} difference(s):\n", r.differences.size());
  for (const auto& d : r.differences) {
    out += "  " + d + "\n";
  }
  return out;
}

}  // namespace qor::emu
