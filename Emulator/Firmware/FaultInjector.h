// Statuses a scenario makes a member answer: "CpuInfo.GetSocketRecord
// answers EFI_DEVICE_ERROR on its 2nd call". Each service holds the faults
// of its own members.
#pragma once

#include <Uefi.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qor::emu {

// A protocol member or boot service answering a given status.
struct StatusFault {
  std::string target;      // e.g. "CpuInfo.GetSocketRecord", "BootServices.LocateProtocol"
  EFI_STATUS status = EFI_DEVICE_ERROR;
  std::uint64_t call = 0;  // the Nth call (from 1) of that member; 0: every call
  std::optional<EFI_GUID> guid;  // LocateProtocol only: only lookups of this GUID
};

class FaultInjector {
 public:
  FaultInjector() = default;
  explicit FaultInjector(std::vector<StatusFault> faults) : faults_(std::move(faults)) {}

  // Counts a call of `target` and answers the status a fault makes it
  // return, if any. `guid` is the GUID the call is about (LocateProtocol).
  std::optional<EFI_STATUS> injected(const std::string& target, const EFI_GUID* guid = nullptr);

  // One more fault, from now on; calls made so far count towards its Nth.
  void add(StatusFault fault) { faults_.push_back(std::move(fault)); }

  // The faults whose target starts with `prefix` ("CpuInfo.").
  static std::vector<StatusFault> select(const std::vector<StatusFault>& faults, const std::string& prefix);

 private:
  std::vector<StatusFault> faults_;
  std::map<std::string, std::uint64_t> callCounts_;
};

}  // namespace qor::emu
