// Counting calls per member and answering the scenario's injected statuses.
#include "Firmware/FaultInjector.h"

#include "Uefi/Uefi.h"

#include <algorithm>

namespace qor::emu {

std::optional<EFI_STATUS> FaultInjector::injected(const std::string& target, const EFI_GUID* guid) {
  const std::uint64_t n = ++callCounts_[target];
  // The calls about this GUID, counted once per call whatever the number
  // of faults naming it; only where a fault of this target names a GUID
  // (the faults are fixed, so no count is missed), since the key costs a
  // GUID formatted as text on every call.
  const bool byGuid = guid != nullptr && std::any_of(faults_.begin(), faults_.end(), [&](const StatusFault& f) {
                        return f.guid.has_value() && f.target == target;
                      });
  const std::uint64_t m = byGuid ? ++callCounts_[target + "/" + guidText(*guid)] : 0;
  for (const auto& f : faults_) {
    if (f.target != target) {
      continue;
    }
    if (f.guid && (guid == nullptr || !(*f.guid == *guid))) {
      continue;
    }
    const std::uint64_t count = f.guid ? m : n;
    if (f.call == 0 || f.call == count) {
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
