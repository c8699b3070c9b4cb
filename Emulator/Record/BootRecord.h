// The boot record: what one boot did, as plain data. Every firmware service
// appends typed events while the image calls it, the consumer appends what
// it called and what it got back, and the boot runner adds a snapshot of
// the machine and the outcome when the boot ends. Everything after a boot
// (report, comparison, sweeps) reads only this record; it holds no pointer
// into a live machine or firmware, and it survives toJson/fromJson exactly,
// so a boot run in another process (or on another firmware) can hand it
// over as text.
//
// Sections a boot cannot fill (a boot on real firmware has no I/O trace and
// no pool accounting) are std::nullopt; renderers show them as absent,
// never as zero.
#pragma once

#include "Machine/Snapshot.h"
#include "Machine/Trace.h"
#include "Record/Outcome.h"

#include <Uefi.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qor::emu {

// Who the firmware was serving when an event happened: the image's entry
// (with its library constructors), or the consumer's calls afterwards.
enum class Phase : std::uint8_t { Entry, Consumer };

// --- Events -------------------------------------------------------------

// PlatformInfo.GetPlatformData: the block served (its identifier), or none.
struct PlatformDataEvent {
  static constexpr const char* kKind = "platform_data";
  Phase phase = Phase::Entry;
  EFI_STATUS status = EFI_SUCCESS;
  bool injected = false;                    // the status came from a scenario fault
  std::optional<std::uint16_t> platformId;  // nullopt: no block was handed out
};

// PlatformInfo.IsFeatureSupported: the byte answered.
struct FeatureEvent {
  static constexpr const char* kKind = "feature";
  Phase phase = Phase::Entry;
  std::uint64_t featureCode = 0;
  std::uint8_t answer = 0;
};

// How GetString answered.
enum class SetupAnswer : std::uint8_t {
  Served,        // the value copied, *Size written, the status of the store
  NullArgument,  // a NULL namespace, name or size pointer
  NotFound,      // no such string in that namespace
  TooSmall,      // the size offered is below the value's; *Size says what it needs
  NullBuffer,    // a NULL buffer for a value that is not empty
  Failed,        // an injected status; nothing written
};

// SetupString.GetString: the name asked for, the size offered and answered.
struct SetupStringEvent {
  static constexpr const char* kKind = "setup_string";
  Phase phase = Phase::Entry;
  std::string name;                          // "(null)" for a NULL name
  bool setupNamespace = false;               // asked in the setup namespace
  std::optional<std::uint16_t> offeredSize;  // nullopt: NULL size pointer
  std::optional<std::uint16_t> answeredSize; // *Size when the call wrote it
  EFI_STATUS status = EFI_SUCCESS;
  bool injected = false;
  std::vector<std::uint8_t> value;  // bytes copied into the caller's buffer
  SetupAnswer answer = SetupAnswer::Served;
};

// CpuInfo.GetCpuSummary: the socket count served, or a NULL summary.
struct CpuSummaryEvent {
  static constexpr const char* kKind = "cpu_summary";
  Phase phase = Phase::Entry;
  EFI_STATUS status = EFI_SUCCESS;
  bool injected = false;
  bool nullSummary = false;                  // success with *Summary = NULL
  std::optional<std::uint8_t> socketCount;   // the summary handed out
};

// What GetSocketRecord handed out for one index.
enum class SocketAnswer : std::uint8_t {
  Rating,      // a record whose SocketData carries PowerRating
  Empty,       // a record with SocketData NULL (unpopulated socket)
  NullRecord,  // success with *Record = NULL
  Failed,      // an error or warning status; *Record not written
};

struct SocketRecordEvent {
  static constexpr const char* kKind = "socket_record";
  Phase phase = Phase::Entry;
  std::optional<std::uint32_t> index;  // nullopt: NULL index pointer
  EFI_STATUS status = EFI_SUCCESS;
  bool injected = false;
  SocketAnswer answer = SocketAnswer::Failed;
  std::optional<std::uint64_t> rating;  // PowerRating when answer is Rating
};

