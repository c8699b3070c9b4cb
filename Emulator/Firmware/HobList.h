// The HOB list builder: the handoff HOB (with the end-of-list address), a
// resource descriptor, a memory allocation, a firmware volume and a CPU
// HOB, then the HOBs a boot asks for (a zero-length HOB, a GUID HOB of
// another GUID, the generic-variable GUID HOB carrying a debug level) and
// the end HOB. The list lives in 8-byte aligned memory owned by the builder.
#pragma once

#include "Record/BootRecord.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace qor::emu {

struct HobListConfig {
  bool list = true;                                  // a list is built at all
  std::optional<std::uint64_t> debugLevel;           // generic-variable GUID HOB with this item
  std::optional<std::uint16_t> debugLevelHobLength;  // HobLength of that HOB (default 32)
  bool foreignGuidBefore = false;                    // a GUID HOB of another GUID before it
  bool zeroLengthBefore = false;                     // a HOB with HobLength 0 before it
  bool end = true;                                   // the list ends with the end HOB
  bool endBelowList = false;                         // the handoff HOB's end address lies below the list
};

class HobList {
 public:
  explicit HobList(const HobListConfig& config);

  // The first HOB, or nullptr when no list is built.
  [[nodiscard]] void* head() { return words_.empty() ? nullptr : words_.data(); }
  // What a reader of the list can find in it, for the boot record.
  [[nodiscard]] HobListInfo info(bool inConfigurationTable) const;

  // The HOB length below which the generic-variable HOB carries no item.
  static constexpr std::uint16_t kDebugLevelHobLength = 32;

 private:
  HobListConfig config_;
  std::vector<std::uint64_t> words_;
};

}  // namespace qor::emu
