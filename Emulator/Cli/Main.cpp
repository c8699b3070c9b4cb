// qorvr: boot the driver on the emulated machine and report what happened.
//
// Exit status: 0 when the boot ran (whatever the driver decided), 1 when it
// hung or crashed, or stopped at a breakpoint in real firmware (or, with
// --compare and compare, when the boots differ or either did not run), 2 for
// a bad scenario, a scenario key real firmware cannot honour (--on qemu), a
// bad or missing image or firmware, a bad record or bad arguments.
#include "Boot/Boot.h"
#include "Loader/Image.h"
#include "Qemu/QemuBoot.h"
#include "Qemu/QemuReport.h"
#include "Record/BootRecord.h"
#include "Report/Compare.h"
#include "Report/Report.h"
#include "Timeline/Timeline.h"
#include "Cli/ContainedBoot.h"
#include "Cli/Sweep.h"
#include "Contain/Contain.h"
#include "Contain/Watchdog.h"
#include "Scenario/Scenario.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>

namespace {

using namespace qor::emu;
using namespace qor::emu::cli;

// One boot on the emulator in a child process, which sends back its boot
// record (and writes the timeline: it has the live machine); the record of
// what the parent saw when the child could not.
BootRecord bootContained(const Scenario& scenario, const BootOptions& boot, const std::string& timeline = {}) {
  const ChildVerdict verdict = runContained(
      [&]() {
        const BootResult result = qor::emu::boot(scenario, boot);
        if (!timeline.empty()) {
          writeTimeline(timeline, timelineJson(*result.machine, recordSpans(result.record)));
        }
        return toJson(result.record).dump();
      },
      Watchdog::wallLimitMs(watchdogOf(scenario, boot)));
  switch (verdict.kind) {
    case ChildVerdict::Kind::Result:
      return fromJson(nlohmann::json::parse(verdict.payload));
    case ChildVerdict::Kind::Error:
      throw ImageError(verdict.payload);
    case ChildVerdict::Kind::Crashed:
    case ChildVerdict::Kind::Hung:
    case ChildVerdict::Kind::Lost:
      break;
  }
  return recordOfVerdict(scenario.source, boot.image, verdict);
}

// A record file that cannot be read or is no boot record.
class RecordFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

BootRecord readRecord(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    throw RecordFileError(path + ": cannot be read");
  }
  try {
    return fromJson(nlohmann::json::parse(in));
  } catch (const std::exception& error) {
    throw RecordFileError(path + ": " + error.what());
  }
}

void writeRecord(const std::string& path, const BootRecord& record) {
  std::ofstream out(path);
  out << toJson(record).dump() << "\n";
  if (!out) {
    throw RecordFileError(path + ": cannot be written");
  }
}

int printComparison(const ComparisonResult& comparison, bool json) {
  if (json) {
    std::cout << comparisonJson(comparison).dump(2) << "\n";
  } else {
    std::cout << comparisonText(comparison);
  }
  // Parity of two boots that hung or crashed alike is no parity of the driver.
  const bool ran = comparison.firstOutcome == OutcomeKind::Ran && comparison.secondOutcome == OutcomeKind::Ran;
  return comparison.identical() && ran ? 0 : 1;
}

int printReport(const BootRecord& record, bool json, bool trace) {
  ReportOptions options;
  options.trace = trace;
  if (json) {
    std::cout << reportJson(record, options).dump(2) << "\n";
  } else {
    std::cout << reportText(record, options);
  }
  return record.outcome.kind == OutcomeKind::Ran ? 0 : 1;
}

int runQemu(const Scenario& scenario, const QemuOptions& options, bool json, bool compare) {
  if (compare) {
    const QemuComparison comparison = compareWithQemu(scenario, options);
    if (json) {
      std::cout << qemuComparisonJson(comparison).dump(2) << "\n";
    } else {
      std::cout << qemuComparisonText(comparison);
    }
    return comparison.identical() ? 0 : 1;
  }
  const QemuBootResult result = bootOnQemu(scenario, options);
  if (json) {
    std::cout << qemuReportJson(result).dump(2) << "\n";
  } else {
    std::cout << qemuReportText(result);
  }
  return result.outcome == QemuOutcome::Ran ? 0 : 1;
}

