// Booting a driver image on the emulated machine and firmware, then acting
// as a consumer built separately: locate the setting-list protocol, call
// GetVersion and GetVrSettingList, and read the nodes at their fixed offsets.
// What the boot did is its boot record (Record/BootRecord.h). A test that
// looks at the machine's own state after a boot gets the machine through
// Boot/LiveBoot.h.
#pragma once

#include "Firmware/Firmware.h"
#include "Loader/Image.h"
#include "Machine/Machine.h"
#include "Record/BootRecord.h"
#include "Scenario/Scenario.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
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
  // The image's symbols where a boot stops in it: this file, or when empty
  // the debug companion beside a PE image (X.efi -> X.debug) or the host
  // image's own DWARF. A file that does not belong to the image is not
  // used (qorvr refuses it before the boot).
  std::string symbols;
};

// Boots one image on the scenario and returns what the boot did: its
// record, and nothing else. Throws ImageError when the image cannot be
// loaded; a hang, a crash or an exit of the image is the record's outcome.
BootRecord boot(const Scenario& scenario, const BootOptions& options);

// The image's stack where a boot stopped: the stopped instruction
// (absolute; nullopt where not known) or, with `pcIsReturn`, the return
// address of the image's call into the emulator, and the words from the
// stack pointer up.
struct StoppedImageStack {
  std::uint64_t loadAddress = 0;
  std::uint64_t imageSize = 0;
  std::optional<std::uint64_t> pc;
  bool pcIsReturn = false;
  std::span<const std::uint64_t> words;
};

// The image's frames where a boot stopped, walked on that stack with the
// image's symbols (`symbolsPath`, or beside the image; see
// BootOptions::symbols), into the outcome; its reason names the innermost.
// Without symbols the outcome has no frames. The walk of every outcome that
// has frames: a boot the runner ended in the image, and one gdb ended at a
// stop.
void addStopFrames(Outcome& outcome, const std::string& imagePath, const std::string& symbolsPath,
                   const StoppedImageStack& stack);

// The image file a BootOptions::image names; throws ImageError.
std::string imagePathFor(const std::string& image);

// Readies a process that is about to be contained for boots of `images`
// (BootOptions::image values): each is resolved and loaded now, kept, and
// from then on the process boots only these, without reading a file again
// (the contained process cannot). Throws ImageError for an image that
// cannot be loaded; those of `ifLoadable` are readied too where they load,
// first (each loader keeps one image: the last it loaded). The images'
// symbols are read then too (`symbolsPath` for those of `images`; see
// BootOptions::symbols). Once per process.
void prepareContainedBoots(const std::vector<std::string>& images, const std::vector<std::string>& ifLoadable = {},
                           const std::string& symbolsPath = {});

}  // namespace qor::emu
