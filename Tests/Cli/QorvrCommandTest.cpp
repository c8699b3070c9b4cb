// The qorvr command as a user runs it: the report, the JSON document, and
// the exit statuses of good and bad input.
#include "QorvrRun.h"
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using qor::test::CommandRun;

// Runs qorvr with the arguments; standard error is folded into the output.
CommandRun qorvr(const std::string& args) { return qor::test::runQorvr(args); }

// Only joins the strings and never checks that the file exists, which lets the MissingFile row ask
// for a path with nothing behind it.
std::string fixture(const std::string& name) { return std::string(QOR_FIXTURE_DIR) + "/" + name; }

// The parameter is the word given to --image, "host" or "efi". Each test runs once per word, with
// the same expected values for both.
class QorvrImageTest : public ::testing::TestWithParam<std::string> {};

TEST_P(QorvrImageTest, DefaultPlatformJsonCarriesTheConsumerView) {
  const CommandRun run = qorvr("boot --json --image " + GetParam());
  ASSERT_EQ(run.status, 0) << run.out;
  // Standard error is folded into the output and parse() throws on any text around the document,
  // so this also shows that a good --json run prints nothing but JSON.
  const auto j = nlohmann::json::parse(run.out);
  EXPECT_EQ(j["status"], "EFI_SUCCESS");
  EXPECT_EQ(j["vr_enabled"], 1);
  EXPECT_EQ(j["setting"], "0xFAF9");
  EXPECT_EQ(j["protocol_installed"], true);
  EXPECT_EQ(j["version"], "0x10");
  EXPECT_EQ(j["list_status"], "EFI_SUCCESS");
  // An ASSERT, because the lines below index the list: on a const json, operator[] neither adds
  // nor checks a missing element, so a shorter list must stop the test here.
  ASSERT_EQ(j["list"].size(), 4u);
  // Eight bytes print as 16 digits and 7 spaces, hence 23 characters; the rest of this entry is
  // left open. The third and fourth bytes, f9 fa, are the setting 0xFAF9 with its low byte first.
  EXPECT_EQ(j["list"][0]["bytes"].get<std::string>().substr(0, 23), "01 01 f9 fa 00 00 c0 04");
  EXPECT_EQ(j["list"][3]["bytes"].get<std::string>(), "01 01 f9 fa 00 00 cc 1c 00 00 00 00 00 00 00 00");
  EXPECT_EQ(j["list"][2]["address"], "0xC8");
  EXPECT_EQ(j["list"][2]["group"], "0x1C");
  EXPECT_TRUE(j["serial"].contains("0x3F8"));
  EXPECT_TRUE(j["serial"].contains("0x2F8"));
  EXPECT_TRUE(j.contains("debug_mask"));
  // The decision as served and seen, never a rung the report worked out.
  EXPECT_EQ(j["decision"]["word"], "0xFAF9");
  EXPECT_EQ(j["decision"]["in_force"], true);
  EXPECT_EQ(j["decision"]["inputs"]["platform_id"], "0x0A21");
  // Compared as a whole array, so the number of sockets and their order count as well as the
  // values.
  EXPECT_EQ(j["decision"]["inputs"]["socket_power"], nlohmann::json::parse("[150000, 165000, 150000, 205000]"));
  EXPECT_FALSE(j["decision"].contains("ladder"));
  EXPECT_FALSE(j["decision"].contains("rung"));
  EXPECT_EQ(j["image"]["kind"], GetParam());
}

TEST_P(QorvrImageTest, ScenarioFileSelectsLadderB) {
  const CommandRun run = qorvr("boot " + fixture("ladder-b-two-sockets.toml") + " --json --image " + GetParam());
  ASSERT_EQ(run.status, 0) << run.out;
  const auto j = nlohmann::json::parse(run.out);
  // Differs from the default platform's 0xFAF9 in the high byte, and the list below has two
  // entries instead of four, so a scenario file that was silently ignored would fail here.
  EXPECT_EQ(j["setting"], "0xFBF9");
  EXPECT_EQ(j["decision"]["inputs"]["platform_id"], "0x0A2C");
  EXPECT_EQ(j["decision"]["word"], "0xFBF9");
  EXPECT_EQ(j["list"].size(), 2u);
}

