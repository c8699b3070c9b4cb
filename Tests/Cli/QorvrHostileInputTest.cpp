// qorvr handed hostile scenario files and command lines, run as a user runs
// it: each row ends by itself with its exit status and one line that says
// why (or, for the rows it accepts, with the boot), on both images where the
// image matters. Every run is bounded by a watchdog of seconds.
#include "QorvrRun.h"
#include "RowFolder.h"
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

using qor::test::CommandRun;

// Runs qorvr with the arguments under a watchdog (a run that outlives it
// ends with status 124); standard error is folded into the output.
CommandRun qorvrWatched(const std::string& args, const std::string& directory = "") {
  qor::test::RunOptions options;
  options.directory = directory;
  options.watchdogSeconds = 20;
  return qor::test::runQorvr(args, options);
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

std::string repeated(const std::string& piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) {
    out += piece;
  }
  return out;
}

// The hostile files, made once in a directory of their own.
class HostileFiles : public qor::test::RowFolder {
 public:
  static const HostileFiles& get() {
    static const HostileFiles files;
    return files;
  }

 private:
  HostileFiles() : RowFolder("qorvr-hostile") {
    ::mkfifo(path("fifo.efi").c_str(), 0600);
    write("deep-header.toml", "[" + repeated("a.", 100000) + "a]\n");
    write("deep-arrays.toml", "x = " + repeated("[", 100000) + repeated("]", 100000) + "\n");
    write("deep-inline-tables.toml", "x = " + repeated("{a=", 100000) + "1" + repeated("}", 100000) + "\n");
    // 100 MB of array would be read up to the size limit only; 16 MiB and
    // a little more of one is refused before parsing, the long array of a
    // small file by the element limit.
    write("long-array.toml", "[setup]\nProcPwrPerf_bytes = [" + repeated("0,", 200000) + "0]\n");
    write("huge-key.toml", "[platform]\n" + repeated("k", 1 << 20) + " = 1\n");
    write("control-key.toml", "[platform]\n\"a\\nb\\u001b[2J\" = 1\n");
    write("wrapping-window.toml", "[chipset]\nwindow_base = 0xFF10E000\n");
    write("same-uart-twice.toml", "[uart.0x3F8]\nlcr = 3\n[uart.0x3f8]\nlcr = 3\n");
    write("same-cmos-byte-twice.toml", "[cmos]\n0x7D = 0x80\n125 = 0\n");
    write("unknown-target.toml", "[[faults.status]]\ntarget = \"BootServices.Frob\"\n");
    write("misplaced-guid.toml",
          "[[faults.status]]\ntarget = \"CpuInfo.GetCpuSummary\"\nguid = \"gCpuInfoProtocolGuid\"\n");
    write("error-as-setup-success.toml", "[faults]\nsetup_success_status = \"EFI_DEVICE_ERROR\"\n");
    write("invalid-utf8.toml", "[setup]\nProcPwrPerf = \"Max\xC3\x28\"\n");
    // Both images hang on a stuck line-status register within a short budget.
    write("stuck-uart.toml", "[uart.0x3F8]\nstuck_lsr = true\n[machine]\nbudget_ms = 2\n");
    write("accented-profile.toml", "[setup]\nProcPwrPerf = \"Max\\u00e9\"\n");
    write("name-\xFF\x1B.toml", "[platform]\nid = 0x0B00\n");
    {
      // Larger than the limit; sparse, so it costs no disk.
      std::ofstream big(path("seventeen-mib.toml"), std::ios::binary);
      big << "# a comment\n";
    }
    fs::resize_file(path("seventeen-mib.toml"), std::uintmax_t{17} << 20);
    fs::copy_file(QOR_DEFAULT_EFI_IMAGE, path("UPPER.EFI"));
  }
};

struct HostileRow {
  const char* name;
  std::string args;     // {dir} stands for the hostile files' directory, {image} for the image
  int status;
  std::string message;  // in the one line
};

void PrintTo(const HostileRow& row, std::ostream* os) { *os << row.name; }

