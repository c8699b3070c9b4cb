// The platform information protocol: the platform data block with its
// identifier, and the feature query. Records what it served.
#pragma once

#include "Firmware/EventLog.h"
#include "Firmware/FaultInjector.h"

#include <Protocol/PlatformInfo.h>
#include <Uefi.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace qor::emu {

struct PlatformInfoConfig {
  std::uint16_t id = 0x0A21;   // PlatformId in the platform data block
  std::uint8_t vrFeature = 1;  // byte returned by IsFeatureSupported(PLATFORM_FEATURE_CPU_VR)
  bool dataBlock = true;       // false: GetPlatformData finds no block
  std::vector<StatusFault> faults;  // "PlatformInfo.GetPlatformData"
};

class PlatformInfoService {
 public:
  PlatformInfoService(const PlatformInfoConfig& config, EventLog& events);
  PlatformInfoService(const PlatformInfoService&) = delete;
  PlatformInfoService& operator=(const PlatformInfoService&) = delete;

  [[nodiscard]] PLATFORM_INFO_PROTOCOL* protocol() { return &protocol_; }
  EFI_STATUS getPlatformData(PLATFORM_DATA_BLOCK** dataBlock);
  UINT8 isFeatureSupported(UINTN featureCode);

 private:
  PlatformInfoConfig config_;
  EventLog& events_;
  FaultInjector faults_;
  PLATFORM_INFO_PROTOCOL protocol_{};
  PLATFORM_DATA_BLOCK data_{};
};

}  // namespace qor::emu
