// qorvr: boot the driver on the emulated machine and report what happened.
//
// Exit status: 0 when the boot ran (whatever the driver decided), 1 when it
// hung or crashed (or, with --compare, when the images differ), 2 for a bad
// scenario, a bad image or bad arguments.
#include "Boot/Boot.h"
#include "Loader/Image.h"
#include "Report/Compare.h"
#include "Report/Report.h"
#include "Scenario/Scenario.h"
#include "Timeline/Timeline.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <iostream>

namespace {

int runBoot(const std::string& scenarioPath, const std::string& image, bool json, bool trace, bool compare,
            const std::string& timeline) {
  using namespace qor::emu;
  Scenario scenario = scenarioPath.empty() ? defaultScenario() : loadScenario(scenarioPath);
  ReportOptions options;
  options.trace = trace;
  if (compare) {
    const ComparisonResult comparison = compareImages(scenario);
    if (json) {
      std::cout << comparisonJson(comparison).dump(2) << "\n";
    } else {
      std::cout << comparisonText(comparison);
    }
    // Parity of two boots that hung or crashed alike is no parity of the driver.
    const bool ran = comparison.firstOutcome == OutcomeKind::Ran && comparison.secondOutcome == OutcomeKind::Ran;
    return comparison.identical() && ran ? 0 : 1;
  }
  BootOptions boot;
  boot.image = image;
  const BootResult result = qor::emu::boot(scenario, boot);
  if (!timeline.empty()) {
    writeTimeline(timeline, timelineJson(*result.machine, recordSpans(result.record)));
  }
  if (json) {
    std::cout << reportJson(result.record, options).dump(2) << "\n";
  } else {
    std::cout << reportText(result.record, options);
  }
  return result.outcome == BootOutcome::Ran ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"qorvr: boot the QorCpuVrDxe driver on the emulated platform"};
  app.require_subcommand(1);

  std::string scenario;
  std::string image = "efi";
  bool json = false;
  bool trace = false;
  bool compare = false;
  std::string timeline;
  CLI::App* bootCommand = app.add_subcommand("boot", "boot the driver on a scenario (the built-in default without one)");
  bootCommand->add_option("scenario", scenario, "scenario file (TOML)");
  bootCommand->add_option("--image", image, "host, efi, or the path of an image file (.efi boots as PE32+)");
  bootCommand->add_flag("--json", json, "print the report as one JSON document");
  bootCommand->add_flag("--trace", trace, "list every port and MMIO access of the boot");
  bootCommand->add_flag("--compare", compare, "boot both images on the scenario and report any difference");
  bootCommand->add_option("--timeline", timeline,
                          "write the boot on its virtual clock to FILE as trace-event JSON (Perfetto, chrome://tracing)");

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
    return runBoot(scenario, image, json, trace, compare, timeline);
  } catch (const qor::emu::ScenarioError& error) {
    std::cerr << "qorvr: " << error.what() << "\n";
    return 2;
  } catch (const qor::emu::ImageError& error) {
    std::cerr << "qorvr: " << error.what() << "\n";
    return 2;
  } catch (const std::runtime_error& error) {
    std::cerr << "qorvr: " << error.what() << "\n";
    return 2;
  }
}
