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
// The library's translation unit is part of this one, so its module state
// (mDebugLevel, mDebugLevelSettled, mDebugSystemTable) is set back to the
// image's start values before every input, as a fresh load of the image
// would have it.
#include "FuzzSupport.h"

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

// The firmware the constructor sees during one input.
struct Platform {
  EFI_TPL tpl = TPL_APPLICATION;
  EFI_TPL raisedFrom = 0;
  std::uint8_t cmos[4] = {};
  std::uint8_t cmosIndex = 0;
  bool cmosIndexWritten = false;
  std::vector<std::uint8_t> cmosReads;  // indexes read through the data port, in order
  unsigned raises = 0;
  unsigned restores = 0;
  EFI_STATUS installStatus = EFI_SUCCESS;
  unsigned installs = 0;
  unsigned uninstalls = 0;
};

Platform gPlatform;
const EFI_HANDLE kImageHandle = reinterpret_cast<EFI_HANDLE>(static_cast<std::uintptr_t>(0x1000));

EFIAPI EFI_TPL raiseTpl(IN EFI_TPL NewTpl) {
  if (NewTpl != TPL_HIGH_LEVEL) fail("RaiseTPL({}) where the probe raises to TPL_HIGH_LEVEL", NewTpl);
  if (NewTpl < gPlatform.tpl) fail("RaiseTPL({}) below the current level {}", NewTpl, gPlatform.tpl);
  ++gPlatform.raises;
  const EFI_TPL old = gPlatform.tpl;
  gPlatform.raisedFrom = old;
  gPlatform.tpl = NewTpl;
  return old;
}

EFIAPI VOID restoreTpl(IN EFI_TPL OldTpl) {
  if (OldTpl > gPlatform.tpl) fail("RestoreTPL({}) above the current level {}", OldTpl, gPlatform.tpl);
  if (OldTpl != gPlatform.raisedFrom) fail("RestoreTPL({}) where RaiseTPL answered {}", OldTpl, gPlatform.raisedFrom);
  ++gPlatform.restores;
  gPlatform.tpl = OldTpl;
}

// The one interface the library installs: the image handle's address,
// gEfiDebugMaskProtocolGuid and mDebugMask, then NULL.
void checkProtocolPairs(VA_LIST& marker, const char* service) {
  auto* guid = VA_ARG(marker, EFI_GUID*);
  if (!sameGuid(guid, kDebugMaskGuid)) fail("{}: first GUID is not gEfiDebugMaskProtocolGuid", service);
  auto* instance = VA_ARG(marker, VOID*);
  if (instance != &mDebugMask) fail("{}: interface {} is not mDebugMask", service, fmt::ptr(instance));
  if (VA_ARG(marker, EFI_GUID*) != nullptr) fail("{}: the list of pairs does not end after one", service);
}

EFIAPI EFI_STATUS installMultiple(IN OUT EFI_HANDLE* Handle, ...) {
  if (Handle == nullptr || *Handle != kImageHandle) fail("InstallMultipleProtocolInterfaces not on the image handle");
  ++gPlatform.installs;
  VA_LIST marker;
  VA_START(marker, Handle);
  checkProtocolPairs(marker, "InstallMultipleProtocolInterfaces");
  VA_END(marker);
  return gPlatform.installStatus;
}

EFIAPI EFI_STATUS uninstallMultiple(IN EFI_HANDLE Handle, ...) {
  if (Handle != kImageHandle) fail("UninstallMultipleProtocolInterfaces not on the image handle");
  ++gPlatform.uninstalls;
  VA_LIST marker;
  VA_START(marker, Handle);
  checkProtocolPairs(marker, "UninstallMultipleProtocolInterfaces");
  VA_END(marker);
  return EFI_SUCCESS;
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
  using namespace qor::emu::fuzz;

  InputReader input({data, size});
  const std::uint8_t control = input.u8();
  gPlatform = Platform{};
  gPlatform.tpl = kTpls[control & 3];
  const EFI_TPL startTpl = gPlatform.tpl;
  const unsigned tableShape = (control >> 2) & 7;
  gPlatform.installStatus = (control & 0x20) != 0 ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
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

  EFI_BOOT_SERVICES bootServices = strictBootServices();
  bootServices.RaiseTPL = raiseTpl;
  bootServices.RestoreTPL = restoreTpl;
  bootServices.InstallMultipleProtocolInterfaces = installMultiple;
  bootServices.UninstallMultipleProtocolInterfaces = uninstallMultiple;

  EFI_SYSTEM_TABLE systemTable{};
  systemTable.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  systemTable.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  systemTable.BootServices = &bootServices;
  systemTable.NumberOfTableEntries = tables.size();
  systemTable.ConfigurationTable = tables.empty() ? nullptr : tables.data();

  // The library's state as the image defines it.
  mDebugLevel = 0;
  mDebugLevelSettled = FALSE;
  mDebugSystemTable = nullptr;

  if (GetDebugPrintErrorLevel() != 0) fail("GetDebugPrintErrorLevel before the constructor is not InitialDebugLevel");

  const EFI_STATUS status = DebugPrintLevelLibConstructor(kImageHandle, &systemTable);

  // What the constructor must have done.
  const std::optional<std::uint32_t> hobLevel = listReachable ? found : std::nullopt;
  const bool cmosDecides = !hobLevel && startTpl <= TPL_CALLBACK;
  const std::uint32_t cmosLevel = static_cast<std::uint32_t>(gPlatform.cmos[0]) | (gPlatform.cmos[1] << 8) |
                                  (gPlatform.cmos[2] << 16) | (static_cast<std::uint32_t>(gPlatform.cmos[3]) << 24);
  const std::uint32_t level = hobLevel ? *hobLevel : cmosDecides ? cmosLevel : 0;

  if (status != gPlatform.installStatus) {
    fail("constructor returned {:#x}, the install answered {:#x}", status, gPlatform.installStatus);
  }
  if (gPlatform.installs != 1) fail("{} installs of EFI_DEBUG_MASK_PROTOCOL", gPlatform.installs);
  if (mDebugSystemTable != &systemTable) fail("mDebugSystemTable is not the system table handed over");
  if (mDebugLevel != level) fail("mask {:#x}, expected {:#x}", mDebugLevel, level);
  if ((mDebugLevelSettled != FALSE) != (hobLevel || cmosDecides)) {
    fail("level settled {} where the HOB {} and CMOS {}", mDebugLevelSettled, hobLevel ? "decided" : "did not decide",
         cmosDecides ? "decided" : "did not decide");
  }
  const unsigned probes = hobLevel ? 0 : 1;
  if (gPlatform.raises != probes || gPlatform.restores != probes) {
    fail("{} raises and {} restores of the TPL, expected {} of each", gPlatform.raises, gPlatform.restores, probes);
  }
  if (gPlatform.tpl != startTpl) fail("TPL left at {}, the image runs at {}", gPlatform.tpl, startTpl);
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

  if (DebugPrintLevelLibDestructor(kImageHandle, &systemTable) != EFI_SUCCESS || gPlatform.uninstalls != 1) {
    fail("the destructor did not uninstall EFI_DEBUG_MASK_PROTOCOL once");
  }
  return 0;
}