// One protocol interface installed or uninstalled (one event per GUID of a
// multiple-interface call), with the status of the call: a refused call
// leaves one event per GUID it named, carrying the error.
struct ProtocolEvent {
  static constexpr const char* kKind = "protocol";
  Phase phase = Phase::Entry;
  bool install = true;
  EFI_GUID guid{};
  std::uint64_t handle = 0;  // handle number (from 1); 0 when the call was refused before one existed
  bool imageHandle = false;  // the handle is the image's
  std::string by;            // "image" or "firmware"
  EFI_STATUS status = EFI_SUCCESS;
  bool injected = false;
  std::uint64_t interface = 0;  // the interface pointer of the pair
  std::string service;          // the boot service called ("InstallMultipleProtocolInterfaces", ...); empty when by firmware
  // The pair's place in its call: the events of one call are consecutive,
  // `pair` counting from 0 to `pairs` - 1. A call naming no pair at all
  // leaves one event of `pairs` 0, with a zero GUID and interface.
  std::uint32_t pair = 0;
  std::uint32_t pairs = 1;
  // Why a refused call was refused, when it was not injected: "NULL handle"
  // and "no such handle" on every pair of the call; "already on the handle"
  // (install) and "not on the handle" (uninstall) on the pair found so.
  std::string reason;
};

// BootServices.LocateProtocol.
struct LocateEvent {
  static constexpr const char* kKind = "locate";
  Phase phase = Phase::Entry;
  std::optional<EFI_GUID> guid;  // nullopt: NULL GUID pointer
  EFI_STATUS status = EFI_SUCCESS;
  bool injected = false;
};

// SetDebugMask / GetDebugMask of the image's debug mask protocol.
struct DebugMaskEvent {
  static constexpr const char* kKind = "debug_mask";
  Phase phase = Phase::Consumer;
  bool set = false;                    // SetDebugMask; else GetDebugMask
  bool nullOut = false;                // GetDebugMask with a NULL out pointer
  std::optional<std::uint64_t> value;  // the mask set, or the mask read back
  EFI_STATUS status = EFI_SUCCESS;
};

// AllocatePool / FreePool.
struct PoolEvent {
  static constexpr const char* kKind = "pool";
  Phase phase = Phase::Entry;
  bool allocate = true;
  std::uint64_t serial = 0;  // allocation number (from 1); 0 for a free of unknown pool
  std::uint64_t size = 0;
  std::uint32_t type = 0;    // EFI_MEMORY_TYPE
  EFI_STATUS status = EFI_SUCCESS;
  std::string reason;        // why a call failed: "injected", "allocation N fails", "freed twice", ...
};

// RaiseTPL / RestoreTPL.
struct TplEvent {
  static constexpr const char* kKind = "tpl";
  Phase phase = Phase::Entry;
  bool raise = true;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
};

// The socket count CpuInfo.GetCpuSummary reports from now on, changed
// between the consumer's list calls (never more than the sockets
// configured).
struct SocketCountEvent {
  static constexpr const char* kKind = "socket_count";
  Phase phase = Phase::Consumer;
  std::uint8_t socketCount = 0;
};

// A member of a table or protocol the firmware does not provide.
struct UnexpectedCallEvent {
  static constexpr const char* kKind = "unexpected_call";
  Phase phase = Phase::Entry;
  std::string member;  // "BootServices.Stall"
};

// A call of the consumer into the image, or a step of the consumer.
struct ConsumerCallEvent {
  static constexpr const char* kKind = "consumer_call";
  std::string call;                    // "LocateProtocol", "GetVersion", "GetVrSettingList"
  std::optional<EFI_STATUS> status;    // calls that answer a status
  std::optional<std::uint64_t> value;  // GetVersion's answer, the head pointer of a list
};

// The image's entry returned.
struct EntryEvent {
  static constexpr const char* kKind = "entry";
  EFI_STATUS status = EFI_SUCCESS;
};

using BootEvent = std::variant<PlatformDataEvent, FeatureEvent, SetupStringEvent, CpuSummaryEvent, SocketRecordEvent,
                               ProtocolEvent, LocateEvent, DebugMaskEvent, PoolEvent, TplEvent, UnexpectedCallEvent,
                               ConsumerCallEvent, EntryEvent, SocketCountEvent>;

