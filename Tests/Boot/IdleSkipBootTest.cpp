// Idle skipping against poll-by-poll on whole boots of both images: the
// same bytes on each line at the same virtual times, every write at the
// same virtual time, the same trace record for record (each skipped poll
// accounted for), the same outcome; hangs end at the same poll with the
// same reason.
#include "BootSupport.h"

#include <tuple>

namespace qor::test {
namespace {

// The boots of every wait, and the waits only idle skipping changes: the
// other rates, and a stuck second UART while the first still writes.
std::vector<ScenarioCase> cases() {
  std::vector<ScenarioCase> out = serialWaitCases();
  out.push_back({"SerialHeavy57600", benchFixture("serial-heavy-57600.toml")});
  out.push_back({"SerialHeavy9600", benchFixture("serial-heavy-9600.toml")});
  out.push_back({"SecondUartStuckWhileWriting",
                 benchFixture("serial-heavy.toml") + "[uart.0x2F8]\nstuck_lsr = true\nlcr = 0x03\ndivisor = 1\nfcr = 0x01" +
                     "\n[machine]\nbudget_ms = 20\n"});
  return out;
}

emu::LiveBoot bootWith(const std::string& image, const std::string& toml, bool idleSkip) {
  emu::Scenario s = scenario(toml);
  s.machine.idleSkip = idleSkip;
  return bootOn(image, s);
}

std::uint64_t polls(const emu::LiveBoot& r) {
  std::uint64_t n = 0;
  for (const auto& t : r.machine->trace()) {
    if (t.op == emu::TraceOp::In && (t.location == 0x3FD || t.location == 0x2FD)) {
      n += t.repeat;
    }
  }
  return n;
}

class IdleSkipTest : public ::testing::TestWithParam<std::tuple<std::string, ScenarioCase>> {};

TEST_P(IdleSkipTest, SameLinesWritesAndOutcomeAsPollByPoll) {
  const auto& [image, c] = GetParam();
  const auto literal = bootWith(image, c.toml, false);
  const auto skipped = bootWith(image, c.toml, true);

  expectSameEnd(literal, skipped);

  // Record for record: the same accesses at the same times; a skipped
  // wait is the literal run's record with its polls counted as skipped.
  const auto& ta = literal.machine->trace();
  const auto& tb = skipped.machine->trace();
  ASSERT_EQ(tb.size(), ta.size());
  std::uint64_t skippedPolls = 0;
  for (std::size_t i = 0; i < ta.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(tb[i].tNs, ta[i].tNs);
    ASSERT_EQ(tb[i].op, ta[i].op);
    ASSERT_EQ(tb[i].location, ta[i].location);
    ASSERT_EQ(tb[i].value, ta[i].value);
    ASSERT_EQ(tb[i].reg, ta[i].reg);
    ASSERT_EQ(tb[i].repeat + tb[i].skipped, ta[i].repeat);
    ASSERT_EQ(ta[i].skipped, 0u);
    ASSERT_EQ(tb[i].idleNs, tb[i].skipped * skipped.machine->config().portCostNs);
    skippedPolls += tb[i].skipped;
  }
  EXPECT_EQ(skippedPolls, skipped.machine->traceLog().skipped());
  EXPECT_EQ(skipped.machine->traceLog().accesses() + skippedPolls, literal.machine->traceLog().accesses());
  if (polls(literal) > 1000) {
    EXPECT_LT(polls(skipped) * 20, polls(literal)) << "a wait costs one or two polls, not dozens";
  }
}

INSTANTIATE_TEST_SUITE_P(Boots, IdleSkipTest, ::testing::Combine(::testing::ValuesIn(images()), ::testing::ValuesIn(cases())),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param).name; });

// The scenario key turns it off; on is the default.
TEST(IdleSkipScenario, KeyTurnsSkippingOff) {
  EXPECT_TRUE(scenario("").machine.idleSkip);
  EXPECT_FALSE(scenario("[machine]\nidle_skip = false\n").machine.idleSkip);
  EXPECT_THROW(scenario("[machine]\nidle_skip = 1\n"), emu::ScenarioError);
}

}  // namespace
}  // namespace qor::test
