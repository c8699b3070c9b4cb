// fuzz_hob_walk: the debug print level library's constructor over a fuzzed
// HOB list placed in the system table's configuration table.
//
// Input:
//   byte 0     bits 0-1  task priority the image runs at: APPLICATION,
//                        CALLBACK, NOTIFY, HIGH_LEVEL
//              bits 2-4  configuration table: 0 the HOB list alone; 1 an
//                        entry named by the generic-variable GUID before it; 2 a HOB list entry with a
//                        NULL VendorTable before a second one holding the
//                        list; 3 only a foreign entry; 4 no configuration
//                        tables; 5 the list, then a second HOB list entry
//                        that must never be read; 6, 7 as 0
//              bit 5     InstallMultipleProtocolInterfaces answers
//                        EFI_OUT_OF_RESOURCES
//   bytes 1-4  CMOS bytes 0x7A to 0x7D
//   the rest   the HOB list, copied into a heap block of exactly its size
//
// The handoff HOB that leads a list is the platform's own record of where
// the list ends: when the input starts with one, the harness keeps its
// EfiEndOfHobList inside the block (the fuzzed field taken as an offset
// into it), as the producer of a real list fills it in. A list too short
// for the handoff HOB its first header claims, or for one header, is
// refused. Everything else of the list is the input's.
//
// The harness walks the list itself first, as the library's walk is meant
// to go (a list not led by a handoff HOB is not walked; nothing at or past
// the handoff's end address is read; stop at the end HOB, at a HobLength
// below 8 or at a HOB running past the end address; pass over a GUID HOB
// shorter than 32 bytes; take the item of the first generic-variable GUID
// HOB), and from that knows the mask and whether CMOS is read.
//
// The boot services are the emulator's (FuzzFirmware.h): the harness reads
// the probe, the install and the uninstall back from the events of its
// task priority and handle database.
//
// The library's translation unit is part of this one, so its module state
// (mDebugLevel, mDebugLevelSettled, mDebugSystemTable) is set back to the
// image's start values before every input, as a fresh load of the image
// would have it.
#include "FuzzSupport.h"

#include "FuzzFirmware.h"
#include "Uefi/Uefi.h"

#include <memory>
#include <optional>
#include <vector>

#include <EmulatorBridge.h>

#include "DebugPrintLevelLib.cpp"

