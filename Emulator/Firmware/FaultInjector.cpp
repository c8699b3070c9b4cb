// Counting calls per member and answering the scenario's injected statuses.
#include "Firmware/FaultInjector.h"

#include "Uefi/Uefi.h"

namespace qor::emu {

std::optional<EFI_STATUS> FaultInjector::injected(const std::string& target, const EFI_GUID* guid) {
  const std::uint64_t n = ++callCounts_[target];
  for (const auto& f : faults_) {
    if (f.target != target) {
      continue;
    }
    if (f.guid && (guid == nullptr || !(*f.guid == *guid))) {
      continue;
    }
    if (f.guid) {
      // Count the calls of this GUID only.
      const std::uint64_t m = ++callCounts_[target + "/" + guidText(*f.guid)];
      if (f.call == 0 || f.call == m) {
        return f.status;
      }
      continue;
    }
    if (f.call == 0 || f.call == n) {
      return f.status;
    }
  }
  return std::nullopt;
}

std::vector<StatusFault> FaultInjector::select(const std::vector<StatusFault>& faults, const std::string& prefix) {
  std::vector<StatusFault> out;
  for (const auto& f : faults) {
    if (f.target.rfind(prefix, 0) == 0) {
      out.push_back(f);
    }
  }
  return out;
}

}  // namespace qor::emu
