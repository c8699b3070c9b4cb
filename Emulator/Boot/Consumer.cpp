// The consumer: the debug mask protocol on the image handle, then the
// setting-list protocol, its version and its list.
#include "Boot/Consumer.h"

#include "Boot/ImageCall.h"
#include "Firmware/SystemTables.h"

#include <Protocol/DebugMask.h>
#include <Protocol/QorCpuVrDxe.h>

#include <fmt/format.h>

#include <cstring>
#include <set>

namespace qor::emu {

namespace {

// What the consumer puts in the out pointer before GetVrSettingList.
constexpr std::uintptr_t kUnwrittenHead = 0x0DDBA11C0FFEE000ull;

// Memory the consumer may read and code it may call: the image and live
// pool, as the image could have handed them out.
class KnownMemory {
 public:
  KnownMemory(const Firmware& firmware, const LoadedImage& image) : firmware_(firmware), image_(image) {}

  [[nodiscard]] bool inImage(std::uintptr_t address, std::size_t size) const {
    return address >= image_.loadAddress() && address + size >= address &&
           address + size <= image_.loadAddress() + image_.imageSize();
  }
  [[nodiscard]] bool data(std::uintptr_t address, std::size_t size) const {
    return address != 0 && (inImage(address, size) || firmware_.inLivePool(address, size));
  }
  [[nodiscard]] bool code(const void* function) const {
    return function != nullptr && image_.containsCode(reinterpret_cast<std::uintptr_t>(function));
  }