namespace qor::emu::fuzz {
namespace {

constexpr std::uint8_t kCmosIndexPort = 0x70;
constexpr std::uint8_t kCmosDataPort = 0x71;
constexpr std::uint8_t kCmosFirst = 0x7A;

constexpr EFI_TPL kTpls[] = {TPL_APPLICATION, TPL_CALLBACK, TPL_NOTIFY, TPL_HIGH_LEVEL};
constexpr EFI_GUID kForeignGuid = {0x1F0C4A11, 0x2B3C, 0x4D5E, {0x8F, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}};
constexpr EFI_GUID kGenericVariableGuid = EFI_GENERIC_VARIABLE_GUID;
constexpr EFI_GUID kDebugMaskGuid = EFI_DEBUG_MASK_PROTOCOL_GUID;

std::uint16_t le16(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

// The mask the walk of a list finds, if any. `limit` is the offset of the
// handoff HOB's end address; every byte read lies below it.
std::optional<std::uint32_t> walk(std::span<const std::uint8_t> list, bool handoff, std::size_t limit) {
  if (!handoff) return std::nullopt;
  for (std::size_t offset = 0;;) {
    if (limit - offset < 8) return std::nullopt;
    const std::uint16_t type = le16(list, offset);
    const std::uint16_t length = le16(list, offset + 2);
    if (type == EFI_HOB_TYPE_END_OF_HOB_LIST || length < 8 || length > limit - offset) return std::nullopt;
    if (type == EFI_HOB_TYPE_GUID_EXTENSION && length >= 32 &&
        std::memcmp(list.data() + offset + 8, &kGenericVariableGuid, sizeof(EFI_GUID)) == 0) {
      std::uint32_t level = 0;
      std::memcpy(&level, list.data() + offset + 24, sizeof(level));
      return level;
    }
    offset += length;
  }
}

// The CMOS the constructor sees during one input.
struct Platform {
  std::uint8_t cmos[4] = {};
  std::uint8_t cmosIndex = 0;
  bool cmosIndexWritten = false;
  std::vector<std::uint8_t> cmosReads;  // indexes read through the data port, in order
};

Platform gPlatform;

// The priority probes: each a raise to TPL_HIGH_LEVEL answered by a restore
// of the level it raised from. The number of probes made.
unsigned checkProbes(const HarnessFirmware& fw) {
  const auto tpls = fw.eventsOf<TplEvent>();
  if (tpls.size() % 2 != 0) fail("{} TPL calls: a raise without its restore", tpls.size());
  for (std::size_t i = 0; i < tpls.size(); i += 2) {
    const TplEvent& raise = tpls[i];
    const TplEvent& restore = tpls[i + 1];
    if (!raise.raise || restore.raise) fail("TPL call {} is not a raise followed by a restore", i + 1);
    if (raise.to != TPL_HIGH_LEVEL) fail("RaiseTPL({}) where the probe raises to TPL_HIGH_LEVEL", raise.to);
    if (restore.to != raise.from) fail("RestoreTPL({}) where RaiseTPL answered {}", restore.to, raise.from);
  }
  return static_cast<unsigned>(tpls.size() / 2);
}

// The one interface the library installs or uninstalls: gEfiDebugMaskProtocolGuid
// on the image handle, in a call of one pair.
ProtocolEvent checkProtocolCall(const HarnessFirmware& fw, bool install, const char* service) {
  std::vector<ProtocolEvent> calls;
  for (const auto& e : fw.eventsOf<ProtocolEvent>()) {
    if (e.install == install) calls.push_back(e);
  }
  if (calls.size() != 1) fail("{} {} events, expected one", calls.size(), service);
  const ProtocolEvent call = calls.front();
  if (!(call.guid == kDebugMaskGuid)) fail("{}: the GUID is not gEfiDebugMaskProtocolGuid", service);
  if (!call.imageHandle || call.by != "image") fail("{} not on the image handle", service);
  return call;
}

}  // namespace
}  // namespace qor::emu::fuzz

// The emulator bridge of IoLibEmulator: a CMOS at 0x70/0x71 and nothing else.
extern "C" uint32_t QorEmuPortRead(uint16_t Port, uint8_t Width) {
  using namespace qor::emu::fuzz;
  if (Port != kCmosDataPort || Width != 1) fail("port read of {:#x} width {}", Port, Width);
  if (!gPlatform.cmosIndexWritten) fail("CMOS data port read before an index was written");
  gPlatform.cmosIndexWritten = false;
  gPlatform.cmosReads.push_back(gPlatform.cmosIndex);
  if (gPlatform.cmosIndex < kCmosFirst || gPlatform.cmosIndex >= kCmosFirst + 4) {
    fail("CMOS byte {:#x} read", gPlatform.cmosIndex);
  }
  return gPlatform.cmos[gPlatform.cmosIndex - kCmosFirst];
}

extern "C" void QorEmuPortWrite(uint16_t Port, uint8_t Width, uint32_t Value) {
  using namespace qor::emu::fuzz;
  if (Port != kCmosIndexPort || Width != 1) fail("port write of {:#x} width {}", Port, Width);
  gPlatform.cmosIndex = static_cast<std::uint8_t>(Value & 0x7F);
  gPlatform.cmosIndexWritten = true;
}

extern "C" uint32_t QorEmuMmioRead32(uint64_t Address) { qor::emu::fuzz::fail("MMIO read of {:#x}", Address); }
extern "C" void QorEmuMmioWrite32(uint64_t Address, uint32_t) { qor::emu::fuzz::fail("MMIO write of {:#x}", Address); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qor::emu;
  using namespace qor::emu::fuzz;

  InputReader input({data, size});
  const std::uint8_t control = input.u8();
  gPlatform = Platform{};
  const EFI_TPL startTpl = kTpls[control & 3];
  const unsigned tableShape = (control >> 2) & 7;
  const EFI_STATUS installStatus = (control & 0x20) != 0 ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  for (auto& byte : gPlatform.cmos) byte = input.u8();
  const std::span<const std::uint8_t> listBytes = input.rest();

  // Shapes 2, 3 and 4 offer no HOB list: the first HOB list entry of shape 2
  // has a NULL VendorTable, and the scan stops at the first HOB list entry.
  const bool listReachable = tableShape != 2 && tableShape != 3 && tableShape != 4;
  if (listBytes.size() < sizeof(EFI_HOB_GENERIC_HEADER)) return -1;
  const bool handoff = le16(listBytes, 0) == EFI_HOB_TYPE_HANDOFF &&
                       le16(listBytes, 2) >= sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  if (handoff && listBytes.size() < sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) return -1;

  // The HOB list in a block of exactly its size; the unused second HOB list
  // of shape 5 in a block of none.
  auto list = std::make_unique<std::uint8_t[]>(listBytes.size());
  std::memcpy(list.get(), listBytes.data(), listBytes.size());
  auto nothing = std::make_unique<std::uint8_t[]>(0);
  std::size_t limit = 0;
  if (handoff) {
    constexpr std::size_t kEndField = OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList);
    std::uint64_t field = 0;
    std::memcpy(&field, list.get() + kEndField, sizeof(field));
    limit = static_cast<std::size_t>(field % (listBytes.size() + 1));
    const std::uint64_t end = reinterpret_cast<std::uintptr_t>(list.get()) + limit;
    std::memcpy(list.get() + kEndField, &end, sizeof(end));
  }
  const std::optional<std::uint32_t> found = walk({list.get(), listBytes.size()}, handoff, limit);

