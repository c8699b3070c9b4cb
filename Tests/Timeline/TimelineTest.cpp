// The boot as a trace-event timeline: the file qorvr writes parses as JSON,
// each UART's lines are spans in the order and at the virtual times they
// went out, and every trace record is an event on the bus track.
#include "BootSupport.h"

#include "Record/CallLog.h"
#include "Timeline/Timeline.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qor::test {
namespace {

using nlohmann::json;

// The events of one track (by its thread name), in file order.
std::vector<json> trackEvents(const json& doc, const std::string& track) {
  int tid = -1;
  for (const auto& e : doc["traceEvents"]) {
    if (e["ph"] == "M" && e["name"] == "thread_name" && e["args"]["name"] == track) {
      tid = e["tid"].get<int>();
    }
  }
  std::vector<json> out;
  for (const auto& e : doc["traceEvents"]) {
    if (e["ph"] != "M" && e.contains("tid") && e["tid"].get<int>() == tid) {
      out.push_back(e);
    }
  }
  return out;
}

// The bytes that went out on a UART's line, split into lines as the
// timeline names them.
std::vector<std::string> textLines(const std::vector<emu::LineByte>& bytes) {
  std::vector<std::string> lines;
  std::string current;
  for (const auto& b : bytes) {
    const char c = static_cast<char>(b.value);
    if (c == '\n') {
      lines.push_back(current.empty() ? "(empty line)" : current);
      current.clear();
    } else if (c != '\r') {
      current.push_back(c);
    }
  }
  if (!current.empty()) {
    lines.push_back(current);
  }
  return lines;
}

class TimelineTest : public ::testing::TestWithParam<std::string> {};

TEST_P(TimelineTest, UartLinesAreSpansInOrderAndEveryAccessAnEvent) {
  const auto r = bootOn(GetParam(), scenario(benchFixture("serial-heavy.toml")));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  const json doc = emu::timelineJson(r.record);

  for (const std::uint16_t base : {std::uint16_t{0x3F8}, std::uint16_t{0x2F8}}) {
    SCOPED_TRACE(base);
    const auto& uart = r.machine->uart(base);
    const auto spans = trackEvents(doc, fmt::format("UART 0x{:X}", base));
    const auto lines = textLines(uart.line());
    ASSERT_EQ(spans.size(), lines.size());
    ASSERT_GT(lines.size(), 5u);
    double end = 0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
      EXPECT_EQ(spans[i]["ph"], "X");
      EXPECT_EQ(spans[i]["name"], lines[i]) << i;
      EXPECT_GE(spans[i]["ts"].get<double>() + 1e-6, end) << "line " << i << " starts after the one before it ends";
      end = spans[i]["ts"].get<double>() + spans[i]["dur"].get<double>();
    }
    EXPECT_DOUBLE_EQ(spans.front()["ts"].get<double>(), static_cast<double>(uart.line().front().startNs) / 1000.0);
    EXPECT_DOUBLE_EQ(end, static_cast<double>(uart.line().back().endNs) / 1000.0);
  }

  const auto bus = trackEvents(doc, "bus");
  ASSERT_EQ(bus.size(), r.machine->trace().size());
  // The strict-platform probe of the first write: byte 0xFC of 00:00.0.
  EXPECT_EQ(bus[1]["name"], "pci address 00:00.0 reg 0xFC");
  EXPECT_EQ(bus[2]["name"], "pci 00:00.0 reg 0xFC 0x00");
  EXPECT_EQ(bus[2]["ph"], "i");
  std::size_t waits = 0;
  for (std::size_t i = 0; i < bus.size(); ++i) {
    const auto& rec = r.machine->trace()[i];
    EXPECT_DOUBLE_EQ(bus[i]["ts"].get<double>(), static_cast<double>(rec.tNs) / 1000.0);
    if (rec.skipped != 0) {
      ++waits;
      EXPECT_EQ(bus[i]["ph"], "X");
      EXPECT_DOUBLE_EQ(bus[i]["dur"].get<double>(), static_cast<double>((rec.repeat + rec.skipped) * 1000) / 1000.0);
    }
  }
  EXPECT_GT(waits, 10u) << "the skipped waits show as spans of their virtual duration";
}

INSTANTIATE_TEST_SUITE_P(Images, TimelineTest, ::testing::ValuesIn(images()), imageName);

