// qorvr: boot the driver on the emulated machine and report what happened.
//
// Exit status: 0 when the boot ran (whatever the driver decided), 1 when it
// hung or crashed, or stopped at a breakpoint in real firmware (or, with
// --compare and compare, when the boots differ or either did not run), 2 for
// a bad scenario, a scenario key real firmware cannot honour (--on qemu), a
// bad or missing image or firmware, a bad record or bad arguments. Every
// error is one line on standard error (Cli/ErrorLine.h).
#include "Boot/Boot.h"
#include "Boot/ImageChoice.h"
#include "Cli/ErrorLine.h"
#include "Cli/QemuContainment.h"
#include "Cli/JsonOutput.h"
#include "Cli/RecordFile.h"
#include "Loader/Image.h"
#include "Probe/DecisionTable.h"
#include "Qemu/QemuBoot.h"
#include "Qemu/QemuReport.h"
#include "Record/BootRecord.h"
#include "Report/Compare.h"
#include "Report/Report.h"
#include "Timeline/Timeline.h"
#include "Cli/RunBoot.h"
#include "Cli/Coverage.h"
#include "Cli/Sweep.h"
#include "Contain/Contain.h"
#include "Contain/Watchdog.h"
#include "Debug/GdbSession.h"
#include "Scenario/Scenario.h"
#include "Symbols/ImageSymbols.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <sys/prctl.h>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace {

using namespace qor::emu;
using namespace qor::emu::cli;

// The largest host-time limit of a boot, as for the scenario's watchdog_ms.
constexpr std::uint64_t kMaxWatchdogMs = std::numeric_limits<std::uint32_t>::max();

// What --gdb and --gdb-batch ask for.
struct GdbRequest {
  std::optional<std::string> batch;  // --gdb-batch FILE; none: gdb at the terminal
};

// A boot on the emulator under gdb (Debug/GdbSession.h): contained as any
// boot, in a child forked for it, but the boot waits for gdb before the
// image's entry, the trap returns to the image after each access (so gdb
// steps line by line; the boot is the same either way), and the parent's
// wall-clock limit is off: a boot stopped in gdb uses no CPU time, so its
// watchdog does not run on either.
class GdbContainment final : public Containment {
 public:
  explicit GdbContainment(const GdbRequest& request) : request_(request) {}

  ChildVerdict run(const BootRequest& request) override {
    Scenario scenario = scenarioOf(request);
    scenario.run.runAhead = false;
    BootOptions boot;
    boot.image = request.image;
    boot.watchdogMs = request.watchdogMs;
    boot.symbols = request.symbols;
    boot.waitForDebugger = true;
    const ImageChoice choice = chooseImage(boot.image);
    debug::GdbOptions options;
    options.image = choice.path;
    options.pe = choice.pe;
    if (request_.batch) {
      options.batch = *request_.batch;
    }
    debug::GdbSession session(options);
    stop_.reset();
    const ChildVerdict verdict = runContained(
        [&]() {
          // gdb is a child of this process's parent: let it trace this one
          // where the kernel restricts tracing to ancestors (before the
          // containment, whose filter refuses prctl).
          ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(::getppid()), 0, 0, 0);
          prepareContainedBoots({boot.image}, {}, boot.symbols);
        },
        [&]() { return encodeRecord(qor::emu::boot(scenario, boot)); }, 0, [&](int pid) { session.start(pid); });
    session.wait();
    if (!verdict.answered() && !verdict.threw) {
      stop_ = session.lastStop();
    }
    return verdict;
  }

  // A boot gdb ended where it held the boot in the image (kill at a
  // breakpoint): the frames there, as the boot's own outcome has them.
  void addStopFrames(BootRecord& record, const BootRequest& request) const {
    if (!stop_ || record.outcome.frames) {
      return;
    }
    StoppedImageStack stack;
    stack.loadAddress = stop_->loadAddress;
    stack.imageSize = stop_->imageSize;
    stack.pc = stop_->pc;
    stack.words = stop_->words;
    qor::emu::addStopFrames(record.outcome, record.image.path, request.symbols, stack);
  }

 private:
  GdbRequest request_;
  std::optional<debug::GdbStop> stop_;
};

