// Pool memory: every allocation accounted (serial, type, size, phase,
// whether it was freed), failure injection (the Nth allocation, or an
// injected status), and a fill pattern over fresh pool so that a read of
// memory the caller never wrote shows. Every call is a PoolEvent.
#pragma once

#include "Firmware/EventLog.h"
#include "Firmware/FaultInjector.h"
#include "Record/BootRecord.h"

#include <Uefi.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace qor::emu {

struct PoolConfig {
  std::uint64_t failAt = 0;             // the Nth allocation (from 1) fails; 0: none
  std::uint8_t fill = 0xAF;             // fresh pool reads this byte
  std::size_t largest = std::size_t{1} << 24;  // larger requests fail with EFI_OUT_OF_RESOURCES
  std::vector<StatusFault> faults;      // "BootServices.AllocatePool", "BootServices.FreePool"
};

class Pool {
 public:
  Pool(const PoolConfig& config, EventLog& events);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  EFI_STATUS allocate(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer);
  EFI_STATUS free(VOID* buffer);

  // Every allocation made, freed or not, in order.
  [[nodiscard]] const std::vector<PoolBlock>& blocks() const { return blocks_; }
  // True when [address, address + size) lies inside one live block.
  [[nodiscard]] bool inLive(std::uintptr_t address, std::size_t size) const;
  [[nodiscard]] std::size_t liveCount() const { return live_.size(); }
  // The size of the live block that starts at `block`, or nullopt.
  [[nodiscard]] std::optional<std::size_t> liveSize(const void* block) const;
  // Allocations asked for so far (the serial of the last one).
  [[nodiscard]] std::uint64_t allocations() const { return serial_; }
  // Frees every live block without a FreePool call (a harness ending an
  // input whose list nodes the driver never frees); they count as freed.
  void releaseLive();
  // From now on the allocation with this serial fails (0: none).
  void setFailAt(std::uint64_t serial) { config_.failAt = serial; }
  // One more status fault of AllocatePool or FreePool, from now on; calls
  // made so far count towards its Nth.
  void addFault(StatusFault fault) { faults_.add(std::move(fault)); }

 private:
  EFI_STATUS answer(PoolEvent event, EFI_STATUS status, std::string reason);

  PoolConfig config_;
  EventLog& events_;
  FaultInjector faults_;
  std::map<std::uintptr_t, std::unique_ptr<std::uint8_t[]>> live_;
  std::map<std::uintptr_t, std::size_t> liveIndex_;  // address -> index in blocks_
  std::vector<PoolBlock> blocks_;
  std::uint64_t serial_ = 0;
};

}  // namespace qor::emu
