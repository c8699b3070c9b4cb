// The CPU information protocol.
#include "Firmware/CpuInfo.h"

#include "Firmware/Context.h"
#include "Uefi/Uefi.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace qor::emu {

namespace {

// Serves the CPU information protocol from a fixed configuration. The image calls the Ci thunks,
// which go through serve() to the active context's CpuInfoService; that service answers with
// pointers into its own storage and logs an event for each answer. Misuse that can still be
// answered, such as a wrong interface pointer, is logged as a fault and the call goes on.
constexpr char kCpuInfoMember0[] = "CpuInfo.Member0";

EFI_STATUS EFIAPI CiGetCpuSummary(CPU_INFO_PROTOCOL* self, CPU_INFO_SUMMARY** summary) {
  return serve("CpuInfo.GetCpuSummary", EFI_STATUS{EFI_DEVICE_ERROR}, [&](FirmwareContext& c) {
    return need(c.cpuInfo, "CpuInfo.GetCpuSummary").getCpuSummary(self, summary);
  });
}

EFI_STATUS EFIAPI CiGetSocketRecord(CPU_INFO_PROTOCOL* self, UINT32* socketIndex, UINT64 r1, UINT64 r2, UINT64 r3,
                                    CPU_INFO_SOCKET_RECORD** record) {
  return serve("CpuInfo.GetSocketRecord", EFI_STATUS{EFI_DEVICE_ERROR}, [&](FirmwareContext& c) {
    return need(c.cpuInfo, "CpuInfo.GetSocketRecord").getSocketRecord(self, socketIndex, r1, r2, r3, record);
  });
}

}  // namespace

CpuInfoService::CpuInfoService(const CpuInfoConfig& config, EventLog& events)
    : config_(config), events_(events), faults_(config.faults) {
  protocol_.Member0 = unexpectedMember<VOID*, kCpuInfoMember0>();
  protocol_.GetCpuSummary = CiGetCpuSummary;
  protocol_.GetSocketRecord = CiGetSocketRecord;
  // SocketCount is a UINT8: without the cap, 300 sockets would be reported as 300 - 256 = 44.
  const std::size_t n = std::min<std::size_t>(config_.sockets.size(), 255);
  summary_.SocketCount = static_cast<UINT8>(n);
  // Both vectors get their final size before the loop takes addresses of their elements; a later
  // resize could leave SocketData, and records the image holds, dangling.
  records_.resize(n);
  data_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::memset(&records_[i], 0, sizeof(CPU_INFO_SOCKET_RECORD));
    std::memset(&data_[i], 0, sizeof(CPU_INFO_SOCKET_DATA));
    data_[i].PowerRating = config_.sockets[i].power;
    records_[i].SocketData = config_.sockets[i].populated ? &data_[i] : nullptr;
  }
}

// With 4 sockets configured, 9 is cut to 4. A lower count changes the summary alone: after a count
// of 2, getSocketRecord() still answers indexes 2 and 3. A summary pointer handed out earlier
// shows the new count, as it points at summary_ itself.
void CpuInfoService::setSocketCount(std::uint8_t count) {
  summary_.SocketCount = static_cast<UINT8>(std::min<std::size_t>(count, records_.size()));
  events_.add(SocketCountEvent{.phase = Phase::Consumer, .socketCount = summary_.SocketCount});
}

EFI_STATUS CpuInfoService::getCpuSummary(CPU_INFO_PROTOCOL* self, CPU_INFO_SUMMARY** summary) {
  CpuSummaryEvent e;
  auto answer = [&](EFI_STATUS status, bool injected = false) {
    e.status = status;
    e.injected = injected;
    events_.add(e);
    return status;
  };
  if (self != &protocol_) {
    events_.fault("CpuInfo.GetCpuSummary called with another interface pointer");
  }
  // Asked before the null check, so a call with a null `summary` also counts towards a fault's Nth
  // call.
  if (auto status = faults_.injected("CpuInfo.GetCpuSummary")) {
    return answer(*status, true);
  }
  if (summary == nullptr) {
    return answer(EFI_INVALID_PARAMETER);
  }
  if (!config_.summary) {
    *summary = nullptr;
    e.nullSummary = true;
    return answer(EFI_SUCCESS);
  }
  *summary = &summary_;
  e.socketCount = summary_.SocketCount;
  return answer(EFI_SUCCESS);
}

EFI_STATUS CpuInfoService::getSocketRecord(CPU_INFO_PROTOCOL* self, UINT32* socketIndex, UINT64 r1, UINT64 r2,
                                           UINT64 r3, CPU_INFO_SOCKET_RECORD** record) {
  SocketRecordEvent e;
  auto answer = [&](EFI_STATUS status, SocketAnswer what, bool injected = false) {
    e.status = status;
    e.answer = what;
    e.injected = injected;
    events_.add(e);
    return status;
  };
  if (self != &protocol_) {
    events_.fault("CpuInfo.GetSocketRecord called with another interface pointer");
  }
  if (r1 != 0 || r2 != 0 || r3 != 0) {
    events_.fault(
        fmt::format("CpuInfo.GetSocketRecord reserved arguments {:#x} {:#x} {:#x} are not zero", r1, r2, r3));
  }
  // Read ahead of the argument check so that the event names the index even when only `record` is
  // null.
  if (socketIndex != nullptr) {
    e.index = *socketIndex;
  }
  // Returns before injected() is reached, so these calls do not count towards a fault's Nth call.
  if (socketIndex == nullptr || record == nullptr) {
    return answer(EFI_INVALID_PARAMETER, SocketAnswer::Failed);
  }
  const UINT32 index = *socketIndex;
  if (auto status = faults_.injected("CpuInfo.GetSocketRecord")) {
    return answer(*status, SocketAnswer::Failed, true);
  }
  // records_ is never longer than config_.sockets, so this one check covers the indexing of both,
  // and of data_.
  if (index >= records_.size()) {
    return answer(EFI_NOT_FOUND, SocketAnswer::Failed);
  }
  if (!config_.sockets[index].record) {
    *record = nullptr;
    return answer(EFI_SUCCESS, SocketAnswer::NullRecord);
  }
  *record = &records_[index];
  if (records_[index].SocketData != nullptr) {
    e.rating = data_[index].PowerRating;
    return answer(EFI_SUCCESS, SocketAnswer::Rating);
  }
  return answer(EFI_SUCCESS, SocketAnswer::Empty);
}

}  // namespace qor::emu