std::string expand(std::string text, const std::string& image) {
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{dir}", HostileFiles::get().root().string()},
                                   std::pair<std::string, std::string>{"{image}", image}}) {
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

void expectOneLine(const CommandRun& run, const HostileRow& row) {
  EXPECT_EQ(run.status, row.status) << run.out.substr(0, 2000);
  EXPECT_NE(run.out.find(row.message), std::string::npos) << run.out.substr(0, 2000);
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out.substr(0, 2000);
  EXPECT_LT(run.out.size(), 600u) << run.out.substr(0, 600);
  EXPECT_EQ(run.out.find('\x1B'), std::string::npos) << "a raw escape reached the terminal";
  EXPECT_EQ(run.out.find("Entry status"), std::string::npos) << "nothing booted";
}

// Rows where a scenario file or the command is refused before any boot; run
// with each image.
class QorvrHostileScenarioTest : public ::testing::TestWithParam<std::tuple<std::string, HostileRow>> {};

TEST_P(QorvrHostileScenarioTest, RefusedInOneLine) {
  const auto& [image, row] = GetParam();
  expectOneLine(qorvrWatched(expand(row.args, image)), row);
}

const HostileRow kScenarioRows[] = {
    {"EmptyPath", "boot '' --image {image}", 2, "qorvr: the scenario path is empty"},
    {"DevZero", "boot /dev/zero --image {image}", 2, "/dev/zero: cannot read the scenario file: it is a character device"},
    {"Fifo", "boot {dir}/fifo --image {image}", 2, "fifo: cannot read the scenario file: it is a FIFO"},
    {"Directory", "boot {dir}/a-directory --image {image}", 2, "a-directory: cannot read the scenario file: it is a directory"},
    {"ProcSelfMem", "boot /proc/self/mem --image {image}", 2, "/proc/self/mem: cannot read the scenario file"},
    {"LargerThanTheLimit", "boot {dir}/seventeen-mib.toml --image {image}", 2,
     "seventeen-mib.toml: the scenario file is larger than 16 MiB"},
    {"DeepTableHeader", "boot {dir}/deep-header.toml --image {image}", 2,
     "deep-header.toml:1:65: nested more than 32 levels deep"},
    {"DeepArrays", "boot {dir}/deep-arrays.toml --image {image}", 2, "deep-arrays.toml:1:37: nested more than 32 levels"},
    {"DeepInlineTables", "boot {dir}/deep-inline-tables.toml --image {image}", 2,
     "deep-inline-tables.toml:1:101: nested more than 32 levels"},
    {"LongArray", "boot {dir}/long-array.toml --image {image}", 2,
     "long-array.toml:2:21: an array of more than 65535 elements"},
    {"HugeKey", "boot {dir}/huge-key.toml --image {image}", 2, "huge-key.toml:2:1: unknown key 'platform.kkkk"},
    {"ControlCharactersInKey", "boot {dir}/control-key.toml --image {image}", 2,
     "control-key.toml:2:1: unknown key 'platform.a\\x0Ab\\x1B[2J'"},
    {"WrappingWindow", "boot {dir}/wrapping-window.toml --image {image}", 2,
     "wrapping-window.toml:2:15: 'chipset.window_base' 0xff10e000: the window registers W+0xef2770 wrap past 4 GiB"},
    {"SameUartTwice", "boot {dir}/same-uart-twice.toml --image {image}", 2,
     "same-uart-twice.toml:3:7: 'uart.0x3f8' names the UART at 0x3F8 again"},
    {"SameCmosByteTwice", "boot {dir}/same-cmos-byte-twice.toml --image {image}", 2,
     "same-cmos-byte-twice.toml:3:1: 'cmos.125' names CMOS byte 0x7d again"},
    {"UnknownFaultTarget", "boot {dir}/unknown-target.toml --image {image}", 2,
     "unknown-target.toml:2:10: 'faults.status[0].target': unknown target 'BootServices.Frob'"},
    {"MisplacedGuid", "boot {dir}/misplaced-guid.toml --image {image}", 2,
     "misplaced-guid.toml:3:8: 'faults.status[0].guid' applies only to the target 'BootServices.LocateProtocol'"},
    {"ErrorAsSetupSuccess", "boot {dir}/error-as-setup-success.toml --image {image}", 2,
     "error-as-setup-success.toml:2:24: 'faults.setup_success_status' must be a success or warning status"},
    {"InvalidUtf8", "boot {dir}/invalid-utf8.toml --image {image}", 2, "invalid-utf8.toml:2:"},
    {"UnknownSubcommand", "frob", 2, "qorvr: unknown subcommand 'frob'"},
    {"UnknownSubcommandEscaped", "\"$(printf 'fr\\033ob')\"", 2, "qorvr: unknown subcommand 'fr\\x1Bob'"},
    {"CompareWithImage", "boot --compare --image {image}", 2, "--compare boots the built host and efi images; it takes no --image"},
    {"CompareWithTrace", "boot --compare --trace", 2, "--compare reports the differences of the two traces; it takes no --trace"},
    {"CompareWithTimeline", "boot --compare --timeline {dir}/timeline.json", 2,
     "--compare boots two images; it takes no --timeline"},
    {"TableBadPlatform", "table 0x10000 --image {image}", 2, "'0x10000' is not a platform identifier"},
};

INSTANTIATE_TEST_SUITE_P(Rows, QorvrHostileScenarioTest,
                         ::testing::Combine(::testing::Values("host", "efi"), ::testing::ValuesIn(kScenarioRows)),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + std::get<1>(info.param).name;
                         });

// Image paths: refused in one line, whatever kind of file they name.
class QorvrHostileImageTest : public ::testing::TestWithParam<HostileRow> {};

