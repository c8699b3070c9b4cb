// qorvr: boot the driver on the emulated machine and report what happened.
//
// Exit status: 0 when the boot ran (whatever the driver decided), 1 when it
// hung or crashed (or, with --compare, when the images differ or a boot did
// not run), 2 for a bad scenario, a bad image or bad arguments. Every error
// is one line on standard error (Cli/ErrorLine.h).
#include "Boot/Boot.h"
#include "Cli/ErrorLine.h"
#include "Cli/JsonOutput.h"
#include "Loader/Image.h"
#include "Probe/DecisionTable.h"
#include "Report/Compare.h"
#include "Report/Report.h"
#include "Scenario/Scenario.h"
#include "Timeline/Timeline.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace {

constexpr std::array<std::string_view, 2> kSubcommands{"boot", "table"};

// A command line qorvr refuses; the message says why.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct BootArguments {
  std::optional<std::string> scenario;  // nullopt: the built-in default
  std::string image = "efi";
  bool imageGiven = false;
  bool json = false;
  bool trace = false;
  bool compare = false;
  std::string timeline;  // trace-event JSON file of the boot; empty: none
};

int runBoot(const BootArguments& args) {
  using namespace qor::emu;
  if (args.compare && args.imageGiven) {
    throw UsageError("--compare boots the built host and efi images; it takes no --image");
  }
  if (args.compare && args.trace) {
    throw UsageError("--compare reports the differences of the two traces; it takes no --trace");
  }
  if (args.compare && !args.timeline.empty()) {
    throw UsageError("--compare boots two images; it takes no --timeline");
  }
  Scenario scenario = args.scenario ? loadScenario(*args.scenario) : defaultScenario();
  ReportOptions options;
  options.trace = args.trace;
  if (args.compare) {
    const ComparisonResult comparison = compareImages(scenario);
    if (args.json) {
      std::cout << cli::jsonText(comparisonJson(comparison));
    } else {
      std::cout << comparisonText(comparison);
    }
    // Parity of two boots that hung or crashed alike is no parity of the driver.
    const bool ran = comparison.firstOutcome == OutcomeKind::Ran && comparison.secondOutcome == OutcomeKind::Ran;
    return comparison.identical() && ran ? 0 : 1;
  }
  BootOptions boot;
  boot.image = args.image;
  const BootResult result = qor::emu::boot(scenario, boot);
  if (!args.timeline.empty()) {
    writeTimeline(args.timeline, timelineJson(*result.machine, recordSpans(result.record)));
  }
  if (args.json) {
    std::cout << cli::jsonText(reportJson(result.record, options));
  } else {
    std::cout << reportText(result.record, options);
  }
  return result.outcome == BootOutcome::Ran ? 0 : 1;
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

int runTable(const std::vector<std::string>& ids, const std::string& image, bool json) {
  std::vector<std::uint16_t> platforms;
  for (const auto& id : ids) {
    platforms.push_back(platformId(id));
  }
  if (platforms.empty()) {
    // No list given: the identifiers of the platform family 0x0Axx.
    for (unsigned id = 0x0A00; id <= 0x0AFF; ++id) {
      platforms.push_back(static_cast<std::uint16_t>(id));
    }
  }
  try {
    const qor::emu::DecisionTable table = qor::emu::probeDecisionTable(platforms, image);
    std::cout << (json ? qor::emu::cli::jsonText(decisionTableJson(table)) : decisionTableText(table));
    return 0;
  } catch (const qor::emu::ProbeBootFailed& error) {
    // A boot of the image hung or crashed: the image's fault, not the command line's.
    std::cerr << qor::emu::cli::errorLine(error.what());
    return 1;
  }
}

int run(int argc, char** argv) {
  CLI::App app{"qorvr: boot the QorCpuVrDxe driver on the emulated platform"};
  app.require_subcommand(1);

  BootArguments boot;
  std::string scenario;
  CLI::App* bootCommand = app.add_subcommand("boot", "boot the driver on a scenario (the built-in default without one)");
  CLI::Option* scenarioOption = bootCommand->add_option("scenario", scenario, "scenario file (TOML)");
  CLI::Option* imageOption =
      bootCommand->add_option("--image", boot.image, "host, efi, or the path of an image file (.efi boots as PE32+)");
  bootCommand->add_flag("--json", boot.json, "print the report as one JSON document");
  bootCommand->add_flag("--trace", boot.trace, "list every port and MMIO access of the boot");
  bootCommand->add_flag("--compare", boot.compare,
                        "boot both built images on the scenario and report any difference (no --image, no --trace)");
  bootCommand->add_option("--timeline", boot.timeline,
                          "write the boot on its virtual clock to FILE as trace-event JSON (Perfetto, chrome://tracing)");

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
    throw UsageError(fmt::format("unknown subcommand '{}' (the subcommands are boot and table; see qorvr --help)",
                                 argv[1]));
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

  if (tableCommand->parsed()) {
    return runTable(tableIds, tableImage, tableJson);
  }
  if (scenarioOption->count() > 0) {
    boot.scenario = scenario;
  }
  boot.imageGiven = imageOption->count() > 0;
  return runBoot(boot);
}

}  // namespace

int main(int argc, char** argv) {
  return qor::emu::cli::guarded([&] { return run(argc, argv); });
}
