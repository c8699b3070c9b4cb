// The qorvr command as a user meets it, one row per case: the command line,
// the exit status, the first line it prints (standard error folded in) and
// what it writes or must not write. Every run is bounded by a watchdog, so
// a command that blocks (on a FIFO, say) fails its row instead of holding
// the suite. The files a row names live in one folder made once: records
// written by real boots and copies of them with one key spoiled.
#include "QorvrRun.h"
#include "RowFolder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

// A namespace of its own: the suite is built in batches of sources.
namespace qor::test::command_table {
namespace {

namespace fs = std::filesystem;

using qor::test::CommandRun;
using nlohmann::json;

std::string fixture(const std::string& name) { return std::string(QOR_FIXTURE_DIR) + "/" + name; }

CommandRun qorvrWatched(const std::string& args, const std::string& shellPrefix = {}) {
  qor::test::RunOptions options;
  options.watchdogSeconds = 60;
  options.shellPrefix = shellPrefix;
  return qor::test::runQorvr(args, options);
}

// The folder of the rows' files.
class TableFiles : public RowFolder {
 public:
  static const TableFiles& get() {
    static const TableFiles files;
    return files;
  }

 private:
  TableFiles() : RowFolder("qorvr-table") {
    fs::create_directories(root() / "sweep");
    write("stuck-uart.toml", "[uart.0x3F8]\nstuck_lsr = true\n[machine]\nbudget_ms = 2\n");
    write("name-\x1B[2J.toml", "[platform]\nid = 0x0A21\n");
    write("pair.host.json", "[platform]\nid = 0x0A21\n");
    write("name-\xFF.toml", "[platform]\nid = 0x0A21\n");
    write("text-not-utf8.toml", "\xFF\xFE = 1\n");
    write("mask-wide.toml", "[consumer]\nset_debug_mask = 0x100000000\n");
    for (int i = 0; i < 24; ++i) {
      fs::copy_file(fixture("ladder-b-two-sockets.toml"), root() / "sweep" / fmt::format("s{:02}.toml", i));
    }
    // Records of real boots, and copies with one key spoiled.
    const CommandRun efi = qorvrWatched("boot --record " + path("efi.json"));
    const CommandRun host = qorvrWatched("boot --image host --record " + path("host.json"));
    if (efi.status != 0 || host.status != 0) {
      ADD_FAILURE() << "the records could not be made: " << efi.out << host.out;
      return;
    }
    const json record = json::parse(std::ifstream(path("efi.json")));
    spoil("no-outcome.json", record, [](json& r) { r.erase("outcome"); });
    // A boot in real firmware whose folder and banner hold escapes.
    spoil("qemu-escapes.json", record, [](json& r) {
      r["platform"] = "qemu";
      r["machine"]["breakpoints"] = 1;
      r["qemu"] = {{"machine", "q35 with OVMF"}, {"accel", "tcg"}, {"hostSeconds", 1.5}, {"firmwareConsole", ""},
                   {"exceptionBanner", "!!!! X64 Exception \x1B[2J !!!!\n"}, {"workDirectory", "/tmp/kept-\x1B[2J"},
                   {"answerRecords", 0}};
    });
    spoil("no-image-kind.json", record, [](json& r) { r["image"].erase("kind"); });
    spoil("unknown-key.json", record, [](json& r) { r["image"]["surprise"] = 1; });
    spoil("hung-without-reason.json", record, [](json& r) { r["outcome"] = {{"kind", "hung"}}; });
    spoil("unknown-platform.json", record, [](json& r) { r["platform"] = "mars"; });
    spoil("uart-twice.json", record, [](json& r) { r["machine"]["uarts"].push_back(r["machine"]["uarts"][0]); });
    write("key-twice.json", "{\"format\": 1, " + record.dump().substr(1));
    fs::copy_file(record["image"]["path"].get<std::string>(), path("copy.efi"));
    spoil("status-fraction.json", record, [](json& r) { r["entryStatus"] = 1.5; });
    spoil("status-huge.json", record, [](json& r) { r["entryStatus"] = 1e300; });
    spoil("lcr-too-large.json", record, [](json& r) { r["machine"]["uarts"][0]["lcr"] = 256; });
    spoil("event-status-negative.json", record, [](json& r) {
      for (auto& e : r["events"]) {
        if (e.contains("status")) {
          e["status"] = -1;
          break;
        }
      }
    });
  }

