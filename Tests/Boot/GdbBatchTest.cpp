// qorvr boot --gdb-batch: Debian's gdb attached to the contained boot,
// stopped at the image's entry with the image's symbols, on both images.
// gdb's output comes first on standard output, then the report (JSON here).
#include "ImageFile.h"
#include "QorvrRun.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace qor::test {
namespace {

std::string fixture(const std::string& name) { return std::string(QOR_FIXTURE_DIR) + "/" + name; }

RunOptions withWatchdog(unsigned seconds) {
  RunOptions options;
  options.watchdogSeconds = seconds;
  return options;
}

RunOptions withoutStderr() {
  RunOptions options;
  options.withStderr = false;
  return options;
}

std::string gdbScript(const std::string& name) { return fixture("gdb/" + name); }

// gdb's part of a run and the report that follows it.
struct GdbRun {
  CommandRun run;
  std::string gdb;
  nlohmann::json report;
};

GdbRun bootUnderGdb(const std::string& arguments) {
  GdbRun r;
  r.run = runQorvr("boot " + arguments + " --json", withWatchdog(120));
  // The report is the one JSON document that starts a line with "{".
  const auto json = r.run.out.find("\n{\n");
  const auto start = r.run.out.rfind("{\n", 0) == 0 ? 0 : json == std::string::npos ? json : json + 1;
  if (start != std::string::npos) {
    r.gdb = r.run.out.substr(0, start);
    r.report = nlohmann::json::parse(r.run.out.substr(start), nullptr, false);
  }
  return r;
}

// --- The entry, the source and the word, on both images -----------------------

struct EntryCase {
  const char* image;
  const char* scenario;  // a fixture, or empty for the built-in default
};

// A test's name from text: what is no letter or digit becomes '_'.
std::string testName(std::string name) {
  for (char& c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
  }
  return name;
}

std::string describe(const ::testing::TestParamInfo<EntryCase>& info) {
  return testName(std::string(info.param.image) + "_" +
                  (info.param.scenario[0] == '\0' ? std::string("default") : info.param.scenario));
}

// gdb stopped at the breakpoint on the image's entry, its backtrace names
// the entry's source file and line, and the module's setting word it
// printed after the entry returned is the word the consumer read.
void expectEntryStopAndTheReportsWord(const GdbRun& r) {
  EXPECT_TRUE(std::regex_search(r.gdb, std::regex(R"(Breakpoint [0-9]+, QorCpuVrDxeEntryPoint \()"))) << r.gdb;
  EXPECT_TRUE(std::regex_search(
      r.gdb, std::regex(R"(#0 +QorCpuVrDxeEntryPoint \(.*\) at (\S*/)?Feature/QorCpuVrDxe/QorCpuVrDxe\.cpp:[0-9]+)")))
      << r.gdb;
  std::smatch word;
  ASSERT_TRUE(std::regex_search(r.gdb, word, std::regex(R"(qorvr-test mSelectedSetting (0x[0-9A-F]{4}))"))) << r.gdb;
  EXPECT_EQ(word[1].str(), r.report["decision"]["word"].get<std::string>());
}

class GdbEntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(GdbEntryTest, BreaksAtTheEntryNamesItsSourceAndSeesTheWordTheReportShows) {
  const auto& c = GetParam();
  const std::string scenario = c.scenario[0] == '\0' ? std::string() : "'" + fixture(c.scenario) + "' ";
  const GdbRun r = bootUnderGdb(scenario + "--image " + c.image + " --gdb-batch '" +
                                gdbScript("entry-and-word.gdb") + "'");
  ASSERT_EQ(r.run.status, 0) << r.run.out;
  ASSERT_TRUE(r.report.is_object()) << r.run.out;
  EXPECT_EQ(r.report["outcome"], "ran");
  expectEntryStopAndTheReportsWord(r);
}

// Three platforms on which the driver decides three different words.
INSTANTIATE_TEST_SUITE_P(GdbImages, GdbEntryTest,
                         ::testing::Values(EntryCase{"efi", ""}, EntryCase{"efi", "ladder-b-two-sockets.toml"},
                                           EntryCase{"efi", "qemu/ladder-a-75000.toml"}, EntryCase{"host", ""},
                                           EntryCase{"host", "ladder-b-two-sockets.toml"},
                                           EntryCase{"host", "qemu/ladder-a-75000.toml"}),
                         describe);

// The driver in real firmware: QEMU's gdb stub, the symbols at the address
// OVMF loaded the driver at. Two boots only (each costs seconds); they fail
// where QEMU or OVMF is missing, as every QEMU test does.
class GdbQemuTest : public ::testing::TestWithParam<const char*> {};

TEST_P(GdbQemuTest, BreaksAtTheEntryInRealFirmwareAndSeesTheWordTheReportShows) {
  const GdbRun r = bootUnderGdb("'" + fixture(GetParam()) + "' --on qemu --gdb-batch '" +
                                gdbScript("entry-and-word.gdb") + "'");
  ASSERT_EQ(r.run.status, 0) << r.run.out;
  ASSERT_TRUE(r.report.is_object()) << r.run.out;
  EXPECT_EQ(r.report["outcome"], "ran");
  EXPECT_NE(r.gdb.find("qorvr: the firmware loaded the driver at 0x"), std::string::npos) << r.gdb;
  expectEntryStopAndTheReportsWord(r);
}

INSTANTIATE_TEST_SUITE_P(GdbQemu, GdbQemuTest,
                         ::testing::Values("qemu/ladder-a-205000.toml", "qemu/ladder-a-75000.toml"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return testName(info.param); });

// --- Stepping over the firmware image's trapped accesses ---------------------

TEST(GdbStepTest, StepsLineByLineOverTrappedPortAccessesAndTheBootIsTheSame) {
  const GdbRun r = bootUnderGdb("--image efi --trace --gdb-batch '" + gdbScript("step-through-constructors.gdb") + "'");
  ASSERT_EQ(r.run.status, 0) << r.run.out;
  ASSERT_TRUE(r.report.is_object()) << r.run.out;
  const auto plain = nlohmann::json::parse(runQorvr("boot --image efi --trace --json", withoutStderr()).out);
  // Every stop of `next` lies in the image's own source: none inside the
  // emulator's signal handler, none past the end of the boot.
  const auto stepped = r.gdb.find("qorvr-test stepped");
  ASSERT_NE(stepped, std::string::npos) << r.gdb;
  const auto entry = r.gdb.find("the boot stops at its entry");
  ASSERT_NE(entry, std::string::npos) << r.gdb;
  const std::string steps = r.gdb.substr(entry, stepped - entry);
  EXPECT_EQ(steps.find("Emulator/"), std::string::npos) << steps;
  EXPECT_EQ(steps.find("onSignal"), std::string::npos) << steps;
  EXPECT_EQ(steps.find("not being run"), std::string::npos) << steps;
  EXPECT_TRUE(std::regex_search(r.gdb.substr(stepped),
                                std::regex(R"(#0 +.* at (\S*/)?(Kit|Library|Feature)/\S+\.cpp:[0-9]+)")))
      << r.gdb.substr(stepped);
  // Each access was performed once, in the order of a boot without gdb.
  EXPECT_EQ(r.report["io"]["accesses"], plain["io"]["accesses"]);
  EXPECT_EQ(r.report["io"]["devices"], plain["io"]["devices"]);
  EXPECT_EQ(r.report["decision"]["word"], plain["decision"]["word"]);
}

// --- A boot stopped in gdb is not a hang ------------------------------------

TEST(GdbWatchdogTest, ABootStoppedLongerThanItsWatchdogStillRuns) {
  // 50 ms of CPU time, and a parent that would end a running boot after
  // 2.7 s of wall time; gdb holds the boot stopped for 3 s.
  const GdbRun r = bootUnderGdb("--image efi --watchdog-ms 50 --gdb-batch '" +
                                gdbScript("stopped-past-the-watchdog.gdb") + "'");
  ASSERT_EQ(r.run.status, 0) << r.run.out;
  EXPECT_EQ(r.report["outcome"], "ran") << r.run.out;
}

// --- A real fault of the image stops gdb there ------------------------------

struct FaultCase {
  const char* name;
  Bytes code;            // written at the image's entry
  const char* stop;      // what gdb says when it stops on the fault
  int signal;            // the report's signal
};

class GdbFaultTest : public ::testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("qorvr-gdb-fault-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    Bytes pe = readFile(QOR_DEFAULT_EFI_IMAGE);
    const auto [offset, rva] = peEntryOf(pe);
    ASSERT_NE(offset, 0u);
    entryRva_ = rva;
    std::copy(GetParam().code.begin(), GetParam().code.end(), pe.begin() + static_cast<std::ptrdiff_t>(offset));
    std::ofstream(folder_ / "Faulting.efi", std::ios::binary)
        .write(reinterpret_cast<const char*>(pe.data()), static_cast<std::streamsize>(pe.size()));
    // The companion of the shipped image describes the same layout, with
    // the same bytes at the entry (a companion whose code differs from the
    // image's is refused).
    std::filesystem::path companion = QOR_DEFAULT_EFI_IMAGE;
    companion.replace_extension(".debug");
    Bytes debug = readFile(companion);
    const auto [debugOffset, debugRva] = peEntryOf(debug);
    ASSERT_NE(debugOffset, 0u);
    ASSERT_EQ(debugRva, rva);
    std::copy(GetParam().code.begin(), GetParam().code.end(), debug.begin() + static_cast<std::ptrdiff_t>(debugOffset));
    std::ofstream(folder_ / "Faulting.debug", std::ios::binary)
        .write(reinterpret_cast<const char*>(debug.data()), static_cast<std::streamsize>(debug.size()));
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path folder_;
  std::uint32_t entryRva_ = 0;
};

TEST_P(GdbFaultTest, StopsAtTheFaultingInstructionThenTheBootEndsCrashed) {
  const auto& c = GetParam();
  const GdbRun r = bootUnderGdb("--image '" + (folder_ / "Faulting.efi").string() + "' --gdb-batch '" +
                                gdbScript("fault.gdb") + "'");
  EXPECT_EQ(r.run.status, 1) << r.run.out;
  ASSERT_TRUE(r.report.is_object()) << r.run.out;
  EXPECT_NE(r.gdb.find(c.stop), std::string::npos) << r.gdb;
  // gdb stopped at the image's entry instruction, the one that faults.
  std::smatch pc;
  ASSERT_TRUE(std::regex_search(r.gdb, pc, std::regex(R"(qorvr-test stopped at (0x[0-9a-f]+))"))) << r.gdb;
  const auto load = std::stoull(r.report["image"]["load_address"].get<std::string>(), nullptr, 16);
  EXPECT_EQ(std::stoull(pc[1].str(), nullptr, 16), load + entryRva_);
  EXPECT_EQ(r.report["outcome"], "crashed");
  EXPECT_EQ(r.report["outcome_detail"]["signal"], c.signal) << r.report["outcome_detail"].dump();
}

INSTANTIATE_TEST_SUITE_P(
    GdbFaults, GdbFaultTest,
    ::testing::Values(
        // mov byte [0], 0: a SIGSEGV the trap does not perform.
        FaultCase{"NullWrite", {0xC6, 0x04, 0x25, 0x00, 0x00, 0x00, 0x00, 0x00}, "(signal SIGSEGV)", SIGSEGV},
        // ud2: gdb stops on the SIGILL itself.
        FaultCase{"Ud2", {0x0F, 0x0B}, "Program received signal SIGILL", SIGILL}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// --- A boot gdb ends at a breakpoint ----------------------------------------

struct ShownFrame {
  std::string function;
  std::string file;  // as gdb names it: absolute or from the source root
  std::uint32_t line = 0;
};

// The frames of gdb's backtrace ("#N  [0x... in ]NAME (ARGS) at FILE:LINE"),
// innermost first, up to the image's entry.
std::vector<ShownFrame> backtraceToTheEntry(const std::string& gdb) {
  static const std::regex kFrame(R"(^#[0-9]+ +(?:0x[0-9a-f]+ in )?(\S+) \(.*\) at (\S+):([0-9]+)$)");
  std::vector<ShownFrame> frames;
  std::istringstream lines(gdb);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, kFrame)) continue;
    frames.push_back({m[1].str(), m[2].str(), static_cast<std::uint32_t>(std::stoul(m[3].str()))});
    if (frames.back().function == "_ModuleEntryPoint") break;
  }
  return frames;
}