// --- Snapshots ----------------------------------------------------------

// One pool allocation, kept after it is freed.
struct PoolBlock {
  std::uint64_t serial = 0;  // allocation number, from 1
  std::uintptr_t address = 0;
  std::size_t size = 0;
  EFI_MEMORY_TYPE type = EfiBootServicesData;
  bool freed = false;
  std::string phase;  // "entry" or "consumer"
};

// One protocol interface in the handle database.
struct ProtocolRecord {
  std::size_t handleIndex = 0;  // handles numbered in creation order, from 1
  std::uintptr_t handle = 0;
  EFI_GUID guid{};
  std::uintptr_t interface = 0;
  std::string installedBy;      // "firmware" or "image"
  bool onImageHandle = false;
};

// One node of the setting list as the consumer read it.
struct NodeView {
  std::uintptr_t address = 0;
  std::array<std::uint8_t, 16> bytes{};
  bool inImage = false;  // the static head node lives in the image

  [[nodiscard]] std::uint8_t enabled() const { return bytes[0]; }
  [[nodiscard]] std::uint8_t settingCount() const { return bytes[1]; }
  [[nodiscard]] std::uint16_t setting() const { return static_cast<std::uint16_t>(bytes[2] | (bytes[3] << 8)); }
  [[nodiscard]] std::uint16_t reserved() const { return static_cast<std::uint16_t>(bytes[4] | (bytes[5] << 8)); }
  [[nodiscard]] std::uint8_t deviceAddress() const { return bytes[6]; }
  [[nodiscard]] std::uint8_t deviceGroup() const { return bytes[7]; }
  [[nodiscard]] std::uint64_t next() const;
};

// One GetVrSettingList call of the consumer.
struct ListCall {
  EFI_STATUS status = EFI_SUCCESS;
  std::uintptr_t head = 0;   // 0 when the call did not write the out pointer
  bool headWritten = false;  // the call wrote the out pointer (the consumer fills it with a pattern first)
  bool nullOut = false;      // the consumer passed a NULL out pointer
  std::vector<NodeView> nodes;
  std::string walkError;  // set when a Next pointer led outside known memory or looped
};

// The image that booted.
struct ImageInfo {
  std::string kind;  // "host", "pe32+", or what the boot names it
  std::string path;
  std::uint64_t loadAddress = 0;
  std::uint64_t size = 0;  // bytes in memory (SizeOfImage; the host image's mapping)
  std::uint64_t relocations = 0;
  std::optional<std::uint64_t> fileSize = std::nullopt;  // bytes of the file booted; nullopt where not known
};

// One frame of the image where a boot stopped, as its debug information
// names it: `address` is image-relative (the stopped instruction, or a
// return address); an inlined call is a frame of its own at the same
// address. `function` and `file` are empty (`line` 0) where it says nothing.
struct StopFrame {
  std::uint64_t address = 0;
  std::string function;
  std::string file;
  std::uint32_t line = 0;

  bool operator==(const StopFrame&) const = default;
};

// How the boot ended. Each detail is present only when the boot showed it.
struct Outcome {
  OutcomeKind kind = OutcomeKind::Ran;
  std::optional<std::string> reason;
  std::optional<std::uint64_t> instructionPointer;
  std::optional<std::string> lastAccess;                     // hung: the register it was polling
  std::optional<int> signal;                                 // crashed: the host signal
  std::optional<std::uint64_t> faultAddress;                 // crashed: the address it touched
  std::optional<std::map<std::string, std::uint64_t>> registers;  // crashed: "rip", "rsp", ...
  std::optional<int> exitCode;                               // exited: the status it asked for
  // Where in the image it stopped, innermost first, to the image's entry:
  // present when the boot stopped in the image and its symbols were found.
  std::optional<std::vector<StopFrame>> frames;
};