TEST_P(QorvrImageTest, TextReportShowsTheDecision) {
  const CommandRun run = qorvr("boot --image " + GetParam());
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("Entry status  EFI_SUCCESS"), std::string::npos) << run.out;
  // The runs of spaces are part of the expected text: a change to the report's column layout fails
  // this test even when the values are right.
  EXPECT_NE(run.out.find("word        0xFAF9  in force: yes"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("gQorCpuVrDxeProtocolGuid (image)"), std::string::npos) << run.out;
}

// --trace adds every access in order, as records of the documented shape.
TEST_P(QorvrImageTest, TraceRecordsEveryAccess) {
  const CommandRun run = qorvr("boot --json --trace --image " + GetParam());
  ASSERT_EQ(run.status, 0) << run.out;
  const auto j = nlohmann::json::parse(run.out);
  ASSERT_TRUE(j.contains("trace"));
  const auto& trace = j["trace"];
  ASSERT_FALSE(trace.empty());
  // The first constructor's query reads the debug mask from CMOS first.
  // Beside the raw fields, the register by name and the access decoded.
  EXPECT_EQ(trace[0], nlohmann::json::parse(
                          R"({"t_us": 0, "op": "out", "port": "0x70", "width": 1, "value": "0x7A", "device": "cmos",
                              "register": "index", "decoded": "cmos index 0x7A"})"));
  // Memory-mapped records carry no port, so contains() has to come before the lookup; operator[]
  // on a const json must not be given a missing key.
  const auto lsr = std::find_if(trace.begin(), trace.end(),
                                [](const auto& rec) { return rec.contains("port") && rec["port"] == "0x3FD"; });
  ASSERT_NE(lsr, trace.end());
  EXPECT_EQ((*lsr)["register"], "LSR");
  // 0x3FD is the UART base 0x3F8 plus 5, the line status register. 0x60 is THRE (0x20) and TEMT
  // (0x40) together: the transmitter is empty.
  EXPECT_EQ((*lsr)["decoded"], "uart 0x3F8 LSR 0x60 THRE|TEMT");
  // Then the platform hook: the window BAR's address to 0xCF8.
  const auto bar = std::find_if(trace.begin(), trace.end(), [](const auto& rec) {
    // The op test comes first and short-circuits, so the port of a memory-mapped record is never
    // looked up. 0x8000F910 is the enable bit 31, bus 0, device 31, function 1 and register 0x10,
    // the first BAR.
    return rec["op"] == "out" && rec["port"] == "0xCF8" && rec["value"] == "0x8000F910";
  });
  ASSERT_NE(bar, trace.end());
  EXPECT_EQ((*bar)["width"], 4);
  EXPECT_EQ((*bar)["device"], "pci");
  bool mmio = false;
  std::uint64_t last = 0;
  for (const auto& rec : trace) {
    // Equal stamps are allowed, since several accesses can fall within one microsecond; only a
    // step backwards fails.
    EXPECT_GE(rec["t_us"].get<std::uint64_t>(), last);
    last = rec["t_us"].get<std::uint64_t>();
    if (rec["op"] == "mmio_write") {
      mmio = true;
      EXPECT_TRUE(rec.contains("address"));
      EXPECT_FALSE(rec.contains("port"));
    }
  }
  // Without this flag the checks inside the branch would pass on a trace that holds no mmio_write
  // at all.
  EXPECT_TRUE(mmio);
}

