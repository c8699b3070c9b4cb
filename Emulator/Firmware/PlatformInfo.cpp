// The platform information protocol.
#include "Firmware/PlatformInfo.h"

#include "Firmware/Context.h"
#include "Uefi/Uefi.h"

namespace qor::emu {

namespace {

// Answers the platform information protocol from the configuration and logs what it answered. A
// call enters through a plain function in the protocol table, which takes the service from the
// FirmwareContext that serve supplies and passes the call to its method. The table's remaining
// members are filled by unexpectedMember, keyed by these names; they are named arrays because a
// string literal cannot be a template argument.
constexpr char kPlatformInfoMember0[] = "PlatformInfo.Member0";
constexpr char kPlatformInfoMember2[] = "PlatformInfo.Member2";
constexpr char kPlatformInfoMember3[] = "PlatformInfo.Member3";
constexpr char kPlatformInfoMember4[] = "PlatformInfo.Member4";
constexpr char kPlatformInfoMember5[] = "PlatformInfo.Member5";

// A table slot holds a bare function pointer with no object, so the service has to come from the
// context.
EFI_STATUS EFIAPI PiGetPlatformData(PLATFORM_DATA_BLOCK** dataBlock) {
  return serve("PlatformInfo.GetPlatformData", EFI_STATUS{EFI_DEVICE_ERROR}, [&](FirmwareContext& c) {
    return need(c.platformInfo, "PlatformInfo.GetPlatformData").getPlatformData(dataBlock);
  });
}

UINT8 EFIAPI PiIsFeatureSupported(UINTN featureCode) {
  return serve("PlatformInfo.IsFeatureSupported", UINT8{0}, [&](FirmwareContext& c) {
    return need(c.platformInfo, "PlatformInfo.IsFeatureSupported").isFeatureSupported(featureCode);
  });
}

}  // namespace

PlatformInfoService::PlatformInfoService(const PlatformInfoConfig& config, EventLog& events)
    : config_(config), events_(events), faults_(config.faults) {
  protocol_.Member0 = unexpectedMember<VOID*, kPlatformInfoMember0>();
  protocol_.GetPlatformData = PiGetPlatformData;
  protocol_.Member2 = unexpectedMember<VOID*, kPlatformInfoMember2>();
  protocol_.Member3 = unexpectedMember<VOID*, kPlatformInfoMember3>();
  protocol_.Member4 = unexpectedMember<VOID*, kPlatformInfoMember4>();
  protocol_.Member5 = unexpectedMember<VOID*, kPlatformInfoMember5>();
  protocol_.IsFeatureSupported = PiIsFeatureSupported;
  // A zeroed block carrying only the identifier.
  data_.PlatformId = config_.id;
}

// The block handed out is data_ itself, not a copy, so the pointer is good only while this service
// lives. An injected status wins over the argument check, and a refused call leaves *dataBlock
// alone.
EFI_STATUS PlatformInfoService::getPlatformData(PLATFORM_DATA_BLOCK** dataBlock) {
  PlatformDataEvent e;
  auto answer = [&](EFI_STATUS status, bool injected = false) {
    e.status = status;
    e.injected = injected;
    events_.add(e);
    return status;
  };
  if (auto status = faults_.injected("PlatformInfo.GetPlatformData")) {
    return answer(*status, true);
  }
  if (dataBlock == nullptr) {
    return answer(EFI_INVALID_PARAMETER);
  }
  if (!config_.dataBlock) {
    return answer(EFI_NOT_FOUND);
  }
  *dataBlock = &data_;
  e.platformId = data_.PlatformId;
  return answer(EFI_SUCCESS);
}

// A code other than PLATFORM_FEATURE_CPU_VR answers 0, and the query is logged either way.
UINT8 PlatformInfoService::isFeatureSupported(UINTN featureCode) {
  const UINT8 answer = featureCode == PLATFORM_FEATURE_CPU_VR ? config_.vrFeature : 0;
  events_.add(FeatureEvent{.phase = Phase::Entry, .featureCode = featureCode, .answer = answer});
  return answer;
}

}  // namespace qor::emu
