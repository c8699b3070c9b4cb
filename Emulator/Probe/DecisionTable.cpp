// Probing the decision table of an image by booting it.
#include "Probe/DecisionTable.h"

#include "Boot/ImageChoice.h"
#include "Scenario/Scenario.h"

#include <fmt/format.h>

#include <limits>
#include <map>

namespace qor::emu {

namespace {

// Works out, for each platform identifier, which word the booted image gives over ranges of power,
// and renders the result as JSON or text. probeDecisionTable walks the ascending probe powers pair
// by pair, and PowerProbe bisects a pair whose words differ, booting through the caller's callback
// and caching the result per power. The change points become runs and boundaries, and platforms
// with equal runs join one group. The two renderers read only the finished table. A boot that does
// not end as Ran throws, so no partial table is returned.
constexpr std::uint64_t kMaxPower = std::numeric_limits<std::uint64_t>::max();

// The words of one identifier, booted on demand and remembered.
class PowerProbe {
 public:
  // The callback and the boot counter are held by reference and must outlive the probe. The cache
  // is keyed by power alone, so one object serves one platform.
  PowerProbe(std::uint16_t platform, const ProbeBoot& bootOne, std::size_t& boots)
      : platform_(platform), bootOne_(bootOne), boots_(boots) {}

  // The returned reference stays valid while later powers are added, because std::map does not
  // move its nodes.
  const WordSeen& at(std::uint64_t power) {
    if (const auto found = seen_.find(power); found != seen_.end()) {
      return found->second;
    }
    const BootRecord record = bootOne_(platform_, power);
    ++boots_;
    if (record.outcome.kind != OutcomeKind::Ran) {
      throw ProbeBootFailed(fmt::format("the boot for platform {:#06x} at power {} {}: {}", platform_, power,
                                        outcomeName(record.outcome.kind), record.outcome.reason.value_or("")));
    }
    const ConsumerView& seen = record.consumer;
    WordSeen word;
    // Only the first list call and its head node count. The emptiness tests come before front(),
    // which is undefined on an empty vector.
    if (!seen.protocolInstalled) {
      word.reason = "no protocol installed";
    } else if (seen.listCalls.empty() || seen.listCalls.front().status != EFI_SUCCESS) {
      word.reason = "the list call failed";
    } else if (seen.listCalls.front().nodes.empty()) {
      word.reason = "the list is empty";
    } else {
      const NodeView& head = seen.listCalls.front().nodes.front();
      word.observed = true;
      word.enabled = head.enabled();
      word.setting = head.setting();
    }
    return seen_.emplace(power, word).first->second;
  }

  // Every power P in [low, high) after which the word changes, assuming no
  // word changes and comes back inside a stretch whose ends agree.
  void bisect(std::uint64_t low, std::uint64_t high, std::vector<std::uint64_t>& changes) {
    const WordSeen lowWord = at(low);
    const WordSeen highWord = at(high);
    // sameDecision leaves the reason out, so two unobserved words count as equal even when their
    // reasons differ.
    if (lowWord.sameDecision(highWord)) {
      return;
    }
    // Neighbouring powers with different words pin the change: low = 129999 and high = 130000
    // records 129999, the last power with the old word.
    if (high - low == 1) {
      changes.push_back(low);
      return;
    }
    // Adding half the distance cannot overflow, even with high at the 64-bit maximum. For 125000
    // and 150000 the middle is 137500. Searching the lower half first keeps the changes ascending,
    // which the building of runs relies on.
    const std::uint64_t middle = low + (high - low) / 2;
    bisect(low, middle, changes);
    bisect(middle, high, changes);
  }

 private:
  std::uint16_t platform_;
  const ProbeBoot& bootOne_;
  std::size_t& boots_;
  std::map<std::uint64_t, WordSeen> seen_;
};

bool sameRuns(const std::vector<std::pair<std::uint64_t, WordSeen>>& a,
              const std::vector<std::pair<std::uint64_t, WordSeen>>& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].first != b[i].first || !a[i].second.sameDecision(b[i].second)) {
      return false;
    }
  }
  return true;
}

std::string platformText(std::uint16_t id) { return fmt::format("0x{:04X}", id); }

nlohmann::json wordJson(const WordSeen& w) {
  if (!w.observed) {
    return {{"word", nullptr}, {"not_observable", w.reason}};
  }
  return {{"word", fmt::format("0x{:04X}", w.setting)}, {"in_force", w.enabled != 0}};
}

}  // namespace

std::string WordSeen::text() const {
  if (!observed) {
    return fmt::format("not observable ({})", reason);
  }
  return fmt::format("0x{:04X}{}", setting, enabled != 0 ? "" : " (not in force)");
}

std::vector<std::uint64_t> decisionProbePowers() {
  std::vector<std::uint64_t> powers;
  // This gives 17 powers, 0 to 400000. They must stay ascending, since bisect subtracts low from
  // high.
  for (std::uint64_t p = 0; p <= 400000; p += 25000) {
    powers.push_back(p);
  }
  powers.push_back(kMaxPower);
  return powers;
}