TEST_P(QorvrHostileImageTest, RefusedInOneLine) { expectOneLine(qorvrWatched(expand(GetParam().args, "")), GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Rows, QorvrHostileImageTest,
    ::testing::Values(
        HostileRow{"Directory", "boot --image {dir}/a-directory", 2, "a-directory: cannot read the image: it is a directory"},
        HostileRow{"Fifo", "boot --image {dir}/fifo", 2, "fifo: cannot read the image: it is a FIFO"},
        HostileRow{"EfiFifo", "boot --image {dir}/fifo.efi", 2, "fifo.efi: cannot read the image: it is a FIFO"},
        // A name without a slash is a file of the working directory, never a
        // library the dynamic loader would find on its search path.
        HostileRow{"LibraryName", "boot --image libm.so.6", 2, "libm.so.6: cannot read the image: No such file or directory"},
        HostileRow{"EmptyImage", "boot --image ''", 2, "the image path is empty"},
        HostileRow{"TableOnADirectory", "table 0x0A21 --image {dir}/a-directory", 2, "cannot read the image: it is a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// Accepted inputs that used to go wrong.
TEST(QorvrHostileInputTest, RelativeImageNameIsAFileOfTheWorkingDirectory) {
  const fs::path host = QOR_DEFAULT_HOST_IMAGE;
  const CommandRun run = qorvrWatched("boot --json --image " + host.filename().string(), host.parent_path().string());
  ASSERT_EQ(run.status, 0) << run.out.substr(0, 2000);
  const auto j = nlohmann::json::parse(run.out);
  EXPECT_EQ(j["image"]["kind"], "host");
  EXPECT_EQ(j["setting"], "0xFAF9");
}

TEST(QorvrHostileInputTest, UpperCaseEfiNameBootsAsPe) {
  const CommandRun run = qorvrWatched("boot --json --image " + HostileFiles::get().path("UPPER.EFI"));
  ASSERT_EQ(run.status, 0) << run.out.substr(0, 2000);
  const auto j = nlohmann::json::parse(run.out);
  EXPECT_EQ(j["image"]["kind"], "efi");
  EXPECT_EQ(j["setting"], "0xFAF9");
}

class QorvrHostileBootTest : public ::testing::TestWithParam<std::string> {};

// A scenario path that is not UTF-8 (and holds ESC) still gives a JSON
// document: the bytes are escaped.
TEST_P(QorvrHostileBootTest, PathThatIsNotUtf8InJson) {
  const CommandRun run = qorvrWatched("boot --json --image " + GetParam() + " " + quoted(HostileFiles::get().path("name-\xFF\x1B.toml")));
  ASSERT_EQ(run.status, 0) << run.out.substr(0, 2000);
  const auto j = nlohmann::json::parse(run.out);
  EXPECT_NE(j["scenario"].get<std::string>().find("name-\\xFF\x1B.toml"), std::string::npos) << j["scenario"];
  EXPECT_EQ(j["setting"], "0x00F9") << "platform 0x0B00 of the scenario is in no group";
}

// "Max\u00e9" reaches the setup store as four UTF-16 units: 8 bytes, not the
// 10 of each UTF-8 byte widened.
TEST_P(QorvrHostileBootTest, AccentedProfileIsUtf16) {
  const CommandRun run = qorvrWatched("boot --json --image " + GetParam() + " " + HostileFiles::get().path("accented-profile.toml"));
  ASSERT_EQ(run.status, 0) << run.out.substr(0, 2000);
  EXPECT_NE(run.out.find("SetupString.GetString(ProcPwrPerf, size 32) -> EFI_SUCCESS (8 bytes)"), std::string::npos)
      << run.out.substr(0, 4000);
  const auto j = nlohmann::json::parse(run.out);
  EXPECT_EQ(j["setting"], "0x00F9");
}

INSTANTIATE_TEST_SUITE_P(Images, QorvrHostileBootTest, ::testing::Values("host", "efi"),
                         [](const auto& info) { return info.param; });

// Two boots that hung alike are no parity.
TEST(QorvrHostileInputTest, CompareOfTwoHungBootsIsNotIdentical) {
  const CommandRun text = qorvrWatched("boot --compare " + HostileFiles::get().path("stuck-uart.toml"));
  EXPECT_EQ(text.status, 1) << text.out;
  EXPECT_NE(text.out.find("not a parity: the host image's boot hung, the efi image's boot hung"), std::string::npos)
      << text.out;
  const CommandRun json = qorvrWatched("boot --compare --json " + HostileFiles::get().path("stuck-uart.toml"));
  ASSERT_EQ(json.status, 1) << json.out;
  const auto j = nlohmann::json::parse(json.out);
  EXPECT_EQ(j["first"]["outcome"], "hung");
  EXPECT_EQ(j["second"]["outcome"], "hung");
  EXPECT_EQ(j["parity"], false);
  // One verdict: a comparison of two hung boots never also says identical.
  EXPECT_EQ(text.out.find("identical"), std::string::npos) << text.out;
}

}  // namespace
