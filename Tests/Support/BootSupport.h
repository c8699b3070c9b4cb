// Shared helpers of the boot tests: scenarios from TOML text, booting each
// image, and reading what the consumer saw.
#pragma once

#include "Boot/LiveBoot.h"
#include "Report/Compare.h"
#include "Report/Report.h"
#include "Scenario/Scenario.h"

#include <Protocol/QorCpuVrDxe.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <fstream>
#include <sstream>
#include <variant>
#include <string>
#include <vector>

namespace qor::test {

// Both images of the driver; every boot test runs on each.
inline std::vector<std::string> images() { return {"host", "efi"}; }

inline std::string imageName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

inline emu::Scenario scenario(const std::string& toml) { return emu::parseScenario(toml, "test.toml"); }

inline emu::LiveBoot bootOn(const std::string& image, const emu::Scenario& s) {
  emu::BootOptions options;
  options.image = image;
  return emu::bootLive(s, options);
}

// Boots the host and the efi image on one scenario (in this process) and
// compares their records.
inline emu::RecordComparison compareImages(const emu::Scenario& s) {
  const auto host = bootOn("host", s);
  const auto efi = bootOn("efi", s);
  return emu::compareRecords(host.record, efi.record);
}

// The head node of the first list call; fails the test when there is none.
inline const emu::NodeView& head(const emu::LiveBoot& r) {
  static const emu::NodeView kNone{};
  EXPECT_FALSE(r.record.consumer.listCalls.empty());
  if (r.record.consumer.listCalls.empty() || r.record.consumer.listCalls.front().nodes.empty()) {
    ADD_FAILURE() << "no list node";
    return kNone;
  }
  return r.record.consumer.listCalls.front().nodes.front();
}

// The phase of an event; events without one (the consumer's calls, the
// entry's return) count as the consumer's.
inline emu::Phase phaseOf(const emu::BootEvent& event) {
  return std::visit(
      [](const auto& e) {
        if constexpr (requires { e.phase; }) {
          return e.phase;
        } else {
          return emu::Phase::Consumer;
        }
      },
      event);
}

// What the image called while its entry ran (the firmware's own installs
// before the entry left out), in order.
inline std::vector<emu::BootEvent> entryEvents(const emu::LiveBoot& r) {
  std::vector<emu::BootEvent> out;
  for (const auto& e : r.record.events) {
    const auto* p = std::get_if<emu::ProtocolEvent>(&e);
    if (phaseOf(e) == emu::Phase::Entry && !(p != nullptr && p->by == "firmware")) {
      out.push_back(e);
    }
  }
  return out;
}

// Events of one type from a list.
template <typename Event>
std::vector<Event> only(const std::vector<emu::BootEvent>& events) {
  std::vector<Event> out;
  for (const auto& e : events) {
    if (const auto* p = std::get_if<Event>(&e)) {
      out.push_back(*p);
    }
  }
  return out;
}

// The driver's calls of the platform's services as one line each, for call
// order checks: "locate gCpuInfoProtocolGuid EFI_SUCCESS", "feature 22 -> 1",
// "setup ProcPwrPerf EFI_SUCCESS", "platform_data EFI_SUCCESS",
// "cpu_summary EFI_SUCCESS", "socket 1 EFI_DEVICE_ERROR",
// "install gQorCpuVrDxeProtocolGuid EFI_SUCCESS". Pool, TPL and the debug
// mask protocol of the libraries are left out.
inline std::vector<std::string> platformCalls(const std::vector<emu::BootEvent>& events) {
  std::vector<std::string> out;
  const EFI_GUID settingList = QOR_CPU_VR_DXE_PROTOCOL_GUID;
  for (const auto& event : events) {
    if (const auto* e = std::get_if<emu::LocateEvent>(&event)) {
      out.push_back("locate " + (e->guid ? emu::guidName(*e->guid) : std::string("NULL")) + " " +
                    emu::statusName(e->status));
    } else if (const auto* f = std::get_if<emu::FeatureEvent>(&event)) {
      out.push_back("feature " + std::to_string(f->featureCode) + " -> " + std::to_string(f->answer));
    } else if (const auto* g = std::get_if<emu::SetupStringEvent>(&event)) {
      out.push_back("setup " + g->name + " " + emu::statusName(g->status));
    } else if (const auto* d = std::get_if<emu::PlatformDataEvent>(&event)) {
      out.push_back("platform_data " + emu::statusName(d->status));
    } else if (const auto* c = std::get_if<emu::CpuSummaryEvent>(&event)) {
      out.push_back("cpu_summary " + emu::statusName(c->status));
    } else if (const auto* k = std::get_if<emu::SocketRecordEvent>(&event)) {
      out.push_back("socket " + (k->index ? std::to_string(*k->index) : std::string("NULL")) + " " +
                    emu::statusName(k->status));
    } else if (const auto* p = std::get_if<emu::ProtocolEvent>(&event); p && emu::operator==(p->guid, settingList)) {
      out.push_back(std::string(p->install ? "install " : "uninstall ") + emu::guidName(p->guid) + " " +
                    emu::statusName(p->status));
    }
  }
  return out;
}

// The consumer's calls of the debug mask protocol, and the status the
// first one of a kind answered (nullopt: the consumer made none).
enum class DebugMaskCall { Set, Get, GetNull };
inline std::optional<EFI_STATUS> debugMaskStatus(const emu::BootRecord& record, DebugMaskCall call) {
  for (const auto& e : record.eventsOf<emu::DebugMaskEvent>()) {
    const DebugMaskCall kind = e.set ? DebugMaskCall::Set : e.nullOut ? DebugMaskCall::GetNull : DebugMaskCall::Get;
    if (kind == call) {
      return e.status;
    }
  }
  return std::nullopt;
}

// The first bytes of a node as lowercase hex.
inline std::string hexBytes(const emu::NodeView& n, std::size_t count) { return emu::hexBytes(n.bytes.data(), count); }

// Pool blocks still allocated when the boot ended.
inline std::vector<emu::PoolBlock> livePool(const emu::LiveBoot& r) {
  std::vector<emu::PoolBlock> out;
  for (const auto& b : (*r.record.pool)) {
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

// The text of a benchmark fixture scenario (Benchmarks/Fixtures/NAME).
inline std::string benchFixture(const std::string& name) {
  const std::string path = std::string(QOR_BENCH_FIXTURE_DIR) + "/" + name;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Two boots put the same bytes on each UART line at the same virtual times,
// and lost the same bytes.
inline void expectSameUartLines(const emu::Machine& expected, const emu::Machine& actual) {
  for (const std::uint16_t base : {std::uint16_t{0x3F8}, std::uint16_t{0x2F8}}) {
    SCOPED_TRACE(base);
    const auto& a = expected.uart(base);
    const auto& b = actual.uart(base);
    EXPECT_EQ(b.text(), a.text());
    const auto lineA = a.line();
    const auto lineB = b.line();
    ASSERT_EQ(lineB.size(), lineA.size());
    for (std::size_t i = 0; i < lineA.size(); ++i) {
      ASSERT_EQ(lineB[i].value, lineA[i].value) << "byte " << i;
      ASSERT_EQ(lineB[i].startNs, lineA[i].startNs) << "byte " << i;
      ASSERT_EQ(lineB[i].endNs, lineA[i].endNs) << "byte " << i;
    }
    EXPECT_EQ(b.lostBytes(), a.lostBytes());
  }
}

// Two boots of one scenario ended alike: the same outcome and reason and
// entry status, at the same virtual time with the same hang reason, and
// with the same bytes on each UART line at the same virtual times.
inline void expectSameEnd(const emu::LiveBoot& expected, const emu::LiveBoot& actual) {
  EXPECT_EQ(actual.record.outcome.kind, expected.record.outcome.kind);
  EXPECT_EQ(actual.record.outcome.reason.value_or(""), expected.record.outcome.reason.value_or(""));
  EXPECT_EQ(actual.record.entryStatus, expected.record.entryStatus);
  EXPECT_EQ(actual.machine->nowNs(), expected.machine->nowNs()) << "the boot ends at the same virtual time";
  EXPECT_EQ(actual.machine->hangReason(), expected.machine->hangReason());
  expectSameUartLines(*expected.machine, *actual.machine);
}

// A scenario of a table-driven boot test, by name.
struct ScenarioCase {
  std::string name;
  std::string toml;
};

inline void PrintTo(const ScenarioCase& c, std::ostream* os) { *os << c.name; }

// Boots that wait on the UARTs in every way the machine has: the serial
// benchmark at two rates, a strict chipset, a second UART without FIFOs,
// the default platform, a stuck line that ends in a hang, and a budget that
// runs out in the middle of a wait that would have ended.
inline std::vector<ScenarioCase> serialWaitCases() {
  const std::string stuckBudget = "\n[machine]\nbudget_ms = 20\n";
  return {
      {"Default", ""},
      {"SerialHeavy115200", benchFixture("serial-heavy.toml")},
      {"SerialHeavy19200", benchFixture("serial-heavy-19200.toml")},
      {"StrictPlatform", benchFixture("serial-heavy.toml") + "[chipset]\nstrict = true\n"},
      {"SecondUartWithoutFifos", benchFixture("serial-heavy.toml") + "[uart.0x2F8]\nlcr = 0x03\ndivisor = 1\nfcr = 0x00\n"},
      {"FirstUartStuck", "[uart.0x3F8]\nstuck_lsr = true" + stuckBudget},
      {"BudgetEndsDuringAWait", benchFixture("serial-heavy-9600.toml") + "[machine]\nbudget_ms = 7\n"},
  };
}

}  // namespace qor::test
