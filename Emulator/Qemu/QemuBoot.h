// Booting the driver image in real UEFI firmware: QEMU's q35 machine with
// OVMF, the platform player (QorPlatformDxe.efi) as the boot volume's
// default boot file playing the scenario's platform, the driver next to it.
//
// What is on each channel:
//   COM1 (0x3F8)  the firmware's console and the driver's text between the
//                 player's "QORPLAT driver-begin" and "driver-end" lines; the
//                 firmware's exception banner when the driver stops at a
//                 breakpoint
//   COM2 (0x2F8)  the firmware's console and the driver's text, delimited
//                 the same way
//   answer port   the player's answer records (Platform/QorPlatformAnswer.h):
//                 every answer served to the driver and everything the
//                 consumer saw, as it happened, each record whole; under
//                 gdb, where the firmware loaded the driver
//   debugcon      the firmware's debug port (0x402), kept for diagnosis
// The player writes nothing on a UART between the two delimiters, so what
// lies between them is the driver's own text.
//
// The boot is parsed straight into a BootRecord (platform "qemu"); what only
// real firmware shows is in its QemuRunInfo.
#pragma once

#include "Record/BootRecord.h"
#include "Scenario/Scenario.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qor::emu {

// A scenario key real firmware cannot honour, a scenario past a limit of the
// platform player, or a path QEMU cannot be told; the message names it.
class QemuRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// QEMU, OVMF or the platform player is missing or cannot be started, or the
// player's answers did not arrive whole.
class QemuUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The firmware's LoadImage refused the driver image: no boot of it ran.
class QemuImageRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The longest host time one boot on QEMU may be given.
inline constexpr std::chrono::seconds kMaxQemuTimeout{86'400};

// Where the firmware loaded the driver of a boot under gdb, told by the
// platform player before the driver's entry runs; the player waits until
// the byte at releaseAddress is cleared.
struct QemuDebugWait {
  std::uint64_t imageBase = 0;
  std::uint64_t releaseAddress = 0;
  std::filesystem::path socket;  // QEMU's gdb stub, a unix socket in the boot's private folder
};

struct QemuOptions {
  std::string image = "efi";  // the driver image, as a boot's image choice
  std::string platformImage;  // empty: the build's QorPlatformDxe.efi
  std::string accel = "auto"; // auto (KVM when it works, else TCG), kvm, tcg
  std::chrono::milliseconds timeout{120'000};  // host time of one boot; past it the boot is a hang
  bool keepWorkDirectory = false;              // keep the boot volume and captures (for diagnosis)
  // A boot under gdb (qorvr boot --on qemu --gdb): QEMU's gdb stub listens on
  // a unix socket in the boot's private folder, the player waits for the
  // debugger after LoadImage, this is called once it does, and the boot has
  // no host-time limit.
  std::function<void(const QemuDebugWait&)> onDebugWait;
  // While it answers true the debugger runs; once it has ended, the boot
  // gets `timeout` of host time from then on to finish.
  std::function<bool()> debuggerRunning;
};

// Why --on qemu refuses a scenario before anything starts: the first key
// the scenario file set that real firmware cannot honour, or a value past a
// limit of the platform player (the limit named); nothing when it can boot.
// Decided from the keys the scenario reader saw set (Scenario::keysSet), not
// by reading the file again.
std::optional<std::string> qemuRefusal(const Scenario& scenario);

// A value for one of QEMU's key=value options: every ',' doubled, so the
// value cannot end and start another option. Throws QemuRefusal for text
// no option value can carry (a NUL, a line end).
std::string qemuOptionValue(std::string_view value);

// The name of a directory as a "fat:" drive can take it. The drive takes
// the directory's name after its last ':' and reads options between
// colons, so a name holding ':' cannot be given (QemuRefusal, naming it);
// commas are doubled as in every option value.
std::string qemuFatDirectory(std::string_view directory);

// What one QEMU command line names; paths as QEMU opens them (relative to
// its working directory).
struct QemuCommandParts {
  std::string qemu = "qemu-system-x86_64";
  std::string accel = "tcg";        // "kvm" or "tcg"
  std::string firmwareCode;         // OVMF_CODE, read-only
  std::string firmwareVars;         // the boot's own copy of OVMF_VARS
  std::string volume;               // the boot volume's directory
  std::string com1;                 // capture files
  std::string com2;
  std::string debugcon;
  std::string answers;
  std::string gdbSocket;            // QEMU's gdb stub on this unix socket (empty: none)
};

// The command line: every part that names a file passes through
// qemuOptionValue or qemuFatDirectory, so nothing a part holds becomes an
// option. Throws QemuRefusal for a part that cannot be given.
std::vector<std::string> qemuCommandLine(const QemuCommandParts& parts);

// Boots the scenario on QEMU. Throws QemuRefusal for a key or a value real
// firmware cannot honour (before anything starts), QemuUnavailable when
// QEMU, OVMF or an image is missing or the player's answers did not arrive
// whole, QemuImageRefused when the firmware did not load the driver.
BootRecord bootOnQemu(const Scenario& scenario, const QemuOptions& options);

// The platform player's image bytes with the scenario's block written into
// its data. Throws QemuUnavailable when the image has no single block of
// this layout.
std::string platformImageFor(const std::filesystem::path& image, const Scenario& scenario,
                             bool waitForDebugger = false);

// What one boot left in its captures.
struct QemuCaptures {
  std::string com1;
  std::string com2;
  std::string answers;  // the answer port
};

// How the machine ended, as the runner saw it.
enum class QemuStop : std::uint8_t {
  Done,        // the player wrote its last record
  Breakpoint,  // the firmware printed its exception banner
  Hung,        // no end within the host time given
  Ended,       // QEMU ended before the player's last record
};

// The boot record of one boot's captures (exposed for tests). Throws
// QemuUnavailable when the answers are not whole: a line that is not a
// record, a record out of sequence or of the wrong size, or (for a boot
// that reached its end) a Done record that does not count them all.
BootRecord qemuRecordFromCaptures(const QemuCaptures& captures, QemuStop stop, const std::string& reason);

// One answer record as the player writes it (exposed for tests): the
// prefix, the header with this sequence number and the payload in hex.
std::string qemuAnswerLine(std::uint16_t tag, std::uint32_t sequence, std::string_view payload);

// The emulated machine nearest to QEMU's q35 for the same scenario: no
// chipset window behind 00:1F.1, no super-I/O at 0x4E, byte 0xFC of
// 00:00.0 as QEMU showed it.
Scenario emulatorScenarioForQemu(const Scenario& scenario, const BootRecord& qemu);

}  // namespace qor::emu
