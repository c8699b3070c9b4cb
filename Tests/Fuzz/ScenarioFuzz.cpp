// fuzz_scenario: the scenario reader over fuzzed TOML text. A scenario that
// cannot be used is refused with ScenarioError; any other exception, a
// crash or a hang is a finding. A refusal is one line that names the file,
// holds no control character and stays short, whatever the text echoed. A
// scenario that is accepted must describe a platform the emulator can
// build: at most 255 sockets (SocketCount is one byte), a setup value of at
// most 65535 bytes, a setup success status that is a success or a warning,
// only fault targets the firmware can inject with a GUID only on
// LocateProtocol, and a chipset window whose registers can be mapped.
#include "Machine/ChipsetWindow.h"
#include "Scenario/Scenario.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

namespace {

[[noreturn]] void finding(std::string_view what) {
  fmt::print(stderr, "FUZZ FINDING: {}\n", what);
  std::fflush(stderr);
  std::abort();
}

// Longer than any message the reader builds from its own words, a cut key
// or value (64 bytes, escaped at most four times) and the parser's cut
// description.
constexpr std::size_t kLongestMessage = 2048;

constexpr std::array<std::string_view, 9> kInjectable{
    "BootServices.AllocatePool",    "BootServices.FreePool",  "BootServices.LocateProtocol",
    "BootServices.InstallMultipleProtocolInterfaces",        "BootServices.UninstallMultipleProtocolInterfaces",
    "PlatformInfo.GetPlatformData", "CpuInfo.GetCpuSummary", "CpuInfo.GetSocketRecord",
    "SetupString.GetString"};

// The faults each service holds, with the prefix of the members it answers.
std::vector<std::pair<std::string_view, const std::vector<qor::emu::StatusFault>*>> serviceFaults(
    const qor::emu::FirmwareConfig& f) {
  std::vector<std::pair<std::string_view, const std::vector<qor::emu::StatusFault>*>> lists{
      {"BootServices.", &f.database.faults}, {"BootServices.", &f.pool.faults}};
  if (f.platformInfo) lists.emplace_back("PlatformInfo.", &f.platformInfo->faults);
  if (f.cpuInfo) lists.emplace_back("CpuInfo.", &f.cpuInfo->faults);
  if (f.setupString) lists.emplace_back("SetupString.", &f.setupString->faults);
  return lists;
}

void checkAccepted(const qor::emu::Scenario& scenario) {
  const qor::emu::FirmwareConfig& firmware = scenario.firmware;
  if (firmware.cpuInfo && firmware.cpuInfo->sockets.size() > 255) {
    finding(fmt::format("scenario accepted with {} sockets", firmware.cpuInfo->sockets.size()));
  }
  if (const auto& setup = firmware.setupString) {
    if (setup->procPwrPerf && setup->procPwrPerf->size() > 0xFFFF) {
      finding(fmt::format("scenario accepted with a setup value of {} bytes", setup->procPwrPerf->size()));
    }
    if (EFI_ERROR(setup->successStatus)) {
      finding(fmt::format("scenario accepted with the error {:#x} as setup success status", setup->successStatus));
    }
  }
  for (const auto& [prefix, faults] : serviceFaults(firmware)) {
    for (const auto& fault : *faults) {
      if (std::find(kInjectable.begin(), kInjectable.end(), fault.target) == kInjectable.end()) {
        finding(fmt::format("scenario accepted with the fault target '{}'", fault.target));
      }
      if (!fault.target.starts_with(prefix)) {
        finding(fmt::format("the fault target '{}' given to the service of {}", fault.target, prefix));
      }
      if (fault.guid && fault.target != "BootServices.LocateProtocol") {
        finding(fmt::format("scenario accepted with a GUID on the fault target '{}'", fault.target));
      }
    }
  }
  if (qor::emu::ChipsetWindow::registersUnmappable(scenario.machine.chipset.windowBase)) {
    finding(fmt::format("scenario accepted with the window base {:#x}", scenario.machine.chipset.windowBase));
  }
}

void checkRefusal(std::string_view message) {
  if (!message.starts_with("fuzz.toml")) {
    finding(fmt::format("ScenarioError that does not name the file: {}", message));
  }
  if (message.size() > kLongestMessage) {
    finding(fmt::format("ScenarioError of {} bytes: {}...", message.size(), message.substr(0, 200)));
  }
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      finding(fmt::format("ScenarioError with the control character {:#04x}", byte));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    checkAccepted(qor::emu::parseScenario(text, "fuzz.toml"));
  } catch (const qor::emu::ScenarioError& error) {
    checkRefusal(error.what());
  } catch (const std::exception& error) {
    finding(fmt::format("parseScenario threw something else than ScenarioError: {}", error.what()));
  } catch (...) {
    finding("parseScenario threw a non-standard exception");
  }
  return 0;
}
