// Shared helpers of the boot tests: scenarios from TOML text, booting each
// image, and reading what the consumer saw.
#pragma once

#include "Boot/Boot.h"
#include "Report/Report.h"
#include "Scenario/Scenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qor::test {

// Both images of the driver; every boot test runs on each.
inline std::vector<std::string> images() { return {"host", "efi"}; }

inline std::string imageName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

inline emu::Scenario scenario(const std::string& toml) { return emu::parseScenario(toml, "test.toml"); }

inline emu::BootResult bootOn(const std::string& image, const emu::Scenario& s) {
  emu::BootOptions options;
  options.image = image;
  return emu::boot(s, options);
}

// The head node of the first list call; fails the test when there is none.
inline const emu::NodeView& head(const emu::BootResult& r) {
  static const emu::NodeView kNone{};
  EXPECT_FALSE(r.listCalls.empty());
  if (r.listCalls.empty() || r.listCalls.front().nodes.empty()) {
    ADD_FAILURE() << "no list node";
    return kNone;
  }
  return r.listCalls.front().nodes.front();
}

// The calls the firmware saw while the image's entry ran.
inline std::vector<std::string> entryCalls(const emu::BootResult& r) {
  std::vector<std::string> out;
  for (const auto& c : r.calls) {
    if (c == "== consumer") {
      break;
    }
    out.push_back(c);
  }
  return out;
}

inline bool anyStartsWith(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// The first bytes of a node as lowercase hex.
inline std::string hexBytes(const emu::NodeView& n, std::size_t count) { return emu::hexBytes(n.bytes.data(), count); }

// Pool blocks still allocated when the boot ended.
inline std::vector<emu::PoolBlock> livePool(const emu::BootResult& r) {
  std::vector<emu::PoolBlock> out;
  for (const auto& b : r.pool) {
    if (!b.freed) {
      out.push_back(b);
    }
  }
  return out;
}

// TOML of a platform with the given identifier, profile and socket ratings
// (0 stands for an empty socket).
inline std::string platformToml(unsigned id, const std::vector<std::uint64_t>& power,
                                const std::string& profile = "MaxPerf") {
  std::string t = "[platform]\nid = " + std::to_string(id) + "\n[setup]\nProcPwrPerf = \"" + profile + "\"\n[cpu]\n";
  if (power.empty()) {
    t += "socket = []\n";
  }
  for (auto p : power) {
    t += p == 0 ? "[[cpu.socket]]\npopulated = false\n" : "[[cpu.socket]]\npower = " + std::to_string(p) + "\n";
  }
  return t;
}

}  // namespace qor::test
