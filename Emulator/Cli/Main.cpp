// qorvr: boot the driver on the emulated machine and report what happened.
//
// Exit status: 0 when the boot ran (whatever the driver decided), 1 when it
// hung or crashed, or stopped at a breakpoint in real firmware (or, with
// --compare, when the two boots differ), 2 for a bad scenario, a scenario
// key real firmware cannot honour (--on qemu), a bad or missing image or
// firmware, or bad arguments.
#include "Boot/Boot.h"
#include "Loader/Image.h"
#include "Qemu/QemuBoot.h"
#include "Qemu/QemuReport.h"
#include "Report/Compare.h"
#include "Report/Report.h"
#include "Scenario/Scenario.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <iostream>

namespace {

int runQemu(const qor::emu::Scenario& scenario, const qor::emu::QemuOptions& options, bool json, bool compare) {
  using namespace qor::emu;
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
            const std::string& on, const qor::emu::QemuOptions& qemu) {
  using namespace qor::emu;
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
    qemu.timeout = std::chrono::seconds(timeoutSeconds);
    return runBoot(scenario, image, json, trace, compare, on, qemu);
  } catch (const qor::emu::ScenarioError& error) {
    std::cerr << "qorvr: " << error.what() << "\n";
    return 2;
  } catch (const qor::emu::QemuRefusal& error) {
    std::cerr << "qorvr: " << error.what() << "\n";
    return 2;
  } catch (const qor::emu::QemuUnavailable& error) {
    std::cerr << "qorvr: " << error.what() << "\n";
    return 2;
  } catch (const qor::emu::ImageError& error) {
    std::cerr << "qorvr: " << error.what() << "\n";
    return 2;
  }
}
