// qorvr table: the decision table read from boots of the image, checked
// against known words at a few ladder boundaries.
#include "QorvrRun.h"
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

using qor::test::CommandRun;

CommandRun qorvr(const std::string& args) {
  qor::test::RunOptions options;
  options.watchdogSeconds = 60;
  return qor::test::runQorvr(args, options);
}

// The word booted at a power, from a group's boundary records.
std::string wordAt(const nlohmann::json& group, std::uint64_t power) {
  for (const auto& boundary : group["boundaries"]) {
    for (const auto& probe : boundary["around"]) {
      if (probe["power"] == power) {
        return probe["word"].get<std::string>();
      }
    }
  }
  return "(not probed)";
}

std::vector<std::uint64_t> boundaryPowers(const nlohmann::json& group) {
  std::vector<std::uint64_t> powers;
  for (const auto& boundary : group["boundaries"]) {
    powers.push_back(boundary["power"].get<std::uint64_t>());
  }
  return powers;
}

class DecisionTableTest : public ::testing::TestWithParam<std::string> {};

TEST_P(DecisionTableTest, GroupsAndBoundaryWordsAsTheImageDecides) {
  const CommandRun run = qorvr("table 0x0A21 0x0A2C 0x0A3B 0x0B00 --json --image " + GetParam());
  ASSERT_EQ(run.status, 0) << run.out.substr(0, 2000);
  const auto j = nlohmann::json::parse(run.out);
  ASSERT_EQ(j["groups"].size(), 3u) << j.dump(1);
  const auto& a = j["groups"][0];
  const auto& b = j["groups"][1];
  const auto& none = j["groups"][2];
  EXPECT_EQ(a["platforms"], nlohmann::json::parse(R"(["0x0A21", "0x0A3B"])"));
  EXPECT_EQ(b["platforms"], nlohmann::json::parse(R"(["0x0A2C"])"));
  EXPECT_EQ(none["platforms"], nlohmann::json::parse(R"(["0x0B00"])"));

  EXPECT_EQ(boundaryPowers(a), (std::vector<std::uint64_t>{75000, 85000, 120000, 145000, 165000, 205000}));
  EXPECT_EQ(boundaryPowers(b), (std::vector<std::uint64_t>{75000, 85000, 120000, 145000, 165000}));
  // "Strictly greater": the boundary power itself still gives the rung below.
  EXPECT_EQ(wordAt(a, 205000), "0xF8F9");
  EXPECT_EQ(wordAt(a, 205001), "0x00F9");
  EXPECT_EQ(wordAt(a, 145000), "0xFBF9");
  EXPECT_EQ(wordAt(a, 145001), "0xFAF9");
  EXPECT_EQ(wordAt(a, 74999), "0xFEF9");
  EXPECT_EQ(wordAt(a, 75001), "0xFDF9");
  // Ladder B has no 0xF8F9 rung and tops out above 165000.
  EXPECT_EQ(wordAt(b, 165000), "0xFAF9");
  EXPECT_EQ(wordAt(b, 165001), "0x00F9");
  // A platform in no group: one word for every power, and no boundary.
  ASSERT_EQ(none["runs"].size(), 1u);
  EXPECT_EQ(none["runs"][0]["word"], "0x00F9");
  EXPECT_EQ(none["runs"][0]["in_force"], true);
  EXPECT_TRUE(none["boundaries"].empty());
  EXPECT_EQ(a["runs"].back()["to_power"], 18446744073709551615ull);
  EXPECT_GT(j["boots"].get<std::size_t>(), 0u);
}

TEST_P(DecisionTableTest, TextNamesEachGroupAndBoundary) {
  const CommandRun run = qorvr("table 0x0A2C --image " + GetParam());
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("group 1: platform 0x0A2C"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("boundary at 165000:  P 164999 0xFAF9  P 165000 0xFAF9  P 165001 0x00F9"), std::string::npos)
      << run.out;
}

INSTANTIATE_TEST_SUITE_P(Images, DecisionTableTest, ::testing::Values("host", "efi"),
                         [](const auto& info) { return info.param; });

}  // namespace
