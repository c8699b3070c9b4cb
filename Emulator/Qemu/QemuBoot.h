// Booting the driver image in real UEFI firmware: QEMU's q35 machine with
// OVMF, the platform player (QorPlatformDxe.efi) as the boot volume's
// default boot file playing the scenario's platform, the driver next to it.
//
// What is on each channel:
//   COM1 (0x3F8)  the firmware's console, then the driver's text between the
//                 player's "QORPLAT driver-begin" and "driver-end" lines, then
//                 the player's observation lines; the firmware's exception
//                 banner when the driver stops at a breakpoint
//   COM2 (0x2F8)  the firmware's console and the driver's text, delimited
//                 the same way
//   debugcon      the firmware's debug port (0x402), kept for diagnosis
// The player prints nothing between the two delimiters, so what lies
// between them on a UART is the driver's own text.
#pragma once

#include "Boot/Boot.h"
#include "Record/BootRecord.h"
#include "Scenario/Scenario.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qor::emu {

// A scenario key real firmware cannot honour; the message names the key.
class QemuRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// QEMU, OVMF or the platform player is missing or cannot be started.
class QemuUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct QemuOptions {
  std::string image = "efi";  // the driver image, as BootOptions::image
  std::string platformImage;  // empty: the build's QorPlatformDxe.efi
  std::string accel = "auto"; // auto (KVM when it works, else TCG), kvm, tcg
  std::chrono::milliseconds timeout{120'000};  // host time of one boot; past it the boot is a hang
  bool keepWorkDirectory = false;              // keep the boot volume and captures (for diagnosis)
};

enum class QemuOutcome { Ran, Breakpoint, Hung, Failed };

// A UART's registers as the player read them back after the consumer.
struct UartReadback {
  std::uint8_t lcr = 0;
  std::uint16_t divisor = 0;
  std::uint8_t iir = 0;
  std::uint8_t mcr = 0;
};

struct QemuBootResult {
  QemuOutcome outcome = QemuOutcome::Failed;
  std::string abortReason;
  std::string accel;          // "kvm" or "tcg"
  double hostSeconds = 0;     // host time of the boot
  std::string workDirectory;  // when kept
  std::string scenario;       // the scenario's source name
  std::string imagePath;      // the driver image booted

  std::optional<EFI_STATUS> loadStatus;
  std::optional<EFI_STATUS> entryStatus;  // StartImage: the driver's entry status
  std::optional<std::uint8_t> pciFc;      // byte 0xFC of 00:00.0 on this machine

  bool debugMaskProtocol = false;
  std::uint64_t debugMaskRevision = 0;
  std::optional<EFI_STATUS> setDebugMaskStatus;
  std::optional<EFI_STATUS> getDebugMaskStatus;
  std::optional<std::uint64_t> debugMask;
  std::optional<EFI_STATUS> getDebugMaskNullStatus;

  bool protocolInstalled = false;
  std::optional<std::uint32_t> version;
  std::vector<ListCall> listCalls;  // node addresses are not observable (0)

  // What the platform served the driver and the consumer, in order: the
  // driver's LocateProtocol calls and the answers of the three platform
  // protocols; with the consumer's own calls (debug mask, GetVersion,
  // GetVrSettingList) and the entry's return in between, as they happened.
  std::vector<BootEvent> events;

  std::map<std::uint16_t, UartReadback> uarts;
  std::map<std::uint16_t, std::string> driverText;  // the driver's own text on each UART
  std::string firmwareConsole;                       // COM1 outside the driver's text
  std::string exceptionBanner;                       // the firmware's banner of a stop
  std::map<std::string, std::uint64_t> bannerRegisters;  // "rip", "rsp", ... of that banner
  std::optional<std::uint64_t> setDebugMaskValue;     // the mask the player set
};

// The first scenario key real firmware cannot honour, or nothing.
// The file is read again for the keys it names (a key set to its default
// value is refused too).
std::optional<std::string> qemuRefusedKey(const Scenario& scenario);
std::optional<std::string> qemuRefusedKeyInToml(std::string_view toml);

// Boots the scenario on QEMU. Throws QemuRefusal for a key real firmware
// cannot honour (before anything starts), QemuUnavailable when QEMU, OVMF or
// an image is missing.
QemuBootResult bootOnQemu(const Scenario& scenario, const QemuOptions& options);

// The platform player's image bytes with the scenario's block written into
// its data. Throws QemuUnavailable when the image has no single block of
// this layout.
std::string platformImageFor(const std::filesystem::path& image, const Scenario& scenario);

// Parses the captures of one boot (exposed for tests): the two UART files.
void parseQemuCaptures(const std::string& com1, const std::string& com2, QemuBootResult& result);

// The emulated machine nearest to QEMU's q35 for the same scenario: no
// chipset window behind 00:1F.1, no super-I/O at 0x4E, byte 0xFC of
// 00:00.0 as QEMU showed it.
Scenario emulatorScenarioForQemu(const Scenario& scenario, const QemuBootResult& qemu);

const char* qemuOutcomeName(QemuOutcome outcome);

}  // namespace qor::emu
