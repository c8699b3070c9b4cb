// What the firmware code compiled into a harness links against besides the
// kit libraries: the GUIDs the image glue would define, a debug library
// whose assertion is a finding, and the tracked pool.
#include "FuzzSupport.h"

#include <algorithm>
#include <cstdlib>

#include "FuzzPool.h"

#include <Guid/GenericVariable.h>
#include <Guid/HobList.h>
#include <Library/DebugLib.h>
#include <Protocol/CpuInfo.h>
#include <Protocol/DebugMask.h>
#include <Protocol/PlatformInfo.h>
#include <Protocol/QorCpuVrDxe.h>
#include <Protocol/SetupString.h>

constinit EFI_GUID gQorCpuVrDxeProtocolGuid = QOR_CPU_VR_DXE_PROTOCOL_GUID;
constinit EFI_GUID gPlatformInfoProtocolGuid = PLATFORM_INFO_PROTOCOL_GUID;
constinit EFI_GUID gCpuInfoProtocolGuid = CPU_INFO_PROTOCOL_GUID;
constinit EFI_GUID gSetupStringProtocolGuid = SETUP_STRING_PROTOCOL_GUID;
constinit EFI_GUID gSetupStringNamespaceGuid = SETUP_STRING_NAMESPACE_GUID;
constinit EFI_GUID gEfiDebugMaskProtocolGuid = EFI_DEBUG_MASK_PROTOCOL_GUID;
constinit EFI_GUID gEfiHobListGuid = HOB_LIST_GUID;
constinit EFI_GUID gEfiGenericVariableGuid = EFI_GENERIC_VARIABLE_GUID;

// Debug library of the harnesses: messages are dropped, an assertion of the
// code under test is a finding.
VOID EFIAPI DebugPrint(IN UINTN ErrorLevel, IN CONST CHAR8* Format, ...) {
  (void)ErrorLevel;
  (void)Format;
}

VOID EFIAPI DebugAssert(IN CONST CHAR8* FileName, IN UINTN LineNumber, IN CONST CHAR8* Description) {
  qor::emu::fuzz::fail("ASSERT {}({}): {}", FileName, LineNumber, Description);
}

BOOLEAN EFIAPI DebugAssertEnabled(VOID) { return TRUE; }
BOOLEAN EFIAPI DebugPrintEnabled(VOID) { return TRUE; }
BOOLEAN EFIAPI DebugCodeEnabled(VOID) { return TRUE; }
BOOLEAN EFIAPI DebugPrintLevelEnabled(IN CONST UINTN ErrorLevel) {
  (void)ErrorLevel;
  return TRUE;
}

namespace qor::emu::fuzz {

Pool& pool() {
  static Pool instance;
  return instance;
}

void Pool::reset(std::uint32_t failAt) {
  if (!live_.empty()) fail("{} pool blocks still live at the start of an input", live_.size());
  failAt_ = failAt;
  allocations_ = 0;
}

EFI_STATUS Pool::allocate(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  if (buffer == nullptr) fail("AllocatePool with a NULL buffer pointer");
  if (type != EfiBootServicesData) fail("AllocatePool of pool type {}", static_cast<std::uint32_t>(type));
  // No pool block of a boot-services driver comes near this; a request for
  // more is a size computed wrongly.
  if (size > (1u << 20)) fail("AllocatePool of {:#x} bytes", size);
  ++allocations_;
  if (allocations_ == failAt_) return EFI_OUT_OF_RESOURCES;
  void* block = std::malloc(size);
  if (block == nullptr) fail("host out of memory");
  // Pool is not zeroed: fill it so a read of bytes never written shows.
  std::memset(block, 0xA5, size);
  live_.emplace(block, Block{size, serial_++});
  *buffer = block;
  return EFI_SUCCESS;
}

EFI_STATUS Pool::free(VOID* buffer) {
  const auto found = live_.find(buffer);
  if (found == live_.end()) fail("FreePool of {} that is no live pool block", fmt::ptr(buffer));
  live_.erase(found);
  std::free(buffer);
  return EFI_SUCCESS;
}

std::optional<std::size_t> Pool::sizeOf(const void* block) const {
  const auto found = live_.find(const_cast<void*>(block));
  if (found == live_.end()) return std::nullopt;
  return found->second.size;
}

std::vector<void*> Pool::liveBlocks() const {
  std::vector<std::pair<std::uint64_t, void*>> order;
  for (const auto& [block, info] : live_) order.emplace_back(info.serial, block);
  std::sort(order.begin(), order.end());
  std::vector<void*> blocks;
  for (const auto& entry : order) blocks.push_back(entry.second);
  return blocks;
}

void Pool::releaseAll() {
  for (const auto& entry : live_) std::free(entry.first);
  live_.clear();
}

EFI_STATUS EFIAPI poolAllocate(IN EFI_MEMORY_TYPE PoolType, IN UINTN Size, OUT VOID** Buffer) {
  return pool().allocate(PoolType, Size, Buffer);
}

EFI_STATUS EFIAPI poolFree(IN VOID* Buffer) { return pool().free(Buffer); }

}  // namespace qor::emu::fuzz
