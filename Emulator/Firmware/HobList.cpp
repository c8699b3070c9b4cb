// The HOB list a DXE driver finds through the configuration table.
#include "Firmware/HobList.h"

#include <Guid/GenericVariable.h>
#include <Pi/PiHob.h>
#include <Uefi.h>

#include <algorithm>
#include <cstring>

namespace qor::emu {

namespace {

constexpr EFI_GUID kForeignHobGuid = {0x1E6E1F5C, 0x3A7B, 0x4C2D, {0x9E, 0x10, 0x55, 0xAA, 0x01, 0x02, 0x03, 0x04}};
constexpr EFI_GUID kGenericVariable = EFI_GENERIC_VARIABLE_GUID;

}  // namespace

HobList::HobList(const HobListConfig& config) : config_(config) {
  if (!config_.list) {
    return;
  }
  std::vector<std::uint8_t> bytes;
  auto append = [&](const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + size);
  };
  auto header = [](std::uint16_t type, std::uint16_t length) {
    EFI_HOB_GENERIC_HEADER h{};
    h.HobType = type;
    h.HobLength = length;
    return h;
  };
  auto guidHob = [&](const EFI_GUID& name, std::uint64_t item, std::uint16_t length) {
    EFI_HOB_GUID_TYPE hob{};
    hob.Header = header(EFI_HOB_TYPE_GUID_EXTENSION, length);
    hob.Name = name;
    std::vector<std::uint8_t> body(std::max<std::size_t>(length, sizeof(hob) + 8), 0);
    std::memcpy(body.data(), &hob, sizeof(hob));
    std::memcpy(body.data() + sizeof(hob), &item, sizeof(item));
    // A short length is what the HOB claims; the bytes after it still follow
    // so that a reader that honours the length sees the next HOB there.
    body.resize(length);
    append(body.data(), body.size());
  };

  // The handoff HOB first; its end-of-list address is patched below.
  EFI_HOB_HANDOFF_INFO_TABLE phit{};
  phit.Header = header(EFI_HOB_TYPE_HANDOFF, sizeof(phit));
  phit.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  phit.BootMode = 0;  // full configuration
  phit.EfiMemoryTop = 0x7F000000;
  phit.EfiMemoryBottom = 0x7E000000;
  phit.EfiFreeMemoryTop = 0x7EF00000;
  phit.EfiFreeMemoryBottom = 0x7E100000;
  append(&phit, sizeof(phit));

  EFI_HOB_RESOURCE_DESCRIPTOR resource{};
  resource.Header = header(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(resource));
  resource.ResourceType = 0;  // system memory
  resource.ResourceAttribute = 0x07;
  resource.PhysicalStart = 0x00100000;
  resource.ResourceLength = 0x7FF00000;
  append(&resource, sizeof(resource));

  EFI_HOB_MEMORY_ALLOCATION allocation{};
  allocation.Header = header(EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(allocation));
  allocation.AllocDescriptor.MemoryBaseAddress = 0x7EF00000;
  allocation.AllocDescriptor.MemoryLength = 0x00100000;
  allocation.AllocDescriptor.MemoryType = EfiBootServicesData;
  append(&allocation, sizeof(allocation));

  EFI_HOB_FIRMWARE_VOLUME fv{};
  fv.Header = header(EFI_HOB_TYPE_FV, sizeof(fv));
  fv.BaseAddress = 0xFF800000;
  fv.Length = 0x00800000;
  append(&fv, sizeof(fv));

  EFI_HOB_CPU cpu{};
  cpu.Header = header(EFI_HOB_TYPE_CPU, sizeof(cpu));
  cpu.SizeOfMemorySpace = 46;
  cpu.SizeOfIoSpace = 16;
  append(&cpu, sizeof(cpu));

  if (config_.zeroLengthBefore) {
    auto zero = header(EFI_HOB_TYPE_MEMORY_ALLOCATION, 0);
    append(&zero, sizeof(zero));
  }
  if (config_.foreignGuidBefore) {
    guidHob(kForeignHobGuid, 0x1234, 32);
  }
  if (config_.debugLevel) {
    guidHob(kGenericVariable, *config_.debugLevel, config_.debugLevelHobLength.value_or(kDebugLevelHobLength));
  }
  const std::size_t endOffset = bytes.size();
  if (config_.end) {
    auto end = header(EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER));
    append(&end, sizeof(end));
  }
  // Room after the list, so a walk without an end HOB reads zeros of this
  // buffer rather than whatever follows it.
  bytes.resize(bytes.size() + 64, 0);

  words_.resize((bytes.size() + 7) / 8);
  std::memcpy(words_.data(), bytes.data(), bytes.size());
  auto* head = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(words_.data());
  const auto listAddress = reinterpret_cast<std::uintptr_t>(words_.data());
  // A handoff HOB that names an end below its own address: the list, as
  // the handoff HOB bounds it, holds nothing.
  head->EfiEndOfHobList = config_.endBelowList ? listAddress - 8 : listAddress + endOffset;
}

HobListInfo HobList::info(bool inConfigurationTable) const {
  HobListInfo info;
  info.inConfigurationTable = inConfigurationTable && config_.list;
  info.debugLevel = config_.list ? config_.debugLevel : std::nullopt;
  // A bounded walk reaches the debug-level HOB unless a zero-length HOB
  // stops it first or the handoff HOB bounds the list below itself, and
  // takes the item only from a HOB long enough to carry it.
  info.debugLevelReadable = info.inConfigurationTable && config_.debugLevel && !config_.zeroLengthBefore &&
                            !config_.endBelowList &&
                            config_.debugLevelHobLength.value_or(kDebugLevelHobLength) >= kDebugLevelHobLength;
  return info;
}

}  // namespace qor::emu
