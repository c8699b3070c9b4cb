// A boot scenario: the platform the driver finds, read from a TOML file.
// Every key is optional; the defaults describe a four-socket ladder platform
// in "MaxPerf" (defaultScenario()).
#pragma once

#include "Firmware/Firmware.h"
#include "Machine/MachineConfig.h"
#include "Uefi/Uefi.h"

#include <Uefi.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qor::emu {

// A scenario that cannot be used; the message starts with file:line:column.
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the emulated consumer does after the entry returns.
struct ConsumerSpec {
  std::uint32_t listCalls = 1;  // GetVrSettingList calls in a row
  // After the first GetVrSettingList call the CPU information protocol
  // reports this many sockets (the first ones of [[cpu.socket]]), as after a
  // change of the provider's view.
  std::optional<std::uint8_t> socketCountAfterFirstList;
  // SetDebugMask through the image's debug mask protocol after the entry,
  // before the mask is read back.
  std::optional<std::uint64_t> setDebugMask;
  // GetVrSettingList is called with a NULL out pointer.
  bool listNullOut = false;
};

// How a boot is run, apart from the machine it runs on (both are read from
// `[machine]`): the boot runner's host-time watchdog and the trap's way of
// returning to the image.
struct RunSettings {
  // Host-time bound of a boot, whatever the virtual clock says (0: none;
  // nullopt: the boot runner's default).
  std::optional<std::uint64_t> watchdogMs;
  // The firmware image's trap executes the plain code after a port access
  // itself, up to the next one, instead of returning to it for every access
  // (false: one trap per access).
  bool runAhead = true;
};

struct Scenario {
  std::string source = "<default>";
  // The firmware's services as the boot configures them: [platform],
  // [setup] and [cpu] (a protocol left out is not installed), [hob],
  // [firmware], and the faults of [faults], each in the service that
  // answers the member it names.
  FirmwareConfig firmware;
  ConsumerSpec consumer;
  MachineConfig machine;
  RunSettings run;
  // Every key the scenario file set, as its path ("setup.ProcPwrPerf",
  // "uart.0x3F8.lcr", "cpu.socket", "cpu.socket[0].power"), in the order the
  // reader took them; tables appear through their keys. Empty for the
  // built-in default.
  std::vector<std::string> keysSet;
};

// The built-in default platform.
Scenario defaultScenario();

// Reads a scenario; unknown keys, wrong types and text past the reader's
// limits (Scenario/ScenarioLimits.h) throw ScenarioError.
Scenario parseScenario(std::string_view toml, std::string_view sourceName);
// Reads a scenario file: a regular file (opened without blocking, so a FIFO
// or a device is refused, never waited on) of at most 16 MiB.
Scenario loadScenario(const std::filesystem::path& path);
// The text of a scenario file, read as loadScenario() reads it (the same
// refusals, as ScenarioError).
std::string readScenarioFile(const std::filesystem::path& path);

// UTF-16LE code units of a UTF-8 string, without a NUL: characters outside
// the basic plane as surrogate pairs, a byte that is not UTF-8 as U+FFFD.
std::vector<std::uint8_t> utf16Bytes(std::string_view text);

}  // namespace qor::emu