Scenario probeScenario(std::uint16_t platform, std::uint64_t power) {
  Scenario scenario = defaultScenario();
  scenario.source = fmt::format("<decision table: platform {:#06x}, power {}>", platform, power);
  // Both dereferences rely on the default scenario having platform information and CPU
  // information.
  scenario.firmware.platformInfo->id = platform;
  scenario.firmware.cpuInfo->sockets = {CpuSocketConfig{true, true, power}};
  return scenario;
}

DecisionTable probeDecisionTable(const std::vector<std::uint16_t>& platforms, const std::string& image,
                                 const ProbeBoot& bootOne) {
  DecisionTable table;
  table.image = chooseImage(image).path;
  const std::vector<std::uint64_t> probes = decisionProbePowers();
  for (const std::uint16_t platform : platforms) {
    PowerProbe probe(platform, bootOne, table.boots);
    std::vector<std::uint64_t> changes;
    for (std::size_t i = 0; i + 1 < probes.size(); ++i) {
      probe.bisect(probes[i], probes[i + 1], changes);
    }
    DecisionGroup mine;
    mine.platforms = {platform};
    // The first run starts at 0 and each change opens the next one: changes {99, 199} give runs
    // from 0, 100 and 200.
    mine.runs.emplace_back(0, probe.at(0));
    for (const std::uint64_t change : changes) {
      mine.runs.emplace_back(change + 1, probe.at(change + 1));
      Boundary boundary;
      boundary.power = change;
      // A change at 0 yields 0, 0 and 1, and the test against the last entry drops the repeat.
      // change + 1 cannot wrap, because a change lies below the upper end of its stretch.
      for (const std::uint64_t p : {change - (change > 0 ? 1 : 0), change, change + 1}) {
        if (boundary.around.empty() || boundary.around.back().first != p) {
          boundary.around.emplace_back(p, probe.at(p));
        }
      }
      mine.boundaries.push_back(std::move(boundary));
    }
    bool joined = false;
    for (auto& group : table.groups) {
      // The joined platform's own runs and boundaries are dropped; the group keeps those of its
      // first platform.
      if (sameRuns(group.runs, mine.runs)) {
        group.platforms.push_back(platform);
        joined = true;
        break;
      }
    }
    if (!joined) {
      table.groups.push_back(std::move(mine));
    }
  }
  return table;
}

nlohmann::json decisionTableJson(const DecisionTable& table) {
  using nlohmann::json;
  json groups = json::array();
  for (const auto& group : table.groups) {
    json g;
    g["platforms"] = json::array();
    for (const auto id : group.platforms) {
      g["platforms"].push_back(platformText(id));
    }
    g["runs"] = json::array();
    for (std::size_t i = 0; i < group.runs.size(); ++i) {
      json run = wordJson(group.runs[i].second);
      run["from_power"] = group.runs[i].first;
      // Both ends are inclusive: a run from 0 followed by one from 100 ends at 99, and the last
      // run ends at the 64-bit maximum.
      run["to_power"] = i + 1 < group.runs.size() ? group.runs[i + 1].first - 1 : kMaxPower;
      g["runs"].push_back(run);
    }
    g["boundaries"] = json::array();
    for (const auto& boundary : group.boundaries) {
      json b = {{"power", boundary.power}, {"around", json::array()}};
      for (const auto& [power, word] : boundary.around) {
        json w = wordJson(word);
        w["power"] = power;
        b["around"].push_back(w);
      }
      g["boundaries"].push_back(b);
    }
    groups.push_back(g);
  }
  return {{"image", table.image},
          {"boots", table.boots},
          {"probe", "one populated socket of power P, profile \"MaxPerf\", the default platform otherwise"},
          {"groups", groups}};
}

std::string decisionTableText(const DecisionTable& table) {
  std::string out = fmt::format(
      "Decision table of {}, read from {} boots\n(one populated socket of power P, profile \"MaxPerf\", the default "
      "platform otherwise)\n",
      table.image, table.boots);
  std::size_t index = 0;
  for (const auto& group : table.groups) {
    out += fmt::format("\ngroup {}: platform", ++index);
    out += group.platforms.size() > 1 ? "s" : "";
    // Consecutive identifiers as one range.
    const auto& ids = group.platforms;
    for (std::size_t i = 0; i < ids.size();) {
      std::size_t j = i;
      // The sum is computed as int, so 0xFFFF + 1 does not wrap to 0. Identifiers 1, 2, 3 print as
      // one range, while just 1, 2 print as two separate names. Only neighbours in list order are
      // joined.
      while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) {
        ++j;
      }
      out += " " + platformText(ids[i]) + (j > i + 1 ? "-" + platformText(ids[j]) : "");
      if (j == i + 1) {
        out += " " + platformText(ids[j]);
      }
      i = j + 1;
    }
    out += "\n";
    for (std::size_t i = 0; i < group.runs.size(); ++i) {
      const std::uint64_t from = group.runs[i].first;
      const std::string upTo = i + 1 < group.runs.size() ? fmt::format("{}", group.runs[i + 1].first - 1) : "max";
      out += fmt::format("  P {:>7} .. {:<7}  {}\n", from, upTo, group.runs[i].second.text());
    }
    for (const auto& boundary : group.boundaries) {
      out += fmt::format("  boundary at {}:", boundary.power);
      for (const auto& [power, word] : boundary.around) {
        out += fmt::format("  P {} {}", power, word.text());
      }
      out += "\n";
    }
  }
  return out;
}

}  // namespace qor::emu
