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

// Pool is not zeroed: this fill shows a read of bytes never written.
constexpr std::uint8_t kPoolFill = 0xA5;
// No pool block of a boot-services driver comes near this; a request for
// more is a size computed wrongly.
constexpr std::size_t kLargestBlock = std::size_t{1} << 20;

emu::Pool& Pool::service() {
  if (!pool_) {
    reset(0);
  }
  return *pool_;
}

void Pool::reset(std::uint32_t failAt) {
  if (pool_ && pool_->liveCount() != 0) fail("{} pool blocks still live at the start of an input", pool_->liveCount());
  PoolConfig config;
  config.failAt = failAt;
  config.fill = kPoolFill;
  config.largest = kLargestBlock;
  pool_.reset();
  events_ = std::make_unique<EventLog>();
  pool_ = std::make_unique<emu::Pool>(config, *events_);
}

void Pool::armFailure(std::uint32_t nth) { service().setFailAt(nth == 0 ? 0 : service().allocations() + nth); }

EFI_STATUS Pool::allocate(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  if (buffer == nullptr) fail("AllocatePool with a NULL buffer pointer");
  if (type != EfiBootServicesData) fail("AllocatePool of pool type {}", static_cast<std::uint32_t>(type));
  if (size > kLargestBlock) fail("AllocatePool of {:#x} bytes", size);
  return service().allocate(type, size, buffer);
}

EFI_STATUS Pool::free(VOID* buffer) {
  const EFI_STATUS status = service().free(buffer);
  if (status != EFI_SUCCESS) fail("FreePool of {} that is no live pool block", fmt::ptr(buffer));
  return status;
}

std::optional<std::size_t> Pool::sizeOf(const void* block) const {
  return pool_ ? pool_->liveSize(block) : std::nullopt;
}

std::size_t Pool::liveCount() const { return pool_ ? pool_->liveCount() : 0; }

std::vector<void*> Pool::liveBlocks() const {
  std::vector<void*> blocks;
  if (pool_) {
    for (const auto& b : pool_->blocks()) {
      if (!b.freed) blocks.push_back(reinterpret_cast<void*>(b.address));
    }
  }
  return blocks;
}

std::uint32_t Pool::allocations() const { return pool_ ? static_cast<std::uint32_t>(pool_->allocations()) : 0; }

void Pool::releaseAll() { service().releaseLive(); }

EFI_STATUS EFIAPI poolAllocate(IN EFI_MEMORY_TYPE PoolType, IN UINTN Size, OUT VOID** Buffer) {
  return pool().allocate(PoolType, Size, Buffer);
}

EFI_STATUS EFIAPI poolFree(IN VOID* Buffer) { return pool().free(Buffer); }

}  // namespace qor::emu::fuzz
