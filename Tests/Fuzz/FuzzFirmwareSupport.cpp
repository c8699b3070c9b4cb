// What the firmware code compiled into a harness links against besides the
// kit libraries: the GUIDs the image glue would define, a debug library
// whose assertion is a finding, and the emulator's firmware services of
// each input.
#include "FuzzSupport.h"

#include <algorithm>
#include <cstdlib>

#include "FuzzFirmware.h"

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

namespace {

// Pool is not zeroed: this fill shows a read of bytes never written.
constexpr std::uint8_t kPoolFill = 0xA5;
// No pool block of a boot-services driver comes near this; a request for
// more is a size computed wrongly.
constexpr std::size_t kLargestBlock = std::size_t{1} << 20;

HarnessFirmware* gFirmware = nullptr;

PoolConfig poolConfig(const HarnessFirmwareConfig& config) {
  PoolConfig pool;
  pool.failAt = config.failAt;
  pool.fill = kPoolFill;
  pool.largest = kLargestBlock;
  pool.faults = FaultInjector::select(config.faults, "BootServices.");
  return pool;
}

}  // namespace

HarnessFirmware::HarnessFirmware(const HarnessFirmwareConfig& config)
    : database_(HandleDatabaseConfig{FaultInjector::select(config.faults, "BootServices."), config.interfaceOnError},
                events_),
      pool_(poolConfig(config), events_),
      tpl_(TaskPriorityConfig{config.tpl}, events_),
      tables_(config.tables) {
  context_.events = &events_;
  context_.database = &database_;
  context_.pool = &pool_;
  context_.tpl = &tpl_;
  if (gFirmware != nullptr) fail("a second harness firmware while one is in use");
  scope_.emplace(context_);
  gFirmware = this;
  imageHandle_ = database_.newHandle();
  database_.setImageHandle(imageHandle_);
}

HarnessFirmware::~HarnessFirmware() { gFirmware = nullptr; }

EFI_HANDLE HarnessFirmware::installByFirmware(const EFI_GUID& guid, void* interface) {
  EFI_HANDLE handle = database_.newHandle();
  database_.installByFirmware(handle, guid, interface);
  return handle;
}

void HarnessFirmware::check() const {
  if (!events_.faults().empty()) fail("{}", events_.faults().front());
  for (const auto& e : eventsOf<PoolEvent>()) {
    if (!e.allocate) continue;
    if (e.reason == "NULL buffer pointer") fail("AllocatePool with a NULL buffer pointer");
    if (e.type != EfiBootServicesData) fail("AllocatePool of pool type {}", e.type);
    if (e.size > kLargestBlock) fail("AllocatePool of {:#x} bytes", e.size);
  }
}

void HarnessFirmware::unexpectedEvent(std::string_view who, const BootEvent& event) {
  std::visit([&](const auto& e) { fail("{}: unexpected {} event of the firmware", who, e.kKind); }, event);
  std::abort();
}

std::vector<void*> HarnessFirmware::liveBlocks() const {
  std::vector<void*> blocks;
  for (const auto& b : pool_.blocks()) {
    if (!b.freed) blocks.push_back(reinterpret_cast<void*>(b.address));
  }
  return blocks;
}

HarnessFirmware& firmware() {
  if (gFirmware == nullptr) fail("the code under test called the firmware outside an input");
  return *gFirmware;
}

}  // namespace qor::emu::fuzz
