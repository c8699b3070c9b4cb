// Booting a driver image on the emulated machine and firmware, then acting
// as a consumer built separately: locate the setting-list protocol, call
// GetVersion and GetVrSettingList, and read the nodes at their fixed offsets.
// What the boot did is its boot record (Record/BootRecord.h); the result
// also keeps the live machine for tests that look at device state.
#pragma once

#include "Firmware/Firmware.h"
#include "Loader/Image.h"
#include "Machine/Machine.h"
#include "Record/BootRecord.h"
#include "Scenario/Scenario.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qor::emu {

struct BootOptions {
  // "host", "efi", or the path of an image file (a name ending in .efi, in
  // any case, boots as a PE32+ image, anything else as a host image); see
  // chooseImage().
  std::string image = "efi";
  // Called once the entry has returned, before the consumer runs, while the
  // image is still loaded: tests look at the image's memory through it.
  std::function<void(Firmware&, const LoadedImage&)> afterEntry;
  // Host-time watchdog of the boot in ms, instead of the scenario's
  // `[machine] watchdog_ms`; 0 turns it off.
  std::optional<std::uint64_t> watchdogMs;
  // The boot waits for gdb before the image's entry (qorvr boot --gdb; see
  // Boot/DebuggerStop.h).
  bool waitForDebugger = false;
};

struct BootResult {
  OutcomeKind outcome = OutcomeKind::Ran;
  std::string abortReason;

  // The image that booted.
  std::string imageKind;
  std::string imagePath;
  std::uintptr_t loadAddress = 0;
  std::size_t imageSize = 0;
  std::size_t relocations = 0;

  EFI_STATUS entryStatus = EFI_SUCCESS;
  bool entryReturned = false;

  // The consumer's view.
  bool protocolInstalled = false;
  std::optional<std::uint32_t> version;
  std::vector<ListCall> listCalls;

  // The debug mask as the debug mask protocol on the image handle reports it.
  bool debugMaskProtocol = false;
  std::optional<std::uint64_t> debugMask;
  std::uint64_t debugMaskRevision = 0;
  std::optional<EFI_STATUS> setDebugMaskStatus;    // when the scenario asks for SetDebugMask
  EFI_STATUS getDebugMaskNullStatus = EFI_SUCCESS;  // GetDebugMask with a NULL out pointer

  // Everything the firmware and the machine saw.
  std::vector<ProtocolRecord> database;
  std::vector<PoolBlock> pool;
  std::vector<std::string> calls;
  std::vector<std::string> faults;
  // The first pointer the image handed the consumer that the consumer would
  // not follow (a rewritten system table, an interface or member outside the
  // image): a fault of the image, so the boot ends as crashed.
  std::optional<std::string> spoiledPointer;
  EFI_TPL finalTpl = TPL_APPLICATION;
  std::shared_ptr<Machine> machine;

  // The boot as plain data: every event, the consumer's view, a snapshot of
  // the machine, and the outcome. The report reads only this.
  BootRecord record;
};

// Boots one image on the scenario. Throws ImageError when the image cannot
// be loaded; a hang or a crash of the image is reported in the result.
BootResult boot(const Scenario& scenario, const BootOptions& options);

// The image file a BootOptions::image names; throws ImageError.
std::string imagePathFor(const std::string& image);

}  // namespace qor::emu