constexpr std::array<std::string_view, 7> kSubcommands{"boot", "sweep", "worker", "table", "report", "compare",
                                                       "coverage"};

// A command line qorvr refuses; the message says why.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A host-time limit given on the command line: a count of milliseconds
// from 0 (none) to the largest limit a scenario's `watchdog_ms` takes, in
// decimal digits only (no sign, no blanks), so that nothing wraps.
std::uint64_t watchdogLimit(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (text.empty() || text.front() < '0' || text.front() > '9' || ec != std::errc() || ptr != end ||
      value > kMaxWatchdogMs) {
    throw UsageError(fmt::format("--watchdog-ms '{}': not a number of milliseconds from 0 (none) to {}", text,
                                 kMaxWatchdogMs));
  }
  return value;
}

// A count of worker processes: decimal digits only, at least one worker
// (the machine's limits may start fewer than asked; the summary says so).
unsigned jobCount(std::string_view text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (text.empty() || text.front() < '0' || text.front() > '9' || ec != std::errc() || ptr != end || value == 0) {
    throw UsageError(fmt::format("--jobs '{}': not a number of worker processes from 1 to {}", text,
                                 std::numeric_limits<unsigned>::max()));
  }
  return value;
}

int printComparison(const RecordComparison& comparison, bool json) {
  if (json) {
    std::cout << cli::jsonText(comparisonJson(comparison));
  } else {
    std::cout << comparisonText(comparison);
  }
  // Parity of two boots that hung or crashed alike is no parity of the driver.
  return comparison.parity() ? 0 : 1;
}

int printReport(const BootRecord& record, bool json, bool trace) {
  if (record.qemu) {
    // A boot in real firmware: its report with the machine's lines, as
    // boot --on qemu printed it.
    if (trace) {
      throw UsageError("--trace: port and MMIO accesses are not observable in real firmware");
    }
    std::cout << (json ? cli::jsonText(qemuReportJson(record)) : qemuReportText(record));
    return record.outcome.kind == OutcomeKind::Ran ? 0 : 1;
  }
  ReportOptions options;
  options.trace = trace;
  if (json) {
    std::cout << cli::jsonText(reportJson(record, options));
  } else {
    std::cout << reportText(record, options);
  }
  return record.outcome.kind == OutcomeKind::Ran ? 0 : 1;
}

// Where `boot --compare --on qemu --record FILE` writes the emulated boot's
// record: FILE with ".emulator" before its extension ("run.json":
// "run.emulator.json"). The QEMU boot's record goes to FILE itself.
std::string emulatorRecordPath(const std::string& path) {
  const std::filesystem::path p(path);
  return (p.parent_path() / (p.stem().string() + ".emulator" + p.extension().string())).string();
}

// A boot in real firmware; with compare, then the same image on the
// emulated machine nearest to q35, contained like every emulated boot.
int runQemu(const Scenario& scenario, const QemuOptions& options, bool json, bool compare,
            const std::string& recordPath, const std::function<void()>& afterBoot = {}) {
  BootRequest real;
  real.built = scenario;
  real.image = options.image;
  QemuContainment firmware(options);
  const BootRecord qemu = runBoot(real, firmware);
  if (afterBoot) {
    afterBoot();
  }
  if (!recordPath.empty()) {
    writeRecordFile(recordPath, qemu);
  }
  if (compare) {
    BootRequest request;
    request.built = emulatorScenarioForQemu(scenario, qemu);
    request.image = options.image;
    ChildContainment child;
    const BootRecord emulator = runBoot(request, child);
    if (!recordPath.empty()) {
      writeRecordFile(emulatorRecordPath(recordPath), emulator);
    }
    const RecordComparison comparison = compareRecords(emulator, qemu);
    if (json) {
      std::cout << cli::jsonText(qemuComparisonJson(comparison, emulator, qemu));
    } else {
      std::cout << qemuComparisonText(comparison, qemu);
    }
    // Real firmware and the emulator agreeing on a stop at the first
    // breakpoint is agreement too.
    return comparison.identical() ? 0 : 1;
  }
  if (json) {
    std::cout << cli::jsonText(qemuReportJson(qemu));
  } else {
    std::cout << qemuReportText(qemu);
  }
  return qemu.outcome.kind == OutcomeKind::Ran ? 0 : 1;
}