int runBoot(const std::string& scenarioPath, const std::string& image, bool json, bool trace, bool compare,
            const std::string& recordPath, const std::string& timeline, const std::string& on,
            const QemuOptions& qemu, std::optional<std::uint64_t> watchdogMs) {
  Scenario scenario = scenarioPath.empty() ? defaultScenario() : loadScenario(scenarioPath);
  if (on == "qemu") {
    if (trace) {
      std::cerr << "qorvr: --trace: port and MMIO accesses are not observable in real firmware\n";
      return 2;
    }
    QemuOptions options = qemu;
    options.image = image;
    return runQemu(scenario, options, json, compare);
  }
  BootOptions boot;
  boot.image = image;
  boot.watchdogMs = watchdogMs;
  if (compare) {
    boot.image = "host";
    const BootRecord host = bootContained(scenario, boot);
    boot.image = "efi";
    const BootRecord efi = bootContained(scenario, boot);
    return printComparison(compareRecords(host, efi), json);
  }
  const BootRecord record = bootContained(scenario, boot, timeline);
  if (!recordPath.empty()) {
    writeRecord(recordPath, record);
  }
  return printReport(record, json, trace);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"qorvr: boot the QorCpuVrDxe driver on the emulated platform"};
  app.require_subcommand(1);

  std::string scenario;
  std::string image = "efi";
  std::string recordOut;
  bool json = false;
  bool trace = false;
  bool compare = false;
  CLI::App* bootCommand = app.add_subcommand("boot", "boot the driver on a scenario (the built-in default without one)");
  bootCommand->add_option("scenario", scenario, "scenario file (TOML)");
  bootCommand->add_option("--image", image, "host, efi, or the path of an image file (.efi boots as PE32+)");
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
  bootCommand->add_option("--accel", qemu.accel, "with --on qemu: auto (KVM when it works, else TCG), kvm or tcg")
      ->check(CLI::IsMember({"auto", "kvm", "tcg"}));
  bootCommand->add_option("--timeout", timeoutSeconds, "with --on qemu: host seconds of one boot before it is a hang")
      ->check(CLI::PositiveNumber);
  bootCommand->add_flag("--keep", qemu.keepWorkDirectory, "with --on qemu: keep the boot volume and the captures");
  bootCommand->add_option("--record", recordOut, "also write the boot record (JSON) to this file");
  std::optional<std::uint64_t> watchdogMs;
  bootCommand->add_option("--watchdog-ms", watchdogMs,
                          "host-time limit of each emulator boot in ms, instead of the scenario's (0: none)");
  std::string timeline;
  bootCommand->add_option("--timeline", timeline,
                          "write the boot on its virtual clock to FILE as trace-event JSON (Perfetto, chrome://tracing)");

  std::string recordIn;
  CLI::App* reportCommand = app.add_subcommand("report", "report a boot record written by boot --record");
  reportCommand->add_option("record", recordIn, "boot record file (JSON)")->required();
  reportCommand->add_flag("--json", json, "print the report as one JSON document");
  reportCommand->add_flag("--trace", trace, "list every port and MMIO access of the boot");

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
  sweepCommand->add_option("--jobs,-j", sweep.jobs, "worker processes (default: one per processor)");
  sweepCommand->add_flag("--json", sweep.json, "one JSON line per boot (the report's JSON) instead of the summary");
  sweepCommand->add_option("--watchdog-ms", sweep.watchdogMs,
                           "host-time limit of each boot in ms, instead of the scenario's (0: none)");

  // The sweep's worker: reads jobs on its standard input (not for people).
  CLI::App* workerCommand = app.add_subcommand("worker", "");
  workerCommand->group("");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::ParseError& error) {
    std::cerr << "qorvr: " << error.what() << " (see qorvr --help)\n";
    return 2;
  }

  try {
    if (workerCommand->parsed()) {
      return runSweepWorker();
    }
    if (sweepCommand->parsed()) {
      sweep.self = argv[0];
      return runSweep(sweep);
    }
    if (reportCommand->parsed()) {
      return printReport(readRecord(recordIn), json, trace);
    }
    if (compareCommand->parsed()) {
      return printComparison(compareRecords(readRecord(first), readRecord(second)), json);
    }
    qemu.timeout = std::chrono::seconds(timeoutSeconds);
    return runBoot(scenario, image, json, trace, compare, recordOut, timeline, on, qemu, watchdogMs);
  } catch (const ScenarioError& error) {
    std::cerr << "qorvr: " << error.what() << "\n";
    return 2;
  } catch (const QemuRefusal& error) {
    std::cerr << "qorvr: " << error.what() << "\n";
    return 2;
  } catch (const QemuUnavailable& error) {
    std::cerr << "qorvr: " << error.what() << "\n";
    return 2;
  } catch (const ImageError& error) {
    std::cerr << "qorvr: " << error.what() << "\n";
    return 2;
  } catch (const RecordFileError& error) {
    std::cerr << "qorvr: " << error.what() << "\n";
    return 2;
  } catch (const std::runtime_error& error) {
    std::cerr << "qorvr: " << error.what() << "\n";
    return 2;
  }
}
