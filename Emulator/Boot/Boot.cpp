// The boot runner: loads a fresh image, enters it on the emulated firmware,
// then reads its protocol as a separately built consumer would.
#include "Boot/Boot.h"

#include "Boot/BootAbort.h"
#include "Loader/Image.h"
#include "Loader/Trap.h"

#include <EmulatorBridge.h>
#include <Protocol/DebugMask.h>
#include <Protocol/QorCpuVrDxe.h>

#include <fmt/format.h>

#include <csetjmp>
#include <cstring>
#include <set>

namespace qor::emu {

namespace {

// State of the boot in progress; one boot at a time per process.
Machine* gMachine = nullptr;
sigjmp_buf gAbortJump;
bool gInProgress = false;
AbortKind gAbortKind = AbortKind::Hang;
char gAbortReason[512] = {};

void checkHang() {
  if (gMachine != nullptr && gMachine->hung() && gInProgress) {
    char reason[sizeof(gAbortReason)];
    {
      const std::string text = gMachine->hangReason();
      std::snprintf(reason, sizeof(reason), "%s", text.c_str());
    }
    abortBoot(AbortKind::Hang, reason);
  }
}

[[noreturn]] void crashHook(const char* reason) { abortBoot(AbortKind::Crash, reason); }

// Pages of the chipset window the firmware image reaches by MMIO.
std::vector<MmioRange> chipsetWindowPages(const MachineConfig& config) {
  const std::uint32_t base = config.chipset.windowBase & 0xFFFFFF00u;
  if (base == 0 || base == 0xFFFFFF00u) {
    return {};
  }
  std::set<std::uint64_t> pages;
  for (std::uint32_t offset : {0xEF2770u, 0xEF2774u}) {
    const std::uint32_t address = base + offset;  // a 32-bit sum, as the hook forms it
    pages.insert(address & ~0xFFFull);
  }
  std::vector<MmioRange> ranges;
  for (auto page : pages) {
    ranges.push_back({page, 0x1000});
  }
  return ranges;
}

bool inImage(const LoadedImage& image, std::uintptr_t address, std::size_t size) {
  return address >= image.loadAddress() && address + size <= image.loadAddress() + image.imageSize();
}

// Reads the list the way a consumer does, checking that every node lies in
// memory the driver could have handed out (its own image or live pool).
void walkList(const Firmware& firmware, const LoadedImage& image, ListCall& call) {
  std::set<std::uintptr_t> seen;
  std::uintptr_t address = call.head;
  while (address != 0) {
    if (seen.size() >= 1024 || !seen.insert(address).second) {
      call.walkError = fmt::format("the list loops at {:#x}", address);
      return;
    }
    NodeView node;
    node.address = address;
    node.inImage = inImage(image, address, sizeof(VR_SETTING_NODE));
    if (!node.inImage && !firmware.inLivePool(address, sizeof(VR_SETTING_NODE))) {
      call.walkError = fmt::format("node at {:#x} lies outside the image and the pool", address);
      return;
    }
    std::memcpy(node.bytes.data(), reinterpret_cast<const void*>(address), node.bytes.size());
    call.nodes.push_back(node);
    address = static_cast<std::uintptr_t>(node.next());
  }
}

void consume(Firmware& firmware, const Scenario& scenario, const LoadedImage& image, BootResult& result) {
  firmware.setPhase("consumer");
  EFI_SYSTEM_TABLE* st = firmware.systemTable();

  // The debug mask protocol of the image, on the image handle.
  EFI_DEBUG_MASK_PROTOCOL* mask = nullptr;
  const EFI_GUID maskGuid = EFI_DEBUG_MASK_PROTOCOL_GUID;
  for (const auto& record : firmware.find(maskGuid)) {
    if (record.onImageHandle) {
      mask = reinterpret_cast<EFI_DEBUG_MASK_PROTOCOL*>(record.interface);
    }
  }
  if (mask != nullptr) {
    result.debugMaskProtocol = true;
    result.debugMaskRevision = static_cast<std::uint64_t>(mask->Revision);
    if (scenario.consumer.setDebugMask) {
      result.setDebugMaskStatus = mask->SetDebugMask(mask, *scenario.consumer.setDebugMask);
    }
    UINTN value = 0;
    if (mask->GetDebugMask(mask, &value) == EFI_SUCCESS) {
      result.debugMask = value;
    }
    result.getDebugMaskNullStatus = mask->GetDebugMask(mask, nullptr);
  }

  EFI_GUID guid = QOR_CPU_VR_DXE_PROTOCOL_GUID;
  VOID* interface = nullptr;
  const EFI_STATUS located = st->BootServices->LocateProtocol(&guid, nullptr, &interface);
  // A stand-in installed before the boot may come first in the database:
  // the consumer wants the instance the image installed.
  std::uintptr_t fromImage = 0;
  {
    const auto records = firmware.find(guid);
    for (const auto& record : records) {
      if (record.installedBy == "image") {
        fromImage = record.interface;
      }
    }
  }
  if (located != EFI_SUCCESS || fromImage == 0) {
    return;
  }
  interface = reinterpret_cast<VOID*>(fromImage);
  result.protocolInstalled = true;
  auto* protocol = static_cast<QOR_CPU_VR_DXE_PROTOCOL*>(interface);
  result.version = protocol->GetVersion();
  for (std::uint32_t i = 0; i < scenario.consumer.listCalls; ++i) {
    ListCall call;
    VR_SETTING_NODE* head = nullptr;
    call.status = protocol->GetVrSettingList(&head);
    call.head = reinterpret_cast<std::uintptr_t>(head);
    if (call.status == EFI_SUCCESS) {
      walkList(firmware, image, call);
    }
    result.listCalls.push_back(std::move(call));
    if (i == 0 && scenario.consumer.socketCountAfterFirstList) {
      firmware.setSocketCount(*scenario.consumer.socketCountAfterFirstList);
    }
  }
}

}  // namespace

std::uint64_t NodeView::next() const {
  std::uint64_t value = 0;
  std::memcpy(&value, bytes.data() + 8, sizeof(value));
  return value;
}

bool bootInProgress() { return gInProgress; }

void abortBoot(AbortKind kind, const char* reason) {
  gAbortKind = kind;
  std::snprintf(gAbortReason, sizeof(gAbortReason), "%s", reason);
  gInProgress = false;
  siglongjmp(gAbortJump, 1);
}

std::string imagePathFor(const std::string& image) {
  if (image == "host") {
    return QOR_DEFAULT_HOST_IMAGE;
  }
  if (image == "efi") {
    return QOR_DEFAULT_EFI_IMAGE;
  }
  return image;
}

BootResult boot(const Scenario& scenario, const BootOptions& options) {
  const std::string path = imagePathFor(options.image);
  const bool pe = path.size() >= 4 && path.compare(path.size() - 4, 4, ".efi") == 0;

  BootResult result;
  result.machine = std::make_shared<Machine>(scenario.machine);
  Firmware firmware(scenario);
  // Load after the machine and firmware exist, so the image is released
  // first (its destructor unmaps the image) when the boot ends.
  std::unique_ptr<LoadedImage> image = pe ? loadPeImage(path) : loadHostImage(path);
  result.imageKind = image->kind();
  result.imagePath = path;
  result.loadAddress = image->loadAddress();
  result.imageSize = image->imageSize();
  result.relocations = image->relocationsApplied();

  Firmware::Activation active(firmware);
  gMachine = result.machine.get();

  std::optional<TrapScope> trap;
  if (pe) {
    TrapHooks hooks;
    hooks.portRead = QorEmuPortRead;
    hooks.portWrite = QorEmuPortWrite;
    hooks.mmioRead32 = QorEmuMmioRead32;
    hooks.mmioWrite32 = QorEmuMmioWrite32;
    hooks.setInterruptFlag = QorEmuSetInterruptFlag;
    hooks.breakpoint = QorEmuBreakpoint;
    hooks.crash = crashHook;
    trap.emplace(*image, hooks, chipsetWindowPages(scenario.machine));
  }

  // Everything below may be left by siglongjmp from a hang or a crash.
  // Only trivially destructible state is created between here and the
  // landing point.
  if (sigsetjmp(gAbortJump, 1) == 0) {
    gInProgress = true;
    firmware.setPhase("entry");
    result.entryStatus = image->entry()(firmware.imageHandle(), firmware.systemTable());
    result.entryReturned = true;
    consume(firmware, scenario, *image, result);
    gInProgress = false;
  } else {
    result.outcome = gAbortKind == AbortKind::Hang ? BootOutcome::Hung : BootOutcome::Crashed;
    result.abortReason = gAbortReason;
  }

  trap.reset();
  gMachine = nullptr;
  if (result.outcome == BootOutcome::Ran) {
    result.machine->checkEndOfBoot();
  } else {
    result.machine->settle();
  }
  result.database = firmware.database();
  result.pool = firmware.pool();
  result.calls = firmware.calls();
  result.faults = firmware.faults();
  for (const auto& f : result.machine->faults()) {
    result.faults.push_back(f);
  }
  result.finalTpl = firmware.tpl();
  return result;
}

}  // namespace qor::emu