// The options of a boot in real firmware, given without --on qemu, and the
// options of emulated boots given with it: refused, never ignored.
void checkQemuOptions(bool onQemu, const std::vector<std::string>& qemuOnlyGiven, bool trace,
                      const std::string& timeline, std::optional<std::uint64_t> watchdogMs) {
  if (!onQemu) {
    if (!qemuOnlyGiven.empty()) {
      throw UsageError(fmt::format("{} applies to a boot in real firmware; it takes --on qemu", qemuOnlyGiven.front()));
    }
    return;
  }
  if (trace) {
    throw UsageError("--trace: port and MMIO accesses are not observable in real firmware");
  }
  if (!timeline.empty()) {
    throw UsageError("--timeline: real firmware has no virtual clock to lay the boot on; it takes no --on qemu");
  }
  if (watchdogMs) {
    throw UsageError("--watchdog-ms limits an emulated boot; a boot on QEMU is limited by --timeout");
  }
}

// The symbols a boot of `image` names its stops with: the file given, or
// the companion beside the image. One that does not belong to the image is
// refused before the boot (throws symbols::SymbolError).
void checkSymbols(const std::string& image, const std::string& symbols) {
  const std::string path = imagePathFor(image);
  const auto found = symbols::loadImageSymbols(path, symbols);
  std::error_code ec;
  if (!symbols.empty() && !found && std::filesystem::is_regular_file(path, ec)) {
    throw symbols::SymbolError(symbols + " has no debug information");
  }
}

int runBoot(const std::optional<std::string>& scenarioPath, const std::string& image, bool imageGiven, bool json,
            bool trace, bool compare, const std::string& recordPath, const std::string& timeline,
            const std::string& on, const QemuOptions& qemu, std::optional<std::uint64_t> watchdogMs,
            const std::vector<std::string>& qemuOnlyGiven, const std::optional<GdbRequest>& gdb,
            const std::string& symbols) {
  checkQemuOptions(on == "qemu", qemuOnlyGiven, trace, timeline, watchdogMs);
  if (gdb && compare) {
    throw UsageError("--gdb debugs one boot; it takes no --compare");
  }
  if (!symbols.empty() && on == "qemu") {
    throw UsageError("--symbols names the symbols of an emulated boot; it takes no --on qemu");
  }
  if (!symbols.empty() && compare) {
    throw UsageError("--compare boots the two built images with their own symbols; it takes no --symbols");
  }
  if (on != "qemu") {
    for (const std::string& booted : compare ? std::vector<std::string>{"host", "efi"} : std::vector{image}) {
      checkSymbols(booted, symbols);
    }
  }
  if (compare && on != "qemu") {
    if (imageGiven) {
      throw UsageError("--compare boots the built host and efi images; it takes no --image");
    }
    if (trace) {
      throw UsageError("--compare reports the differences of the two traces; it takes no --trace");
    }
    if (!timeline.empty()) {
      throw UsageError("--compare boots two images; it takes no --timeline");
    }
  }
  if (on == "qemu") {
    const Scenario scenario = scenarioPath ? loadScenario(*scenarioPath) : defaultScenario();
    QemuOptions options = qemu;
    options.image = image;
    if (gdb) {
      // The driver in real firmware under gdb: QEMU's gdb stub, the symbols
      // at the address the firmware loaded the driver at, before its entry.
      debug::GdbOptions debugging;
      debugging.image = imagePathFor(image);
      debugging.pe = true;
      if (gdb->batch) {
        debugging.batch = *gdb->batch;
      }
      debug::GdbSession session(debugging);
      options.onDebugWait = [&](const QemuDebugWait& wait) {
        session.startRemote(wait.socket, wait.imageBase, wait.releaseAddress);
      };
      options.debuggerRunning = [&] { return session.running(); };
      return runQemu(scenario, options, json, compare, recordPath, [&] { session.wait(); });
    }
    return runQemu(scenario, options, json, compare, recordPath);
  }
  BootRequest request;
  request.scenario = scenarioPath;
  request.image = image;
  request.watchdogMs = watchdogMs;
  request.symbols = symbols;
  ChildContainment child;
  if (compare) {
    request.image = "host";
    const BootRecord host = runBoot(request, child);
    request.image = "efi";
    const BootRecord efi = runBoot(request, child);
    if (!recordPath.empty()) {
      // Both records: the efi image's in the file named, the host image's
      // beside it, so that `qorvr compare` of the two repeats this verdict.
      writeRecordFile(hostRecordPath(recordPath), host);
      writeRecordFile(recordPath, efi);
    }
    return printComparison(compareRecords(host, efi), json);
  }
  std::optional<GdbContainment> underGdb;
  if (gdb) {
    underGdb.emplace(*gdb);
  }
  BootRecord record = underGdb ? runBoot(request, *underGdb) : runBoot(request, child);
  if (underGdb) {
    underGdb->addStopFrames(record, request);
  }
  if (!timeline.empty()) {
    writeTimeline(timeline, timelineJson(record));
  }
  if (!recordPath.empty()) {
    writeRecordFile(recordPath, record);
  }
  return printReport(record, json, trace);
}