// The record's part: the entry and the consumer on the boot track, each
// event of the record on the firmware track at its virtual time, in order.
TEST_P(TimelineTest, RecordEventsAreSpansInTheOrderTheyHappened) {
  const auto r = bootOn(GetParam(), scenario(""));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  const json doc = emu::timelineJson(r.record);

  const auto boot = trackEvents(doc, "boot");
  ASSERT_EQ(boot.size(), 2u);
  EXPECT_EQ(boot[0]["name"], "entry");
  EXPECT_EQ(boot[0]["args"]["status"], "EFI_SUCCESS");
  EXPECT_EQ(boot[1]["name"], "consumer");
  EXPECT_DOUBLE_EQ(boot[1]["ts"].get<double>(), boot[0]["dur"].get<double>()) << "the consumer starts as the entry returns";
  // The entry's last access is the last port access before the consumer.
  EXPECT_GT(boot[0]["dur"].get<double>(), 0.0);

  const auto firmware = trackEvents(doc, "firmware");
  ASSERT_EQ(firmware.size(), r.record.events.size());
  std::vector<std::string> names;
  double last = 0;
  for (const auto& e : firmware) {
    names.push_back(e["name"].get<std::string>());
    EXPECT_GE(e["ts"].get<double>(), last);
    last = e["ts"].get<double>();
  }
  // Each event is named in the call log's words: the log's calls are the
  // names of their events, in the log's order.
  std::vector<std::string> calls;
  for (const std::string& line : emu::callLog(r.record.events)) {
    if (line.rfind("== ", 0) != 0) calls.push_back(line);
  }
  ASSERT_GT(calls.size(), 5u);
  std::vector<std::string> logged;
  for (const std::string& name : names) {
    if (std::find(calls.begin(), calls.end(), name) != calls.end()) logged.push_back(name);
  }
  EXPECT_EQ(logged, calls);
  // The calls the log leaves out, in the same words, where they happened.
  const auto at = [&](const std::string& name) {
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  const auto n = static_cast<std::ptrdiff_t>(names.size());
  ASSERT_LT(at("PlatformInfo.IsFeatureSupported(22) -> 1"), n);
  EXPECT_LT(at("PlatformInfo.IsFeatureSupported(22) -> 1"), at("entry returned -> EFI_SUCCESS"));
  EXPECT_LT(at("entry returned -> EFI_SUCCESS"), at("consumer GetVrSettingList -> EFI_SUCCESS"));
  ASSERT_LT(at("consumer GetVrSettingList -> EFI_SUCCESS"), n);
}

TEST_P(TimelineTest, HungEntryRunsToTheEndOfTheBoot) {
  const auto r = bootOn(GetParam(), scenario("[uart.0x3F8]\nstuck_lsr = true\n[machine]\nbudget_ms = 5\n"));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Hung);
  const auto boot = trackEvents(emu::timelineJson(r.record), "boot");
  ASSERT_EQ(boot.size(), 1u);
  EXPECT_EQ(boot[0]["name"], "entry (did not return: hung)");
  EXPECT_DOUBLE_EQ(boot[0]["dur"].get<double>(), static_cast<double>(r.machine->nowNs()) / 1000.0);
}

// A record that keeps no event times still names an entry that returned as
// returned; a boot in real firmware keeps no virtual clock at all.
TEST_P(TimelineTest, ARecordWithoutTimesClaimsNoEndItDidNotSee) {
  auto record = bootOn(GetParam(), scenario("")).record;
  ASSERT_TRUE(record.entryStatus);
  record.eventTimesNs.clear();
  record.machine->io.reset();
  const auto boot = trackEvents(emu::timelineJson(record), "boot");
  ASSERT_EQ(boot.size(), 1u);
  EXPECT_EQ(boot[0]["name"], "entry");
  record.platform = "qemu";
  EXPECT_THROW(emu::timelineJson(record), emu::TimelineError);
}

// The command writes the file, and says so when it cannot.
TEST(TimelineCommand, WritesAParsableFileOrFailsWithStatusTwo) {
  const std::string file = ::testing::TempDir() + "/qorvr-timeline.json";
  std::remove(file.c_str());
  ASSERT_EQ(std::system((std::string(QOR_QORVR) + " boot --image host --timeline " + file + " > /dev/null").c_str()), 0);
  std::ifstream in(file);
  ASSERT_TRUE(in.good());
  const json doc = json::parse(in);
  EXPECT_EQ(doc["displayTimeUnit"], "ns");
  EXPECT_FALSE(trackEvents(doc, "bus").empty());
  const auto boot = trackEvents(doc, "boot");
  ASSERT_EQ(boot.size(), 2u);
  EXPECT_EQ(boot[0]["name"], "entry");
  EXPECT_FALSE(trackEvents(doc, "firmware").empty());
  const int status =
      std::system((std::string(QOR_QORVR) + " boot --image host --timeline /nonexistent/dir/t.json > /dev/null 2>&1").c_str());
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

// The timeline is the record's: rendered from a saved record it is the
// file the boot itself wrote, byte for byte, on each image.
TEST(TimelineCommand, ReportOfTheRecordWritesTheBootsTimeline) {
  for (const std::string image : {"host", "efi"}) {
    const std::string dir = ::testing::TempDir();
    const std::string record = dir + "/qorvr-timeline-record-" + image + ".json";
    const std::string booted = dir + "/qorvr-timeline-booted-" + image + ".json";
    const std::string reported = dir + "/qorvr-timeline-reported-" + image + ".json";
    for (const auto& f : {record, booted, reported}) std::remove(f.c_str());
    ASSERT_EQ(std::system((std::string(QOR_QORVR) + " boot --image " + image + " --record " + record + " --timeline " +
                           booted + " > /dev/null")
                              .c_str()),
              0);
    ASSERT_EQ(std::system((std::string(QOR_QORVR) + " report " + record + " --timeline " + reported + " > /dev/null")
                              .c_str()),
              0);
    auto read = [](const std::string& path) {
      std::ifstream in(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string fromBoot = read(booted);
    ASSERT_FALSE(fromBoot.empty());
    EXPECT_EQ(read(reported), fromBoot) << image;
    EXPECT_FALSE(trackEvents(json::parse(fromBoot), "bus").empty());
  }
  const int status = std::system(
      (std::string(QOR_QORVR) + " report /nonexistent/record.json --timeline /nonexistent/dir/t.json > /dev/null 2>&1")
          .c_str());
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
}  // namespace qor::test
