// The trap's run-ahead on whole boots of the firmware image: with it and
// with one trap per access, the same boot byte for byte: the bytes on each
// line at the same virtual times, the trace record for record, the boot
// record, the report (text and JSON, trace included) and the timeline; in
// both poll modes, on boots that run (the chipset window's MMIO among
// them), hang on a stuck line or run out of budget in the middle of a wait.
#include "BootSupport.h"
#include "Record/BootRecord.h"
#include "Report/Compare.h"
#include "Timeline/Timeline.h"

#include <regex>
#include <tuple>

namespace qor::test::run_ahead_boot {
namespace {

// Host addresses (the image's load address, handles, interfaces, pool
// blocks and the links between the image's nodes) differ from boot to boot
// of one process; everything else must not.
constexpr std::uint64_t kHostAddressLow = std::uint64_t{1} << 44;
constexpr std::uint64_t kHostAddressHigh = std::uint64_t{1} << 47;

std::string withoutAddresses(const std::string& text) {
  static const std::regex address("0x[1-7][0-9a-f]{11}\\b");
  // A node's link as bytes: eight, little-endian.
  static const std::regex link("(?:[0-9a-f]{2} ){5}[1-7][0-9a-f] 00 00");
  return std::regex_replace(std::regex_replace(text, address, "ADDRESS"), link, "LINK");
}

nlohmann::json withoutAddresses(nlohmann::json j) {
  if (j.is_object() || j.is_array()) {
    for (auto& item : j) item = withoutAddresses(item);
  } else if (j.is_number_unsigned() || j.is_number_integer()) {
    const auto n = j.get<std::uint64_t>();
    if (n >= kHostAddressLow && n < kHostAddressHigh) j = "ADDRESS";
  } else if (j.is_string()) {
    j = withoutAddresses(j.get<std::string>());
  }
  return j;
}

// The boots of every wait, and the chipset window's registers read and
// written by MMIO the trap performs while it runs ahead: at a base with
// bits 8 to 23 set, with registers holding other values, and with no
// window at all.
std::vector<ScenarioCase> cases() {
  std::vector<ScenarioCase> out = serialWaitCases();
  out.push_back({"WindowAtAMaskedBase", "[chipset]\nwindow_base = 0xFD00A500\nreg_2770 = 0x12345678\nreg_2774 = 0\n"});
  out.push_back({"NoWindow", "[chipset]\nwindow_base = 0\n"});
  return out;
}

emu::LiveBoot bootEfi(const std::string& toml, bool idleSkip, bool runAhead) {
  emu::Scenario s = scenario(toml);
  s.machine.idleSkip = idleSkip;
  s.run.runAhead = runAhead;
  return bootOn("efi", s);
}

class RunAheadBootTest : public ::testing::TestWithParam<std::tuple<bool, ScenarioCase>> {};

TEST_P(RunAheadBootTest, SameBootByteForByteAsOneTrapPerAccess) {
  const auto& [idleSkip, c] = GetParam();
  const auto trapped = bootEfi(c.toml, idleSkip, false);
  const auto ahead = bootEfi(c.toml, idleSkip, true);

  expectSameEnd(trapped, ahead);

  const auto& ta = trapped.machine->trace();
  const auto& tb = ahead.machine->trace();
  ASSERT_EQ(tb.size(), ta.size());
  for (std::size_t i = 0; i < ta.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(tb[i].tNs, ta[i].tNs);
    ASSERT_EQ(tb[i].op, ta[i].op);
    ASSERT_EQ(tb[i].location, ta[i].location);
    ASSERT_EQ(tb[i].width, ta[i].width);
    ASSERT_EQ(tb[i].value, ta[i].value);
    ASSERT_EQ(tb[i].device, ta[i].device);
    ASSERT_EQ(tb[i].repeat, ta[i].repeat);
    ASSERT_EQ(tb[i].reg, ta[i].reg);
    ASSERT_EQ(tb[i].selector, ta[i].selector);
    ASSERT_EQ(tb[i].skipped, ta[i].skipped);
    ASSERT_EQ(tb[i].idleNs, ta[i].idleNs);
  }
  EXPECT_EQ(ahead.machine->traceLog().accesses(), trapped.machine->traceLog().accesses());

  EXPECT_EQ(emu::observableBoot(ahead.record).dump(1), emu::observableBoot(trapped.record).dump(1));
  EXPECT_EQ(withoutAddresses(emu::reportJson(ahead.record, {.trace = true})).dump(1),
            withoutAddresses(emu::reportJson(trapped.record, {.trace = true})).dump(1));
  // The text's trace lists what the JSON's does.
  EXPECT_EQ(withoutAddresses(emu::reportText(ahead.record, {})), withoutAddresses(emu::reportText(trapped.record, {})));
  EXPECT_EQ(withoutAddresses(emu::timelineJson(ahead.record)).dump(1),
            withoutAddresses(emu::timelineJson(trapped.record)).dump(1));
}

INSTANTIATE_TEST_SUITE_P(Boots, RunAheadBootTest, ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(cases())),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "IdleSkip_" : "PollByPoll_") +
                                  std::get<1>(info.param).name;
                         });

// The scenario key turns it off; on is the default.
TEST(RunAheadScenario, KeyTurnsRunAheadOff) {
  EXPECT_TRUE(scenario("").run.runAhead);
  EXPECT_FALSE(scenario("[machine]\nrun_ahead = false\n").run.runAhead);
  EXPECT_THROW(scenario("[machine]\nrun_ahead = 1\n"), emu::ScenarioError);
}

}  // namespace
}  // namespace qor::test::run_ahead_boot