  void spoil(const std::string& name, json record, const std::function<void(json&)>& change) const {
    change(record);
    write(name, record.dump());
  }
};

// A file a row expects written (a boot record of an image kind) or absent.
struct Written {
  std::string file;       // in the rows' folder
  std::string imageKind;  // the record's image.kind; empty: the file must not exist
};

struct CommandRow {
  const char* name;
  std::string args;         // {dir}: the rows' folder, {fixtures}: Tests/Fixtures
  int status;
  std::string firstLine;    // the first line starts with this
  bool oneLine = false;     // a refusal: the whole output is that one line
  std::vector<std::string> contains = {};  // further text the output holds
  std::vector<Written> written = {};
  std::string shellPrefix = {};            // shell commands before qorvr ("ulimit -n 40; ")
};

void PrintTo(const CommandRow& row, std::ostream* os) { *os << row.name; }

std::string expand(std::string text) {
  const std::pair<std::string, std::string> keys[] = {{"{dir}", TableFiles::get().root().string()},
                                                      {"{fixtures}", QOR_FIXTURE_DIR},
                                                      {"{exit-image}", QOR_EXIT_HOST_IMAGE},
                                                      {"{efi-image}", QOR_DEFAULT_EFI_IMAGE}};
  for (const auto& [key, value] : keys) {
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

std::string systemError(int error) { return std::strerror(error); }

class QorvrCommandTable : public ::testing::TestWithParam<CommandRow> {};

TEST_P(QorvrCommandTable, StatusFirstLineAndFiles) {
  const CommandRow& row = GetParam();
  for (const auto& w : row.written) {
    fs::remove(TableFiles::get().path(w.file));
  }
  const CommandRun run = qorvrWatched(expand(row.args), row.shellPrefix);
  const std::string shown = run.out.substr(0, 3000);
  EXPECT_EQ(run.status, row.status) << shown;
  const std::string first = run.out.substr(0, run.out.find('\n'));
  EXPECT_EQ(first.substr(0, expand(row.firstLine).size()), expand(row.firstLine)) << shown;
  if (row.oneLine) {
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << shown;
    EXPECT_EQ(run.out.find("Entry status"), std::string::npos) << "nothing booted: " << shown;
  }
  EXPECT_EQ(run.out.find('\x1B'), std::string::npos) << "a raw escape reached the terminal";
  for (const auto& text : row.contains) {
    EXPECT_NE(run.out.find(expand(text)), std::string::npos) << text << "\n" << shown;
  }
  for (const auto& w : row.written) {
    const std::string file = TableFiles::get().path(w.file);
    if (w.imageKind.empty()) {
      EXPECT_FALSE(fs::exists(file)) << file;
      continue;
    }
    // Written, and a record qorvr reads back as the boot of that image.
    const CommandRun report = qorvrWatched("report --json " + file);
    ASSERT_EQ(report.status, 0) << file << ": " << report.out.substr(0, 2000);
    EXPECT_EQ(json::parse(report.out)["image"]["kind"], w.imageKind) << file;
  }
}

const std::string kEnoent = systemError(ENOENT);

const CommandRow kRows[] = {
    // An option in place of the subcommand is named.
    {"OptionBeforeTheSubcommand", "--version", 2, "qorvr: unknown option '--version' before the subcommand", true},
    // Host-time limits: a count of milliseconds, never wrapped.
    {"WatchdogNegative", "boot --watchdog-ms -5", 2,
     "qorvr: --watchdog-ms '-5': not a number of milliseconds from 0 (none) to 4294967295", true},
    {"WatchdogWrapsTimesFour", "boot --watchdog-ms 18446744073709551", 2,
     "qorvr: --watchdog-ms '18446744073709551': not a number of milliseconds", true},
    {"WatchdogPastTheLimit", "boot --watchdog-ms 4294967296", 2, "qorvr: --watchdog-ms '4294967296'", true},
    {"WatchdogOfASweep", "sweep {fixtures}/ladder-b-two-sockets.toml --watchdog-ms 1e3", 2,
     "qorvr: --watchdog-ms '1e3': not a number of milliseconds", true},
    // Worker counts: at least one, digits only, in the tool's words.
    {"JobsZero", "sweep {fixtures}/ladder-b-two-sockets.toml --jobs 0", 2,
     "qorvr: --jobs '0': not a number of worker processes from 1 to 4294967295", true},
    {"JobsEmpty", "sweep {fixtures}/ladder-b-two-sockets.toml --jobs ''", 2, "qorvr: --jobs '': not a number", true},
    {"JobsNegativeForCoverage", "coverage {fixtures}/ladder-b-two-sockets.toml --lcov {dir}/j.info -j -1", 2,
     "qorvr: --jobs '-1': not a number of worker processes", true, {}, {{"j.info", ""}}},
    // A decision table is one image's, each platform in it once.
    {"TableOfBothImages", "table 0x0A21 --image both", 2,
     "qorvr: --image both: a decision table is the decision of one image (host, efi or the path of a file)", true},
    {"TablePlatformNamedTwice", "table 0x0A21 0xa21", 0, "Decision table of ", false,
     {"read from 106 boots", "group 1: platform 0x0A21\n"}},
    // A sweep's workers: a process for each boot, or one after another.
    {"ImageByPathBootsInAProcessEach", "sweep {fixtures}/ladder-b-two-sockets.toml --jobs 1 --image {efi-image}", 0,
     "Sweep         1 scenario(s), image {efi-image}, 1 job(s), a process for each boot, "},
    {"FreshAndTrustedImage", "sweep {fixtures}/ladder-b-two-sockets.toml --fresh --trust-image", 2,
     "qorvr: --fresh boots each scenario in a process of its own; it takes no --trust-image", true},
    {"SweepWithMoreJobsThanBoots", "sweep {fixtures}/ladder-b-two-sockets.toml --jobs 3", 0,
     "Sweep         1 scenario(s), image efi, 1 job(s) (of 3 asked: 1 boot(s) to run), "},
    {"WatchdogLargestTaken", "boot --watchdog-ms 4294967295", 0, "Scenario      <default>"},
    // Record files read: the tool's own words and the system's reason.
    {"ReportOfAScenarioFile", "report {fixtures}/ladder-b-two-sockets.toml", 2,
     "qorvr: {fixtures}/ladder-b-two-sockets.toml: not a boot record: not JSON (it cannot be read from line 1, "
     "column 1)",
     true},
    {"ReportOfADirectory", "report {dir}/a-directory", 2,
     "qorvr: {dir}/a-directory: cannot read the boot record: it is a directory", true},
    {"ReportOfAMissingRecord", "report {dir}/missing.json", 2,
     "qorvr: {dir}/missing.json: cannot read the boot record: " + kEnoent, true},
    {"ReportOfAFifo", "report {dir}/fifo", 2, "qorvr: {dir}/fifo: cannot read the boot record: it is a FIFO", true},
    {"CompareOfAFifo", "compare {dir}/fifo {dir}/efi.json", 2,
     "qorvr: {dir}/fifo: cannot read the boot record: it is a FIFO", true},
    {"CompareOfADevice", "compare {dir}/efi.json /dev/zero", 2,
     "qorvr: /dev/zero: cannot read the boot record: it is a character device", true},
    {"ReportOfAnEmptyPath", "report ''", 2, "qorvr: the boot record path is empty", true},
    // Files gdb or the symbol reader would open: refused, never waited on.
    {"SymbolsFromAFifo", "boot --symbols {dir}/fifo", 2, "qorvr: {dir}/fifo: cannot be read: it is a FIFO", true},
    {"SymbolsFromADirectory", "boot --image host --symbols {dir}/a-directory", 2,
     "qorvr: {dir}/a-directory: cannot be read: it is a directory", true},
    {"SymbolsFromAMissingFile", "boot --symbols {dir}/missing.debug", 2,
     "qorvr: {dir}/missing.debug: cannot be read: " + kEnoent, true},
    {"SymbolsPathEmpty", "boot --symbols ''", 2, "qorvr: the symbols path is empty", true},
    {"GdbCommandsFromAFifo", "boot --gdb-batch {dir}/fifo", 2,
     "qorvr: --gdb-batch: {dir}/fifo cannot be read: it is a FIFO", true},
    {"GdbCommandsFromADirectory", "boot --gdb-batch {dir}/a-directory", 2,
     "qorvr: --gdb-batch: {dir}/a-directory cannot be read: it is a directory", true},
    // What every boot has, and every value of its field's type.
    {"RecordWithoutOutcome", "report {dir}/no-outcome.json", 2,
     "qorvr: {dir}/no-outcome.json: not a boot record: 'outcome' is missing", true},
    {"RecordWithoutImageKind", "compare {dir}/efi.json {dir}/no-image-kind.json", 2,
     "qorvr: {dir}/no-image-kind.json: not a boot record: 'image.kind' is missing", true},
    {"IntegerHoldsAFraction", "report {dir}/status-fraction.json", 2,
     "qorvr: {dir}/status-fraction.json: not a boot record: 'entryStatus' must be an integer from 0 to "
     "18446744073709551615, not the number 1.5",
     true},
    {"IntegerHoldsAHugeNumber", "report {dir}/status-huge.json", 2,
     "qorvr: {dir}/status-huge.json: not a boot record: 'entryStatus' must be an integer", true},
    {"IntegerPastItsField", "report {dir}/lcr-too-large.json", 2,
     "qorvr: {dir}/lcr-too-large.json: not a boot record: 'machine.uarts[0].lcr' must be an integer from 0 to 255, "
     "not the integer 256",
     true},
    {"IntegerBelowZero", "report {dir}/event-status-negative.json", 2,
     "qorvr: {dir}/event-status-negative.json: not a boot record: 'events[", true,
     {"].status' must be an integer from 0 to 18446744073709551615, not the integer -1"}},
    {"RecordWithAnUnknownKey", "report {dir}/unknown-key.json", 2,
     "qorvr: {dir}/unknown-key.json: not a boot record: 'image.surprise' is not a key of a boot record", true},
    {"RecordOfAnUnknownPlatform", "report {dir}/unknown-platform.json", 2,
     "qorvr: {dir}/unknown-platform.json: not a boot record: 'platform' \"mars\" is not known (emulator or qemu)",
     true},
    {"RecordWithAKeyTwice", "compare {dir}/efi.json {dir}/key-twice.json", 2,
     "qorvr: {dir}/key-twice.json: not a boot record: the key 'format' is written twice in one object", true},
    {"RecordNamingAUartTwice", "report {dir}/uart-twice.json", 2,
     "qorvr: {dir}/uart-twice.json: not a boot record: 'machine.uarts[2].base' names UART 0x3F8 a second time",
     true},
    {"RecordOfAHangWithoutAReason", "report {dir}/hung-without-reason.json", 1, "Scenario      <default>", false,
     {"\nBoot          hung: (the record holds no reason)\n"}},
    {"ReportOfARecord", "report {dir}/efi.json", 0, "Scenario      <default>"},
    // An output never lands on another output or on a file the command
    // reads.
    {"TimelineOverTheRecordRead", "report {dir}/efi.json --timeline {dir}/./efi.json", 2,
     "qorvr: {dir}/./efi.json: cannot write the timeline: it is the boot record read", true},
    {"TimelineOverTheRecordWritten", "boot --record {dir}/both.json --timeline {dir}/both.json", 2,
     "qorvr: {dir}/both.json: cannot write the timeline: it is the file the boot record goes to", true, {},
     {{"both.json", ""}}},
    {"RecordOverTheScenario", "boot {dir}/stuck-uart.toml --record {dir}/stuck-uart.toml", 2,
     "qorvr: {dir}/stuck-uart.toml: cannot write the boot record: it is the scenario file read", true},
    {"RecordOverTheImage", "boot --image {dir}/copy.efi --record {dir}/copy.efi", 2,
     "qorvr: {dir}/copy.efi: cannot write the boot record: it is the image read", true},
    {"HostRecordOverTheScenario", "boot {dir}/pair.host.json --compare --record {dir}/pair.json", 2,
     "qorvr: {dir}/pair.host.json: cannot write the host image's record: it is the scenario file read", true},
    {"PagesIntoAFile", "coverage {fixtures}/ladder-b-two-sockets.toml --lcov {dir}/p.info --html {dir}/copy.efi", 2,
     "qorvr: {dir}/copy.efi: cannot write the pages: it is a regular file", true, {}, {{"p.info", ""}}},
    {"PagesIntoAMissingFolder",
     "coverage {fixtures}/ladder-b-two-sockets.toml --lcov {dir}/p.info --html {dir}/no-such-folder/pages", 2,
     "qorvr: {dir}/no-such-folder/pages: cannot write the pages: " + kEnoent, true, {}, {{"p.info", ""}}},
    // A folder the system will not make, whoever runs the test (as root,
    // /proc takes the access check and refuses the folder).
    {"PagesInProc", "coverage {fixtures}/ladder-b-two-sockets.toml --lcov {dir}/p.info --html /proc/qorvr-pages", 2,
     "qorvr: /proc/qorvr-pages: cannot write the pages: ", true, {}, {{"p.info", ""}}},
    {"TracefileOverTheScenario", "coverage {dir}/sweep/s00.toml --lcov {dir}/sweep/s00.toml", 2,
     "qorvr: {dir}/sweep/s00.toml: cannot write the tracefile: it is the scenario file read", true},
    // Outputs: refused before anything boots, nothing left behind.
    {"RecordPathEmpty", "boot --record ''", 2, "qorvr: the boot record path is empty", true},
    {"TimelineOfARealFirmwareRecord", "report {dir}/qemu-escapes.json --timeline {dir}/qemu-timeline.json", 2,
     "qorvr: --timeline: {dir}/qemu-escapes.json: a boot in real firmware has no virtual clock to lay the boot on",
     true, {}, {{"qemu-timeline.json", ""}}},
    // A file the system will not make: as root /proc takes the access
    // check and the write fails after the boot; either way the system's
    // reason, in the tool's words.
    {"TimelineInProc", "boot --timeline /proc/qorvr-timeline.json", 2, "", false,
     {"qorvr: /proc/qorvr-timeline.json: cannot write the timeline: "}},
    {"TimelinePathEmpty", "boot --timeline ''", 2, "qorvr: the timeline path is empty", true},
    {"RecordIntoAMissingFolder", "boot --record {dir}/no-such-folder/r.json", 2,
     "qorvr: {dir}/no-such-folder/r.json: cannot write the boot record: " + kEnoent, true},
    {"RecordIntoAFifo", "boot --record {dir}/fifo", 2, "qorvr: {dir}/fifo: cannot write the boot record: it is a FIFO",
     true},
    {"RecordIntoADirectory", "boot --record {dir}/a-directory", 2,
     "qorvr: {dir}/a-directory: cannot write the boot record: it is a directory", true},
    {"RecordIntoADevice", "boot --record /dev/null", 2,
     "qorvr: /dev/null: cannot write the boot record: it is a character device", true},
    {"TimelineIntoAFifo", "boot --timeline {dir}/fifo", 2, "qorvr: {dir}/fifo: cannot write the timeline: it is a FIFO",
     true},
    {"CompareRecordRefusedBeforeBooting", "boot --compare --record {dir}/no-such-folder/c.json", 2,
     "qorvr: {dir}/no-such-folder/c.json: cannot write the boot record: " + kEnoent, true},
    // Both records of a comparison: the efi image's in the file named, the
    // host image's beside it.
    {"CompareWritesBothRecords", "boot --compare --record {dir}/compared.json", 0, "", false, {}, {
         {"compared.json", "efi"}, {"compared.host.json", "host"}}},
    {"BootWritesItsRecord", "boot --image host --record {dir}/booted.json", 0, "Scenario      <default>", false, {},
     {{"booted.json", "host"}, {"booted.host.json", ""}}},
    // A refused scenario is no parity of the images.
    {"SweepOfBothImagesWithARefusedScenario", "sweep --image both --json {fixtures}/bad-syntax.toml", 2,
     "{\"error\":", false,
     {R"({"compare":{"differences":[],"identical":false,"not_a_parity":"the scenario was refused: )"}},
    {"SweepOfBothImagesThatHungAlike", "sweep --image both --json {dir}/stuck-uart.toml", 1, "{", false,
     {R"("identical":false,"not_a_parity":"the host image's boot hung, the efi image's boot hung")"}},
    // The summary claims agreement only of pairs that both ran.
    {"SweepOfBothImagesCountsNoParity",
     "sweep --image both {dir}/stuck-uart.toml {fixtures}/bad-syntax.toml {fixtures}/ladder-b-two-sockets.toml", 1,
     "Sweep         3 scenario(s), image both, ", false,
     {"Boots         6: 2 ran, 2 hung, 0 crashed, 0 exited, 2 refused\n",
      "Images        0 scenario(s) differ between host and efi; 2 scenario(s) no parity (refused, or a boot that did "
      "not run to its end)\n"}},
    // A sweep's workers are sent names and text that are not UTF-8 whole.
    {"SweepOfANameThatIsNotUtf8", "sweep '{dir}/name-\xFF.toml'", 0, "Sweep         1 scenario(s), image efi, ", false,
     {"Boots         1: 1 ran, 0 hung, 0 crashed, 0 exited, 0 refused\n"}},
    {"SweepOfTextThatIsNotUtf8", "sweep {dir}/text-not-utf8.toml", 2, "Sweep         1 scenario(s), image efi, ", false,
     {"  {dir}/text-not-utf8.toml  efi  refused: {dir}/text-not-utf8.toml:1:1: Encountered invalid utf-8 sequence\n"}},
    // One verdict in JSON too: two boots that hung alike are not identical.
    {"CompareOfTwoHungBootsInJson", "boot --compare --json {dir}/stuck-uart.toml", 1, "{", false,
     {R"("identical": false,)", R"("not_a_parity": "the host image's boot hung, the efi image's boot hung")"}},
    // More workers than the limits carry: capped, and the sweep runs. 16 open
    // files leave room for one worker, fewer than any machine has processors.
    {"SweepWithMoreJobsThanOpenFiles", "sweep {dir}/sweep --jobs 100000", 0,
     "Sweep         24 scenario(s), image efi, ", false,
     {"open files allowed), ", "Boots         24: 24 ran, 0 hung, 0 crashed, 0 exited, 0 refused"}, {},
     "ulimit -n 16; "},
    {"SweepWithMoreJobsThanProcessors", "sweep {dir}/sweep --jobs 100000", 0,
     "Sweep         24 scenario(s), image efi, ", false, {"(of 100000 asked: ", "Boots         24: 24 ran"}},
    // A hung boot: the mask it never let a consumer read is not observable.
    {"HungBootMaskNotObservable", "boot {dir}/stuck-uart.toml", 1, "Scenario      {dir}/stuck-uart.toml", false,
     {"Debug mask    not observable: the boot hung before the entry returned, so no consumer read it (the image had "
      "installed the debug mask protocol)"}},
    {"HungBootConsumerDidNotRun", "boot {dir}/stuck-uart.toml", 1, "Scenario      {dir}/stuck-uart.toml", false,
     {"Consumer      did not run: the boot hung before the entry returned"}},
    {"HungBootConsumerFoundNothingInJson", "boot --json {dir}/stuck-uart.toml", 1, "{", false,
     {R"("protocol_installed": null)", R"("debug_mask_protocol": null)"}},
    {"HungBootMaskNotObservableInJson", "boot --json {dir}/stuck-uart.toml", 1, "{", false,
     {R"("debug_mask_source": "not observable")",
      R"("debug_mask_not_observable": "the boot hung before the entry returned)"}},
    // A mask read back unlike the one set came from nowhere the record can tell.
    {"MaskReadBackUnlikeTheSet", "boot {dir}/mask-wide.toml", 0, "Scenario      {dir}/mask-wide.toml", false,
     {"Debug mask    0x00000000, source not observable: SetDebugMask(0x100000000) answered EFI_SUCCESS, then "
      "GetDebugMask read 0x00000000 back (debug mask protocol on the image handle)"}},
    // An image that ends its boot process through the C library's exit.
    {"HostImageCallingExit", "boot --json --image {exit-image}", 1, "{", false,
     {R"("exit_code": 7,)", R"("kind": "exited")"}},
    {"HostImageCallingExitText", "boot --image {exit-image}", 1, "Scenario      <default>", false,
     {"Boot          exited: refused system call exit_group (231) at 0x"}},
    // Text of unknown origin is escaped in the text report too.
    {"FileNameHoldingEscape", "boot '{dir}/name-\x1B[2J.toml'", 0, "Scenario      {dir}/name-\\x1B[2J.toml"},
    {"QemuRecordEscaped", "report {dir}/qemu-escapes.json", 0, "Scenario      <default>", false,
     {"; captures in /tmp/kept-\\x1B[2J", "!!!! X64 Exception \\x1B[2J !!!!"}},
    // The image's two sizes, each named.
    {"ImageSizesNamed", "boot", 0, "Scenario      <default>", false, {" bytes in memory, 4 relocations)", "(file "}},
};

INSTANTIATE_TEST_SUITE_P(Rows, QorvrCommandTable, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The file size the text report names is the file's.
TEST(QorvrCommandImageSize, FileSizeIsTheFilesAndMemorySizeIsTheImages) {
  const CommandRun run = qorvrWatched("boot --json");
  ASSERT_EQ(run.status, 0) << run.out.substr(0, 2000);
  const auto j = json::parse(run.out);
  EXPECT_EQ(j["image"]["file_size"], fs::file_size(j["image"]["path"].get<std::string>()));
  EXPECT_NE(j["image"]["memory_size"], j["image"]["file_size"]) << "the efi image is larger in memory than on file";
  const CommandRun text = qorvrWatched("boot");
  EXPECT_NE(text.out.find(fmt::format("(file {} bytes, {} bytes in memory, ", j["image"]["file_size"].get<std::uint64_t>(),
                                      j["image"]["memory_size"].get<std::uint64_t>())),
            std::string::npos)
      << text.out.substr(0, 400);
}

}  // namespace
}  // namespace qor::test::command_table