std::uint16_t platformId(const std::string& text) {
  std::string_view digits = text;
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
    base = 16;
  }
  unsigned value = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value, base);
  if (digits.empty() || ec != std::errc() || ptr != end || value > 0xFFFF) {
    throw UsageError(fmt::format("'{}' is not a platform identifier (0 to 0xFFFF)", text));
  }
  return static_cast<std::uint16_t>(value);
}

int runTable(const std::vector<std::string>& ids, const std::string& image, bool json, const std::string& self) {
  if (image == "both") {
    throw UsageError("--image both: a decision table is the decision of one image (host, efi or the path of a file)");
  }
  std::vector<std::uint16_t> platforms;
  for (const auto& id : ids) {
    // A platform named twice (0x0A21 and 0xa21) is one platform, booted once.
    const std::uint16_t platform = platformId(id);
    if (std::find(platforms.begin(), platforms.end(), platform) == platforms.end()) {
      platforms.push_back(platform);
    }
  }
  if (platforms.empty()) {
    // No list given: the identifiers of the platform family 0x0Axx.
    for (unsigned id = 0x0A00; id <= 0x0AFF; ++id) {
      platforms.push_back(static_cast<std::uint16_t>(id));
    }
  }
  try {
    // Every probe boots in a worker, one after another (each in a process
    // of its own for an image given by path).
    WorkerContainment worker(self, !sharesWorker(image));
    const DecisionTable table = probeDecisionTable(platforms, image, [&](std::uint16_t platform, std::uint64_t power) {
      BootRequest request;
      request.probe = {platform, power};
      request.image = image;
      return runBoot(request, worker);
    });
    std::cout << (json ? cli::jsonText(decisionTableJson(table)) : decisionTableText(table));
    return 0;
  } catch (const ProbeBootFailed& error) {
    // A boot of the image hung or crashed: the image's fault, not the command line's.
    std::cerr << cli::errorLine(error.what());
    return 1;
  }
}