  const EFI_GUID hobListGuid = HOB_LIST_GUID;
  std::vector<EFI_CONFIGURATION_TABLE> tables;
  switch (tableShape) {
    case 1:
      tables = {{kGenericVariableGuid, nothing.get()}, {hobListGuid, list.get()}};
      break;
    case 2:
      tables = {{hobListGuid, nullptr}, {hobListGuid, list.get()}};
      break;
    case 3:
      tables = {{kForeignGuid, list.get()}};
      break;
    case 4:
      break;
    case 5:
      tables = {{hobListGuid, list.get()}, {hobListGuid, nothing.get()}};
      break;
    default:
      tables = {{hobListGuid, list.get()}};
      break;
  }

  HarnessFirmwareConfig config;
  config.tpl = startTpl;
  config.tables.entries = tables;
  if (installStatus != EFI_SUCCESS) {
    config.faults.push_back({.target = "BootServices.InstallMultipleProtocolInterfaces", .status = installStatus});
  }
  HarnessFirmware fw(config);
  EFI_SYSTEM_TABLE& systemTable = *fw.systemTable();
  const EFI_HANDLE imageHandle = fw.imageHandle();

  // The library's state as the image defines it.
  mDebugLevel = 0;
  mDebugLevelSettled = FALSE;
  mDebugSystemTable = nullptr;

  if (GetDebugPrintErrorLevel() != 0) fail("GetDebugPrintErrorLevel before the constructor is not InitialDebugLevel");

  const EFI_STATUS status = DebugPrintLevelLibConstructor(imageHandle, &systemTable);
  fw.check();
  fw.allowOnly<TplEvent, ProtocolEvent>("the constructor");

  // What the constructor must have done.
  const std::optional<std::uint32_t> hobLevel = listReachable ? found : std::nullopt;
  const bool cmosDecides = !hobLevel && startTpl <= TPL_CALLBACK;
  const std::uint32_t cmosLevel = static_cast<std::uint32_t>(gPlatform.cmos[0]) | (gPlatform.cmos[1] << 8) |
                                  (gPlatform.cmos[2] << 16) | (static_cast<std::uint32_t>(gPlatform.cmos[3]) << 24);
  const std::uint32_t level = hobLevel ? *hobLevel : cmosDecides ? cmosLevel : 0;