// A serial-heavy boot: each wait for a transmitter is one record with the
// polls it did not make and their virtual time; poll by poll, none is.
TEST_P(QorvrImageTest, TraceShowsASkippedWaitAsOneRecordWithItsDuration) {
  const std::string heavy = std::string(QOR_BENCH_FIXTURE_DIR) + "/serial-heavy.toml";
  // The image name and process id keep the two parameter runs, and test processes running side by
  // side, from writing over each other's copy.
  const std::string literal = ::testing::TempDir() + "/serial-heavy-poll-by-poll-" + GetParam() + "-" +
                              std::to_string(::getpid()) + ".toml";
  // The braces send both outputs to the one file, and printf turns each \n into a line break. TOML
  // refuses a table defined twice, so serial-heavy.toml must not gain a [machine] table of its
  // own, and it has to end with a line break or the header would join its last line.
  ASSERT_EQ(std::system(("{ cat " + heavy + "; printf '[machine]\\nidle_skip = false\\n'; } > " + literal).c_str()), 0);
  for (const bool skip : {true, false}) {
    SCOPED_TRACE(skip);
    const CommandRun run = qorvr("boot " + (skip ? heavy : literal) + " --json --trace --image " + GetParam());
    ASSERT_EQ(run.status, 0) << run.out;
    const auto j = nlohmann::json::parse(run.out);
    const auto& trace = j["trace"];
    const auto wait = std::find_if(trace.begin(), trace.end(), [](const auto& rec) { return rec.contains("skipped"); });
    if (!skip) {
      // With idle_skip off each poll is a record of its own, so no record may carry "skipped".
      EXPECT_EQ(wait, trace.end());
      continue;
    }
    ASSERT_NE(wait, trace.end());
    EXPECT_EQ((*wait)["port"], "0x3FD");
    EXPECT_GT((*wait)["skipped"].get<std::uint64_t>(), 80u);
    // Each skipped poll stands for 1000 ns of virtual time: 81 skipped polls must give an idle_ns
    // of 81000.
    EXPECT_EQ((*wait)["idle_ns"].get<std::uint64_t>(), (*wait)["skipped"].get<std::uint64_t>() * 1000);
    const CommandRun text = qorvr("boot " + heavy + " --trace --image " + GetParam());
    EXPECT_NE(text.out.find("polls skipped)"), std::string::npos);
  }
}

// The parameter doubles as the test name's suffix, where GoogleTest takes only letters, digits and
// underscores; an image path added here would need another name generator.
INSTANTIATE_TEST_SUITE_P(Images, QorvrImageTest, ::testing::Values("host", "efi"),
                         [](const auto& info) { return info.param; });

// --compare boots both images and finds them alike.
TEST(QorvrCompareTest, BothImagesAgreeOnTheDefaultPlatform) {
  const CommandRun text = qorvr("boot --compare");
  // The exit status carries the verdict: 0 when the boots agree, 1 when a comparison finds
  // differences, 2 for refused input.
  EXPECT_EQ(text.status, 0) << text.out;
  EXPECT_NE(text.out.find("identical"), std::string::npos) << text.out;
  const CommandRun json = qorvr("boot " + fixture("ladder-b-two-sockets.toml") + " --compare --json");
  ASSERT_EQ(json.status, 0) << json.out;
  const auto j = nlohmann::json::parse(json.out);
  EXPECT_EQ(j["identical"], true);
  EXPECT_TRUE(j["differences"].empty());
}