class GdbKillTest : public ::testing::TestWithParam<const char*> {};

// Ended by gdb where it held the boot, the boot's outcome has its frames
// there, as a crash's or a hang's has them: the functions, files and lines
// of gdb's own backtrace, to the image's entry.
TEST_P(GdbKillTest, ABootEndedAtABreakpointHasTheFramesGdbShows) {
  const GdbRun r = bootUnderGdb(std::string("--image ") + GetParam() + " --gdb-batch '" +
                                gdbScript("kill-at-a-breakpoint.gdb") + "'");
  EXPECT_EQ(r.run.status, 1) << r.run.out;
  ASSERT_TRUE(r.report.is_object()) << r.run.out;
  EXPECT_EQ(r.report["outcome"], "crashed");
  const nlohmann::json& detail = r.report["outcome_detail"];
  ASSERT_TRUE(detail.contains("frames")) << detail.dump(1);
  const nlohmann::json& frames = detail["frames"];
  const std::vector<ShownFrame> shown = backtraceToTheEntry(r.gdb);
  ASSERT_GE(shown.size(), 3u) << r.gdb;
  EXPECT_EQ(shown.front().function, "GetPlatformId") << r.gdb;
  EXPECT_EQ(shown.back().function, "_ModuleEntryPoint") << r.gdb;
  // Each frame is gdb's, in gdb's order, at the same file and line, from
  // the innermost to the entry; gdb may show more: a frame of a function
  // that tail-called the next, which the stack does not hold (gdb makes it
  // from the call-site records of the debug information).
  ASSERT_GE(frames.size(), 2u) << frames.dump(1);
  ASSERT_LE(frames.size(), shown.size()) << frames.dump(1) << r.gdb;
  EXPECT_EQ(frames.front()["function"], shown.front().function);
  EXPECT_EQ(frames.back()["function"], shown.back().function);
  std::size_t from = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(frames[i].dump());
    const std::string function = frames[i]["function"];
    while (from < shown.size() && shown[from].function != function) ++from;
    ASSERT_LT(from, shown.size()) << r.gdb;
    const std::string file = frames[i]["file"];
    EXPECT_TRUE(shown[from].file == file || shown[from].file.ends_with("/" + file)) << shown[from].file;
    EXPECT_EQ(frames[i]["line"], shown[from].line);
    ++from;
  }
  EXPECT_NE(detail["reason"].get<std::string>().find("(in GetPlatformId at Feature/QorCpuVrDxe/QorCpuVrDxe.cpp:"),
            std::string::npos)
      << detail["reason"];
}