 private:
  const Firmware& firmware_;
  const LoadedImage& image_;
};

// Reads the list the way a consumer does, checking that every node lies in
// memory the driver could have handed out (its own image or live pool).
void walkList(const KnownMemory& known, ListCall& call) {
  std::set<std::uintptr_t> seen;
  std::uintptr_t address = call.head;
  while (address != 0) {
    if (seen.size() >= 1024 || !seen.insert(address).second) {
      call.walkError = fmt::format("the list loops at {:#x}", address);
      return;
    }
    NodeView node;
    node.address = address;
    node.inImage = known.inImage(address, sizeof(VR_SETTING_NODE));
    if (!known.data(address, sizeof(VR_SETTING_NODE))) {
      call.walkError = fmt::format("node at {:#x} lies outside the image and the pool", address);
      return;
    }
    std::memcpy(node.bytes.data(), reinterpret_cast<const void*>(address), node.bytes.size());
    call.nodes.push_back(node);
    address = static_cast<std::uintptr_t>(node.next());
  }
}

// A pointer from the image the consumer will not follow: recorded as a
// fault, and the first one kept as the reason the boot ends as crashed.
void spoiled(Firmware& firmware, ConsumerResult& result, std::string text) {
  if (!result.spoiledPointer) {
    result.spoiledPointer = text;
  }
  firmware.fault("consumer: " + std::move(text));
}

// The boot services table the consumer may call through: the firmware's
// own, unchanged. The image holds the system table and could have pointed
// BootServices elsewhere or rewritten the table.
EFI_BOOT_SERVICES* checkedBootServices(Firmware& firmware, ConsumerResult& result) {
  EFI_BOOT_SERVICES* bs = firmware.systemTable()->BootServices;
  if (bs != firmware.bootServices()) {
    spoiled(firmware, result,
            fmt::format("SystemTable->BootServices was changed to {:#x}; not followed", reinterpret_cast<std::uintptr_t>(bs)));
    return nullptr;
  }
  EFI_BOOT_SERVICES copy;
  std::memcpy(&copy, bs, sizeof(copy));
  const std::uint32_t sealed = copy.Hdr.CRC32;
  copy.Hdr.CRC32 = 0;
  if (SystemTables::crc32(&copy, sizeof(copy)) != sealed || copy.Hdr.Signature != EFI_BOOT_SERVICES_SIGNATURE) {
    spoiled(firmware, result, "the boot services table no longer matches its CRC32; not followed");
    return nullptr;
  }
  return bs;
}

void consumeDebugMask(Firmware& firmware, const ConsumerSpec& plan, const KnownMemory& known, ConsumerResult& result) {
  const EFI_GUID maskGuid = EFI_DEBUG_MASK_PROTOCOL_GUID;
  std::uintptr_t address = 0;
  for (const auto& record : firmware.find(maskGuid)) {
    if (record.onImageHandle) {
      address = record.interface;
    }
  }
  if (address == 0) {
    return;
  }
  if (!known.data(address, sizeof(EFI_DEBUG_MASK_PROTOCOL))) {
    spoiled(firmware, result,
            fmt::format("the debug mask interface at {:#x} lies outside the image and the pool", address));
    return;
  }
  auto* mask = reinterpret_cast<EFI_DEBUG_MASK_PROTOCOL*>(address);
  if (!known.code(reinterpret_cast<const void*>(mask->GetDebugMask)) ||
      !known.code(reinterpret_cast<const void*>(mask->SetDebugMask))) {
    spoiled(firmware, result, "a member of the debug mask interface is not code of the image; not called");
    return;
  }
  result.view.debugMaskProtocol = true;
  result.view.debugMaskRevision = static_cast<std::uint64_t>(mask->Revision);
  if (plan.setDebugMask) {
    const EFI_STATUS status =
        callImage(ImageCall::SetDebugMask, mask->SetDebugMask, mask, static_cast<UINTN>(*plan.setDebugMask));
    firmware.events().add(DebugMaskEvent{.phase = Phase::Consumer, .set = true, .nullOut = false,
                                         .value = *plan.setDebugMask, .status = status});
  }
  UINTN value = 0;
  const EFI_STATUS got = callImage(ImageCall::GetDebugMask, mask->GetDebugMask, mask, &value);
  DebugMaskEvent get{.phase = Phase::Consumer, .set = false, .nullOut = false, .value = std::nullopt, .status = got};
  if (got == EFI_SUCCESS) {
    result.view.debugMask = value;
    get.value = value;
  }
  firmware.events().add(get);
  const EFI_STATUS nullOut = callImage(ImageCall::GetDebugMask, mask->GetDebugMask, mask, nullptr);
  firmware.events().add(DebugMaskEvent{.phase = Phase::Consumer, .set = false, .nullOut = true,
                                       .value = std::nullopt, .status = nullOut});
}

}  // namespace

void consume(Firmware& firmware, const ConsumerSpec& plan, const LoadedImage& image, ConsumerResult& result) {
  firmware.setPhase(Phase::Consumer);
  const KnownMemory known(firmware, image);

  consumeDebugMask(firmware, plan, known, result);

  EFI_BOOT_SERVICES* bs = checkedBootServices(firmware, result);
  if (bs == nullptr) {
    return;
  }
  EFI_GUID guid = QOR_CPU_VR_DXE_PROTOCOL_GUID;
  VOID* interface = nullptr;
  const EFI_STATUS located = bs->LocateProtocol(&guid, nullptr, &interface);
  firmware.events().add(ConsumerCallEvent{.call = "LocateProtocol", .status = located,
                                          .value = reinterpret_cast<std::uintptr_t>(interface)});
  // A stand-in installed before the boot may come first in the database:
  // the consumer wants the instance the image installed.
  std::uintptr_t fromImage = 0;
  for (const auto& record : firmware.find(guid)) {
    if (record.installedBy == "image") {
      fromImage = record.interface;
    }
  }
  if (located != EFI_SUCCESS || fromImage == 0) {
    return;
  }
  if (!known.data(fromImage, sizeof(QOR_CPU_VR_DXE_PROTOCOL))) {
    spoiled(firmware, result,
            fmt::format("the setting-list interface at {:#x} lies outside the image and the pool", fromImage));
    return;
  }
  auto* protocol = reinterpret_cast<QOR_CPU_VR_DXE_PROTOCOL*>(fromImage);
  result.view.protocolInstalled = true;
  if (!known.code(reinterpret_cast<const void*>(protocol->GetVersion))) {
    spoiled(firmware, result, "GetVersion of the setting-list interface is not code of the image; not called");
    return;
  }
  result.view.version = callImage(ImageCall::GetVersion, protocol->GetVersion);
  firmware.events().add(ConsumerCallEvent{.call = "GetVersion", .status = std::nullopt, .value = *result.view.version});
  for (std::uint32_t i = 0; i < plan.listCalls; ++i) {
    if (!known.code(reinterpret_cast<const void*>(protocol->GetVrSettingList))) {
      spoiled(firmware, result, "GetVrSettingList of the setting-list interface is not code of the image; not called");
      return;
    }
    ListCall call;
    // A pattern no list can start at shows whether the call wrote the
    // out pointer.
    auto* const unwritten = reinterpret_cast<VR_SETTING_NODE*>(kUnwrittenHead);
    VR_SETTING_NODE* head = unwritten;
    call.nullOut = plan.listNullOut;
    call.status = callImage(ImageCall::GetVrSettingList, protocol->GetVrSettingList, plan.listNullOut ? nullptr : &head);
    call.headWritten = !plan.listNullOut && head != unwritten;
    call.head = call.headWritten ? reinterpret_cast<std::uintptr_t>(head) : 0;
    firmware.events().add(ConsumerCallEvent{.call = "GetVrSettingList", .status = call.status, .value = call.head});
    if (call.status == EFI_SUCCESS && call.headWritten) {
      walkList(known, call);
    } else if (call.status == EFI_SUCCESS && !call.nullOut) {
      firmware.fault("consumer: GetVrSettingList answered EFI_SUCCESS without writing the list");
    }
    result.view.listCalls.push_back(std::move(call));
    if (i == 0 && plan.socketCountAfterFirstList) {
      firmware.setSocketCount(*plan.socketCountAfterFirstList);
    }
  }
}

}  // namespace qor::emu