int run(int argc, char** argv) {
  CLI::App app{"qorvr: boot the QorCpuVrDxe driver on the emulated platform"};
  app.require_subcommand(1);

  std::string scenario;
  std::string image = "efi";
  std::string recordOut;
  bool json = false;
  bool trace = false;
  bool compare = false;
  CLI::App* bootCommand = app.add_subcommand("boot", "boot the driver on a scenario (the built-in default without one)");
  CLI::Option* scenarioOption = bootCommand->add_option("scenario", scenario, "scenario file (TOML)");
  CLI::Option* imageOption = bootCommand->add_option("--image", image, "host, efi, or the path of an image file (.efi boots as PE32+)");
  bootCommand->add_flag("--json", json, "print the report as one JSON document");
  bootCommand->add_flag("--trace", trace, "list every port and MMIO access of the boot");
  bootCommand->add_flag("--compare", compare,
                        "boot both images on the scenario and report any difference (with --on qemu: the emulator "
                        "against real firmware)");
  std::string on = "emulator";
  qor::emu::QemuOptions qemu;
  long timeoutSeconds = 120;
  bootCommand->add_option("--on", on, "emulator (default) or qemu (QEMU q35 with OVMF)")
      ->check(CLI::IsMember({"emulator", "qemu"}));
  CLI::Option* accelOption =
      bootCommand->add_option("--accel", qemu.accel, "with --on qemu: auto (KVM when it works, else TCG), kvm or tcg")
          ->check(CLI::IsMember({"auto", "kvm", "tcg"}));
  CLI::Option* timeoutOption =
      bootCommand
          ->add_option("--timeout", timeoutSeconds,
                       fmt::format("with --on qemu: host seconds of one boot before it is a hang (1 to {})",
                                   qor::emu::kMaxQemuTimeout.count()))
          ->check(CLI::Range(1L, static_cast<long>(qor::emu::kMaxQemuTimeout.count())));
  CLI::Option* keepOption =
      bootCommand->add_flag("--keep", qemu.keepWorkDirectory, "with --on qemu: keep the boot volume and the captures");
  CLI::Option* recordOption = bootCommand->add_option(
      "--record", recordOut,
      "also write the boot record (JSON) to this file (with --compare: the efi image's; the host image's to the "
      "name with .host before its extension)");
  std::string watchdogText;
  CLI::Option* watchdogOption = bootCommand->add_option(
      "--watchdog-ms", watchdogText, "host-time limit of each emulator boot in ms, instead of the scenario's (0: none)");
  std::string symbolsFile;
  CLI::Option* symbolsOption = bootCommand->add_option("--symbols", symbolsFile,
                          "the image's symbols (default: X.debug beside X.efi, or the host image's own); "
                          "crashes and hangs are named by function and source line");
  std::string timeline;
  CLI::Option* timelineOption = bootCommand->add_option("--timeline", timeline,
                          "write the boot on its virtual clock to FILE as trace-event JSON (Perfetto, chrome://tracing)");

  bool gdbInteractive = false;
  std::string gdbBatch;
  CLI::Option* gdbOption = bootCommand->add_flag(
      "--gdb", gdbInteractive, "boot under gdb, stopped at the image's entry with its symbols loaded");
  CLI::Option* gdbBatchOption = bootCommand->add_option(
      "--gdb-batch", gdbBatch, "boot under gdb running the commands of FILE without a terminal, then report");
  gdbOption->excludes(gdbBatchOption);

  std::string recordIn;
  CLI::App* reportCommand = app.add_subcommand("report", "report a boot record written by boot --record");
  reportCommand->add_option("record", recordIn, "boot record file (JSON)")->required();
  reportCommand->add_flag("--json", json, "print the report as one JSON document");
  reportCommand->add_flag("--trace", trace, "list every port and MMIO access of the boot");
  std::string reportTimeline;
  CLI::Option* reportTimelineOption = reportCommand->add_option(
      "--timeline", reportTimeline, "also write the boot's timeline, from the record, as a trace-event file");

  std::string first;
  std::string second;
  CLI::App* compareCommand = app.add_subcommand("compare", "compare two boot records on what a platform observes");
  compareCommand->add_option("first", first, "boot record file (JSON)")->required();
  compareCommand->add_option("second", second, "boot record file (JSON)")->required();
  compareCommand->add_flag("--json", json, "print the comparison as one JSON document");

  SweepOptions sweep;
  CLI::App* sweepCommand = app.add_subcommand("sweep", "boot many scenarios, each contained, in long-lived workers");
  sweepCommand->add_option("scenarios", sweep.scenarios, "scenario files, or directories of *.toml")->required();
  sweepCommand->add_option("--image", sweep.image, "host, efi, both, or the path of an image file");
  std::string sweepJobsText;
  CLI::Option* sweepJobsOption =
      sweepCommand->add_option("--jobs,-j", sweepJobsText, "worker processes (default: one per processor)");
  sweepCommand->add_flag("--json", sweep.json, "one JSON line per boot (the report's JSON) instead of the summary");
  std::string sweepWatchdogText;
  CLI::Option* sweepWatchdogOption = sweepCommand->add_option("--watchdog-ms", sweepWatchdogText,
                           "host-time limit of each boot in ms, instead of the scenario's (0: none)");
  sweepCommand->add_flag("--fresh", sweep.fresh,
                         "each boot in a process forked from its worker for that boot alone (slower; so for "
                         "an image given by path unless --trust-image)");
  sweepCommand->add_flag("--trust-image", sweep.trustImage,
                         "boot an image given by path one boot after another in each worker, as the built images "
                         "are (faster; a boot of an image that attacks its worker may change the boots after it)");

  CoverageOptions cover;
  CLI::App* coverageCommand = app.add_subcommand(
      "coverage", "the source lines of the image the scenarios' boots executed, measured on the image itself");
  coverageCommand->add_option("scenarios", cover.scenarios, "scenario files, or directories of *.toml")->required();
  coverageCommand->add_option("--image", cover.image, "host, efi, both, or the path of an image file");
  std::string coverageJobsText;
  CLI::Option* coverageJobsOption =
      coverageCommand->add_option("--jobs,-j", coverageJobsText, "worker processes (default: one per processor)");
  coverageCommand->add_option("--lcov", cover.lcov, "the lcov tracefile to write")->required();
  coverageCommand->add_option("--html", cover.html, "genhtml's pages in this folder");
  std::string coverageWatchdogText;
  CLI::Option* coverageWatchdogOption = coverageCommand->add_option(
      "--watchdog-ms", coverageWatchdogText, "host-time limit of each boot in ms, instead of the scenario's (0: none)");

  // The sweep's worker: reads jobs on its standard input (not for people).
  CLI::App* workerCommand = app.add_subcommand("worker", "");
  workerCommand->group("");
  bool workerFresh = false;
  workerCommand->add_flag("--fresh", workerFresh, "");


  std::vector<std::string> tableIds;
  std::string tableImage = "efi";
  bool tableJson = false;
  CLI::App* tableCommand = app.add_subcommand(
      "table", "print the setting word the image decides at and around every power boundary, per platform group");
  tableCommand->add_option("platform", tableIds, "platform identifiers (default: 0x0A00 to 0x0AFF)");
  tableCommand->add_option("--image", tableImage, "host, efi, or the path of an image file");
  tableCommand->add_flag("--json", tableJson, "print the table as one JSON document");

  // CLI11 would call an unknown word an unexpected argument.
  if (argc > 1 && argv[1][0] != '-' &&
      std::find(kSubcommands.begin(), kSubcommands.end(), std::string_view(argv[1])) == kSubcommands.end()) {
    throw UsageError(fmt::format(
        "unknown subcommand '{}' (the subcommands are boot, sweep, coverage, table, report and compare; see qorvr --help)", argv[1]));
  }
  // An option before the subcommand: only the help is one; CLI11 would say
  // a subcommand is required, naming nothing of what was given.
  if (argc > 1 && argv[1][0] == '-' && std::string_view(argv[1]) != "-h" && std::string_view(argv[1]) != "--help" &&
      std::string_view(argv[1]) != "--help-all") {
    throw UsageError(fmt::format("unknown option '{}' before the subcommand (see qorvr --help)", argv[1]));
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) {
      std::cout << app.help();
      return 0;
    }
    throw UsageError(fmt::format("{} (see qorvr --help)", error.what()));
  }

  // Everything thrown from here on is one error line and exit status 2
  // (cli::guarded): scenario, image, record, QEMU refusals and the rest.
  if (workerCommand->parsed()) {
    return runSweepWorker(workerFresh);
  }
  if (sweepCommand->parsed()) {
    if (sweepWatchdogOption->count() > 0) {
      sweep.watchdogMs = watchdogLimit(sweepWatchdogText);
    }
    if (sweepJobsOption->count() > 0) {
      sweep.jobs = jobCount(sweepJobsText);
    }
    if (sweep.fresh && sweep.trustImage) {
      throw UsageError("--fresh boots each scenario in a process of its own; it takes no --trust-image");
    }
    sweep.self = argv[0];
    return runSweep(sweep);
  }
  if (coverageCommand->parsed()) {
    if (coverageWatchdogOption->count() > 0) {
      cover.watchdogMs = watchdogLimit(coverageWatchdogText);
    }
    if (coverageJobsOption->count() > 0) {
      cover.jobs = jobCount(coverageJobsText);
    }
    cover.self = argv[0];
    return runCoverage(cover);
  }
  if (reportCommand->parsed()) {
    if (reportTimelineOption->count() > 0) {
      checkOutputPath(reportTimeline, "timeline");
      checkOutputsApart({{reportTimeline, "timeline"}}, {{recordIn, "boot record"}});
    }
    const BootRecord record = readRecordFile(recordIn);
    if (reportTimelineOption->count() > 0) {
      try {
        writeTimeline(reportTimeline, timelineJson(record));
      } catch (const TimelineError& error) {
        throw UsageError(fmt::format("--timeline: {}: {}", recordIn, error.what()));
      }
    }
    return printReport(record, json, trace);
  }
  if (compareCommand->parsed()) {
    const BootRecord a = readRecordFile(first);
    const BootRecord b = readRecordFile(second);
    return printComparison(compareRecords(RecordSource{&a, first}, RecordSource{&b, second}), json);
  }
  if (tableCommand->parsed()) {
    return runTable(tableIds, tableImage, tableJson, argv[0]);
  }
  if (symbolsOption->count() > 0 && symbolsFile.empty()) {
    throw UsageError("the symbols path is empty (--symbols names the image's symbols file)");
  }
  qemu.timeout = std::chrono::seconds(timeoutSeconds);
  std::optional<std::uint64_t> watchdogMs;
  if (watchdogOption->count() > 0) {
    watchdogMs = watchdogLimit(watchdogText);
  }
  // The outputs asked for are checked before anything boots: a boot is not
  // made only to find that what it was asked for cannot be written.
  if (recordOption->count() > 0) {
    checkOutputPath(recordOut, "boot record");
    if (compare) {
      checkOutputPath(on == "qemu" ? emulatorRecordPath(recordOut) : hostRecordPath(recordOut), "boot record");
    }
  }
  if (timelineOption->count() > 0) {
    checkOutputPath(timeline, "timeline");
  }
  std::optional<std::string> scenarioPath;
  if (scenarioOption->count() > 0) {
    scenarioPath = scenario;
  }
  {
    // No output on another, nor on a file the boot reads.
    std::vector<NamedFile> outputs;
    if (recordOption->count() > 0) {
      outputs.push_back({recordOut, "boot record"});
      if (compare) {
        outputs.push_back({on == "qemu" ? emulatorRecordPath(recordOut) : hostRecordPath(recordOut),
                           on == "qemu" ? "emulated boot's record" : "host image's record"});
      }
    }
    if (timelineOption->count() > 0) {
      outputs.push_back({timeline, "timeline"});
    }
    std::vector<NamedFile> inputs;
    if (scenarioPath) {
      inputs.push_back({*scenarioPath, "scenario file"});
    }
    for (const std::string& booted : compare && on != "qemu" ? std::vector<std::string>{"host", "efi"}
                                                             : std::vector<std::string>{image}) {
      if (!booted.empty()) {
        inputs.push_back({imagePathFor(booted), "image"});
      }
    }
    inputs.push_back({symbolsFile, "symbols file"});
    inputs.push_back({gdbBatch, "gdb command file"});
    checkOutputsApart(outputs, inputs);
  }
  std::vector<std::string> qemuOnlyGiven;
  for (const CLI::Option* option : {accelOption, timeoutOption, keepOption}) {
    if (option->count() > 0) {
      qemuOnlyGiven.push_back(option->get_name());
    }
  }
  std::optional<GdbRequest> gdb;
  if (gdbOption->count() > 0 || gdbBatchOption->count() > 0) {
    gdb = GdbRequest{};
    if (gdbBatchOption->count() > 0) {
      gdb->batch = gdbBatch;
    }
  }
  return runBoot(scenarioPath, image, imageOption->count() > 0, json, trace, compare, recordOut, timeline, on, qemu,
                 watchdogMs, qemuOnlyGiven, gdb, symbolsFile);
}

}  // namespace

int main(int argc, char** argv) {
  return cli::guarded([&] { return run(argc, argv); });
}
