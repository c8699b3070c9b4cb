// A boot scenario: the platform the driver finds, read from a TOML file.
// Every key is optional; the defaults describe a four-socket ladder platform
// in "MaxPerf" (defaultScenario()).
#pragma once

#include "Firmware/FaultInjector.h"
#include "Firmware/HobList.h"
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

struct PlatformSpec {
  bool present = true;       // the platform information protocol is installed
  std::uint16_t id = 0x0A21; // PlatformId in the platform data block
  std::uint8_t vrFeature = 1;  // byte returned by IsFeatureSupported(22)
  bool dataBlock = true;     // false: GetPlatformData leaves the block pointer NULL
};

struct SetupSpec {
  bool present = true;  // the setup string store is installed
  // Raw bytes of "ProcPwrPerf"; nullopt: the store has no such setting.
  std::optional<std::vector<std::uint8_t>> procPwrPerf;
};

struct SocketSpec {
  bool populated = true;      // false: SocketData NULL
  bool record = true;         // false: GetSocketRecord answers a NULL record
  std::uint64_t power = 150000;  // PowerRating
};

struct CpuSpec {
  bool present = true;   // the CPU information protocol is installed
  bool summary = true;   // false: GetCpuSummary answers a NULL summary
  std::vector<SocketSpec> sockets;  // SocketCount = their number (0 to 255)
};

// The HOB list the firmware builds.
using HobSpec = HobListConfig;

struct FirmwareSpec {
  EFI_TPL tpl = TPL_APPLICATION;           // task priority the image runs at
  bool configurationTables = true;         // false: NumberOfTableEntries is 0
  std::vector<EFI_GUID> installed;         // protocols in the database before the boot
};

struct FaultSpec {
  std::uint64_t poolFailAt = 0;  // the Nth pool allocation (from 1) fails; 0: none
  std::vector<StatusFault> statuses;
  // Setup string store: from the second GetString call on, the value has
  // this many bytes (the stored bytes repeated), as if it changed between reads.
  std::optional<std::uint16_t> setupSizeAfterFirstRead;
  // Setup string store: GetString succeeds but reports this size.
  std::optional<std::uint16_t> setupReportedSize;
  // Setup string store: the status GetString answers on success (a warning).
  EFI_STATUS setupSuccessStatus = EFI_SUCCESS;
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
  PlatformSpec platform;
  SetupSpec setup;
  CpuSpec cpu;
  HobSpec hob;
  FirmwareSpec firmware;
  FaultSpec faults;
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
