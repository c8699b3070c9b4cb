// The CPU information protocol: the summary with its socket count, and one
// socket record per index (a rating, an empty socket, a NULL record, or a
// failure). Records what it served.
#pragma once

#include "Firmware/EventLog.h"
#include "Firmware/FaultInjector.h"

#include <Protocol/CpuInfo.h>
#include <Uefi.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace qor::emu {

struct CpuSocketConfig {
  bool populated = true;         // false: SocketData NULL
  bool record = true;            // false: GetSocketRecord answers a NULL record
  std::uint64_t power = 150000;  // PowerRating
};

struct CpuInfoConfig {
  bool summary = true;  // false: GetCpuSummary answers a NULL summary
  std::vector<CpuSocketConfig> sockets;  // SocketCount = their number
  std::vector<StatusFault> faults;       // "CpuInfo.GetCpuSummary", "CpuInfo.GetSocketRecord"
};

class CpuInfoService {
 public:
  CpuInfoService(const CpuInfoConfig& config, EventLog& events);
  CpuInfoService(const CpuInfoService&) = delete;
  CpuInfoService& operator=(const CpuInfoService&) = delete;

  [[nodiscard]] CPU_INFO_PROTOCOL* protocol() { return &protocol_; }
  EFI_STATUS getCpuSummary(CPU_INFO_PROTOCOL* self, CPU_INFO_SUMMARY** summary);
  EFI_STATUS getSocketRecord(CPU_INFO_PROTOCOL* self, UINT32* socketIndex, UINT64 r1, UINT64 r2, UINT64 r3,
                             CPU_INFO_SOCKET_RECORD** record);
  // The socket count reported from now on (never more than configured).
  void setSocketCount(std::uint8_t count);

 private:
  CpuInfoConfig config_;
  EventLog& events_;
  FaultInjector faults_;
  CPU_INFO_PROTOCOL protocol_{};
  CPU_INFO_SUMMARY summary_{};
  std::vector<CPU_INFO_SOCKET_RECORD> records_;
  std::vector<CPU_INFO_SOCKET_DATA> data_;
};

}  // namespace qor::emu