// What the consumer saw after the entry returned.
struct ConsumerView {
  bool protocolInstalled = false;        // the setting-list protocol, installed by the image
  std::optional<std::uint32_t> version;  // GetVersion
  std::vector<ListCall> listCalls;       // GetVrSettingList calls, in order
  bool debugMaskProtocol = false;        // on the image handle
  std::optional<std::uint64_t> debugMaskRevision;
  std::optional<std::uint64_t> debugMask;  // GetDebugMask after any SetDebugMask
};

// What the HOB list builder placed in the configuration table.
struct HobListInfo {
  bool inConfigurationTable = false;
  std::optional<std::uint64_t> debugLevel;  // the generic-variable GUID HOB's item
  bool debugLevelReadable = false;          // that HOB is long enough and reachable by a bounded walk
};

// What a boot in real firmware (QEMU with OVMF) showed beside what both
// kinds of boot show.
struct QemuRunInfo {
  std::string machine;                     // "q35 with OVMF"
  std::string accel;                       // "kvm" or "tcg"
  double hostSeconds = 0;                  // host time of the boot
  std::string firmwareConsole;             // COM1 outside the driver's text
  std::string exceptionBanner;             // the firmware's banner of a stop
  std::string workDirectory;               // the kept boot volume and captures, when kept
  std::optional<std::uint8_t> pciFc;       // byte 0xFC of 00:00.0 on that machine
  std::optional<EFI_STATUS> loadStatus;    // the firmware's LoadImage of the driver
  std::uint64_t answerRecords = 0;         // records of the platform player that arrived
};

struct BootRecord {
  // 2: the events carry what the call log is rendered from (an install's
  // pair and reason, GetString's answer, the socket count event); a record
  // of format 1 lacks it and is refused by name.
  static constexpr int kFormat = 2;
  int format = kFormat;
  std::string platform = "emulator";  // "emulator" or "qemu"
  std::string scenario;               // the scenario's source name
  ImageInfo image;
  Outcome outcome;
  std::optional<EFI_STATUS> entryStatus;  // nullopt: the entry never returned
  ConsumerView consumer;
  std::vector<BootEvent> events;          // in the order they happened
  // Virtual time of each event in nanoseconds, parallel to events (empty
  // where the boot had no virtual clock).
  std::vector<std::uint64_t> eventTimesNs;
  // The firmware's state at the end of the boot; nullopt where not known.
  std::optional<std::vector<ProtocolRecord>> database;
  std::optional<std::vector<PoolBlock>> pool;
  std::optional<std::uint64_t> finalTpl;
  std::optional<HobListInfo> hobList;
  std::vector<std::string> faults;  // faults of the image the firmware, the consumer and the machine saw
  std::optional<MachineSnapshot> machine;
  std::optional<QemuRunInfo> qemu;  // only a boot in real firmware has it
  // A coverage run's boot: the image-relative addresses of line-table
  // statements its line probe saw this boot reach and no earlier boot of
  // the same boot process (each breakpoint fires once per process), sorted;
  // nullopt for a boot without the probe.
  std::optional<std::vector<std::uint64_t>> linesReached;

  // The events of one type, in order.
  template <typename Event>
  [[nodiscard]] std::vector<Event> eventsOf() const {
    std::vector<Event> out;
    for (const auto& e : events) {
      if (const auto* p = std::get_if<Event>(&e)) {
        out.push_back(*p);
      }
    }
    return out;
  }
  // The UART at a base, or nullptr.
  [[nodiscard]] const UartSnapshot* uart(std::uint16_t base) const;
};

// Lower-case names of the enums, as the JSON forms carry them.
const char* phaseName(Phase phase);
const char* socketAnswerName(SocketAnswer answer);

// The record in a compact binary form, for a boot process to hand its
// parent (JSON stays the file format). decodeRecord throws
// std::invalid_argument for bytes that are not one whole record.
std::string encodeRecord(const BootRecord& record);
BootRecord decodeRecord(std::string_view bytes);

// The record as one JSON document, and back. fromJson throws
// std::invalid_argument for a document that is not a boot record.
nlohmann::json toJson(const BootRecord& record);
BootRecord fromJson(const nlohmann::json& document);

// Structural equality of two records (every field, every event).
bool operator==(const BootRecord& a, const BootRecord& b);

}  // namespace qor::emu