INSTANTIATE_TEST_SUITE_P(GdbImages, GdbKillTest, ::testing::Values("host", "efi"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// --- What --gdb refuses ------------------------------------------------------

struct RefusalCase {
  const char* name;
  const char* arguments;
  const char* variable;  // set for the run (nullptr: none)
  const char* value;
  const char* says;
};

class GdbRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(GdbRefusalTest, RefusesWithOneLineAndStatusTwo) {
  const auto& c = GetParam();
  if (c.variable != nullptr) {
    ::setenv(c.variable, c.value, 1);
  }
  const CommandRun run = runQorvr(std::string(c.arguments), withWatchdog(60));
  if (c.variable != nullptr) {
    ::unsetenv(c.variable);
  }
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    GdbArguments, GdbRefusalTest,
    ::testing::Values(
        RefusalCase{"Compare", "boot --compare --gdb", nullptr, nullptr, "takes no --compare"},
        RefusalCase{"BothFlags", "boot --gdb --gdb-batch /dev/null", nullptr, nullptr, "excludes"},
        RefusalCase{"NoScript", "boot --gdb-batch /nonexistent/script.gdb", nullptr, nullptr, "cannot be read"},
        RefusalCase{"NoGdb", "boot --gdb-batch /dev/null", "QORVR_GDB", "/nonexistent/gdb", "cannot be run"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qor::test
