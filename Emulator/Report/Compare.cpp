// Parity of the host image and the firmware image.
#include "Report/Compare.h"

#include "Report/Report.h"

#include <fmt/format.h>

namespace qor::emu {

nlohmann::json observableBoot(const BootRecord& r) {
  using nlohmann::json;
  json j;
  j["outcome"] = outcomeName(r.outcome.kind);
  j["status"] = r.entryStatus ? json(statusName(*r.entryStatus)) : json(nullptr);
  if (r.database) {
    j["protocols"] = json::array();
    for (const auto& p : *r.database) {
      j["protocols"].push_back(fmt::format("handle {}: {} ({}{})", p.handleIndex, guidName(p.guid), p.installedBy,
                                           p.onImageHandle ? ", image handle" : ""));
    }
  } else {
    j["protocols"] = nullptr;
  }
  j["version"] = r.consumer.version ? json(*r.consumer.version) : json(nullptr);
  j["lists"] = json::array();
  for (const auto& call : r.consumer.listCalls) {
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
  j["debug_mask"] = r.consumer.debugMask ? json(*r.consumer.debugMask) : json(nullptr);
  const UartSnapshot* com1 = r.uart(0x3F8);
  const UartSnapshot* com2 = r.uart(0x2F8);
  j["serial_0x3F8"] = com1 ? json(com1->text) : json(nullptr);
  j["serial_0x2F8"] = com2 ? json(com2->text) : json(nullptr);
  if (com1 && com2 && com1->lostBytes && com2->lostBytes) {
    j["lost_bytes"] = *com1->lostBytes + *com2->lostBytes;
  } else {
    j["lost_bytes"] = nullptr;
  }
  j["breakpoints"] = r.machine && r.machine->breakpoints ? json(*r.machine->breakpoints) : json(nullptr);
  if (r.pool) {
    j["pool"] = json::array();
    for (const auto& b : *r.pool) {
      j["pool"].push_back(fmt::format("#{} {} bytes type {} {} ({})", b.serial, b.size,
                                      static_cast<unsigned>(b.type), b.freed ? "freed" : "live", b.phase));
    }
  } else {
    j["pool"] = nullptr;
  }
  if (r.machine && r.machine->io) {
    j["trace"] = json::array();
    for (const auto& t : r.machine->io->trace) {
      j["trace"].push_back(fmt::format("{} {:#x} w{} {:#x} {} x{}", traceOpName(t.op), t.location, t.width, t.value,
                                       t.device, t.repeat));
    }
  } else {
    j["trace"] = nullptr;
  }
  j["faults"] = r.faults;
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
  result = compareRecords(host.record, efi.record);
  return result;
}

ComparisonResult compareRecords(const BootRecord& first, const BootRecord& second) {
  ComparisonResult result;
  result.hostImage = first.image.path;
  result.efiImage = second.image.path;
  result.differences = observableDifferences(observableBoot(first), observableBoot(second));
  result.firstOutcome = first.outcome.kind;
  result.secondOutcome = second.outcome.kind;
  return result;
}

nlohmann::json comparisonJson(const ComparisonResult& r) {
  return {{"host_image", r.hostImage},     {"efi_image", r.efiImage},
          {"identical", r.identical()},     {"differences", r.differences},
          {"host_outcome", outcomeName(r.firstOutcome)}, {"efi_outcome", outcomeName(r.secondOutcome)}};
}

std::string comparisonText(const ComparisonResult& r) {
  std::string out = fmt::format("host image  {} ({})\nefi image   {} ({})\n", r.hostImage, outcomeName(r.firstOutcome),
                                r.efiImage, outcomeName(r.secondOutcome));
  if (r.firstOutcome != OutcomeKind::Ran || r.secondOutcome != OutcomeKind::Ran) {
    out += fmt::format("not a parity: the host image's boot {}, the efi image's boot {}\n",
                       outcomeName(r.firstOutcome), outcomeName(r.secondOutcome));
  }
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