// ---------------------------------------------------------------------------
// The bridge of EmulatorBridge.h: the host image's IoLib, PciCf8Lib and
// BaseLib bindings land here, and so do the trapped instructions of the
// firmware image.
// ---------------------------------------------------------------------------
using qor::emu::gMachine;

extern "C" uint32_t QorEmuPortRead(uint16_t Port, uint8_t Width) {
  if (gMachine == nullptr) {
    return 0xFFFFFFFFu;
  }
  const uint32_t value = gMachine->portRead(Port, Width);
  qor::emu::checkHang();
  return value;
}

extern "C" void QorEmuPortWrite(uint16_t Port, uint8_t Width, uint32_t Value) {
  if (gMachine == nullptr) {
    return;
  }
  gMachine->portWrite(Port, Width, Value);
  qor::emu::checkHang();
}

extern "C" uint32_t QorEmuMmioRead32(uint64_t Address) {
  if (gMachine == nullptr) {
    return 0xFFFFFFFFu;
  }
  const uint32_t value = gMachine->mmioRead32(Address);
  qor::emu::checkHang();
  return value;
}

extern "C" void QorEmuMmioWrite32(uint64_t Address, uint32_t Value) {
  if (gMachine == nullptr) {
    return;
  }
  gMachine->mmioWrite32(Address, Value);
  qor::emu::checkHang();
}

extern "C" uint8_t QorEmuGetInterruptFlag(void) { return gMachine != nullptr && gMachine->interruptFlag() ? 1 : 0; }

extern "C" void QorEmuSetInterruptFlag(uint8_t Enabled) {
  if (gMachine != nullptr) {
    gMachine->setInterruptFlag(Enabled != 0);
  }
}

extern "C" void QorEmuBreakpoint(void) {
  if (gMachine != nullptr) {
    gMachine->breakpoint();
  }
}