  if (status != installStatus) {
    fail("constructor returned {:#x}, the install answered {:#x}", status, installStatus);
  }
  const ProtocolEvent install = checkProtocolCall(fw, true, "InstallMultipleProtocolInterfaces");
  if (install.status != installStatus) fail("the install answered {:#x}, not {:#x}", install.status, installStatus);
  const auto installed = fw.database().find(kDebugMaskGuid);
  if (installed.size() != (installStatus == EFI_SUCCESS ? 1u : 0u)) {
    fail("{} interfaces of EFI_DEBUG_MASK_PROTOCOL in the database", installed.size());
  }
  if (!installed.empty() && installed.front().interface != reinterpret_cast<std::uintptr_t>(&mDebugMask)) {
    fail("interface {:#x} is not mDebugMask", installed.front().interface);
  }
  if (mDebugSystemTable != &systemTable) fail("mDebugSystemTable is not the system table handed over");
  if (mDebugLevel != level) fail("mask {:#x}, expected {:#x}", mDebugLevel, level);
  if ((mDebugLevelSettled != FALSE) != (hobLevel || cmosDecides)) {
    fail("level settled {} where the HOB {} and CMOS {}", mDebugLevelSettled, hobLevel ? "decided" : "did not decide",
         cmosDecides ? "decided" : "did not decide");
  }
  const unsigned probes = hobLevel ? 0 : 1;
  const unsigned made = checkProbes(fw);
  if (made != probes) fail("{} probes of the TPL, expected {}", made, probes);
  if (fw.tpl() != startTpl) fail("TPL left at {}, the image runs at {}", fw.tpl(), startTpl);
  const std::vector<std::uint8_t> cmosReads =
      cmosDecides ? std::vector<std::uint8_t>{0x7A, 0x7B, 0x7C, 0x7D} : std::vector<std::uint8_t>{};
  if (gPlatform.cmosReads != cmosReads) fail("CMOS read {} times, not as the level needs", gPlatform.cmosReads.size());

  // EFI_DEBUG_MASK_PROTOCOL answers the same mask without looking again.
  UINTN mask = ~static_cast<UINTN>(0);
  if (mDebugMask.GetDebugMask(&mDebugMask, &mask) != EFI_SUCCESS || mask != level) {
    fail("GetDebugMask gave {:#x}, expected {:#x}", mask, level);
  }
  if (mDebugMask.GetDebugMask(&mDebugMask, nullptr) != EFI_INVALID_PARAMETER) {
    fail("GetDebugMask with a NULL pointer is not EFI_INVALID_PARAMETER");
  }
  if (GetDebugPrintErrorLevel() != level) fail("a second query changed the mask");
  if (gPlatform.cmosReads != cmosReads) fail("a second query read CMOS again");

  // The destructor takes back what the constructor installed; after a
  // refused install there is nothing on the image handle to take back, and
  // the database says so.
  const EFI_STATUS uninstallStatus = installStatus == EFI_SUCCESS ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  const unsigned probesBefore = checkProbes(fw);
  const EFI_STATUS destructorStatus = DebugPrintLevelLibDestructor(imageHandle, &systemTable);
  fw.check();
  fw.allowOnly<TplEvent, ProtocolEvent>("the destructor");
  const ProtocolEvent uninstall = checkProtocolCall(fw, false, "UninstallMultipleProtocolInterfaces");
  if (destructorStatus != uninstallStatus || uninstall.status != uninstallStatus) {
    fail("the destructor returned {:#x} and the uninstall answered {:#x}, expected {:#x}", destructorStatus,
         uninstall.status, uninstallStatus);
  }
  if (!fw.database().find(kDebugMaskGuid).empty()) fail("EFI_DEBUG_MASK_PROTOCOL left in the database");
  if (checkProbes(fw) != probesBefore) fail("the destructor probed the TPL");
  return 0;
}