// A boot record written by one run is reported and compared by later runs
// without a boot, and reads as the boot it came from.
TEST(QorvrRecordTest, WrittenReportedAndCompared) {
  // File names of this process's own: other test runs share the folder.
  const std::string dir = ::testing::TempDir() + "/qorvr-record-" + std::to_string(::getpid());
  ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
  const std::string host = dir + "/qorvr-record-host.json";
  const std::string efi = dir + "/qorvr-record-efi.json";
  const std::string other = dir + "/qorvr-record-other.json";
  const CommandRun booted = qorvr("boot --json --image host --record " + host);
  ASSERT_EQ(booted.status, 0) << booted.out;
  ASSERT_EQ(qorvr("boot --image efi --record " + efi).status, 0);
  ASSERT_EQ(qorvr("boot " + fixture("ladder-b-two-sockets.toml") + " --image efi --record " + other).status, 0);

  const CommandRun reported = qorvr("report --json " + host);
  ASSERT_EQ(reported.status, 0) << reported.out;
  // Compared as parsed values, so key order and spacing do not matter, but every field of the
  // report has to survive the trip through the record file.
  EXPECT_EQ(nlohmann::json::parse(reported.out), nlohmann::json::parse(booted.out));

  // The records come from different images, so the image itself must not count as a difference.
  const CommandRun same = qorvr("compare " + host + " " + efi);
  EXPECT_EQ(same.status, 0) << same.out;
  EXPECT_NE(same.out.find("identical"), std::string::npos) << same.out;
  const CommandRun differ = qorvr("compare --json " + host + " " + other);
  // A difference is a result and not an error: the status is 1, and the complete JSON document is
  // still printed.
  EXPECT_EQ(differ.status, 1) << differ.out;
  EXPECT_EQ(nlohmann::json::parse(differ.out)["identical"], false);
  // Each side is labelled by its own record and file, in the order given.
  const CommandRun reversed = qorvr("compare --json " + efi + " " + host);
  ASSERT_EQ(reversed.status, 0) << reversed.out;
  const auto sides = nlohmann::json::parse(reversed.out);
  EXPECT_EQ(sides["first"]["label"], "efi image");
  EXPECT_EQ(sides["second"]["label"], "host image");
  EXPECT_NE(sides["first"]["title"].get<std::string>().find(efi), std::string::npos) << sides.dump(1);
  EXPECT_NE(sides["second"]["title"].get<std::string>().find(host), std::string::npos) << sides.dump(1);

  // A scenario file in place of a record: it has to be refused with status 2 and the file's name
  // in the message.
  const CommandRun bad = qorvr("report " + fixture("bad-syntax.toml"));
  EXPECT_EQ(bad.status, 2) << bad.out;
  EXPECT_NE(bad.out.find("bad-syntax.toml"), std::string::npos) << bad.out;
  EXPECT_EQ(std::system(("rm -r " + dir).c_str()), 0);
}

struct BadInput {
  // Becomes the test name's suffix, so it must be unique among the rows and free of spaces and
  // punctuation.
  const char* name;
  std::string args;
  std::string message;  // expected in the one-line error
};

class QorvrBadInputTest : public ::testing::TestWithParam<BadInput> {};

TEST_P(QorvrBadInputTest, OneLineErrorAndStatusTwo) {
  const CommandRun run = qorvr(GetParam().args);
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_NE(run.out.find(GetParam().message), std::string::npos) << run.out;
  // Exactly one line break: the message ends its line, and no usage text or second error follows
  // it.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  // The text report prints this heading after a boot. The check works because no row passes
  // --json, whose output would not have it.
  EXPECT_EQ(run.out.find("Entry status"), std::string::npos) << "nothing booted";
}

// Positions in the messages are line:column, as in 4:1. The Syntax row fixes only the line,
// leaving the column and the parser's wording open. A path without the .efi ending is tried as a
// host image, which is why ImageNotAnImage can use a .toml file.
INSTANTIATE_TEST_SUITE_P(
    Inputs, QorvrBadInputTest,
    ::testing::Values(
        BadInput{"UnknownKey", "boot " + fixture("bad-unknown-key.toml"), "bad-unknown-key.toml:4:1: unknown key 'platform.voltage'"},
        BadInput{"WrongType", "boot " + fixture("bad-wrong-type.toml"), "bad-wrong-type.toml:3:9: 'cpu.socket[0].power' must be an integer"},
        BadInput{"Syntax", "boot " + fixture("bad-syntax.toml"), "bad-syntax.toml:1:"},
        BadInput{"MissingFile", "boot " + fixture("no-such-file.toml"), "cannot read the scenario file"},
        BadInput{"UnknownOption", "boot --frobnicate", "frobnicate"},
        BadInput{"NoCommand", "", "qorvr:"},
        BadInput{"ImageNotAnImage", "boot --image " + fixture("bad-syntax.toml"), "cannot load the host image"},
        BadInput{"EfiImageNotPe", "boot --image " + fixture("not-an-image.efi"), "qorvr:"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
