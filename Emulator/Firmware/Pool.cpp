// Pool with accounting, failure injection and a fill pattern.
#include "Firmware/Pool.h"

#include "Uefi/Uefi.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace qor::emu {

// Serves pool requests from the host heap and keeps a history of them. blocks_ holds a record of
// each successful allocation, freed or not; live_ owns the memory by address, and liveIndex_ maps
// the same address to its position in blocks_. The two maps must change together, and blocks_ must
// not be reordered or shortened while positions into it are held. Both allocate and free finish
// through answer, which logs the event.
Pool::Pool(const PoolConfig& config, EventLog& events) : config_(config), events_(events), faults_(config.faults) {}

EFI_STATUS Pool::answer(PoolEvent event, EFI_STATUS status, std::string reason) {
  event.status = status;
  event.reason = std::move(reason);
  events_.add(std::move(event));
  return status;
}

EFI_STATUS Pool::allocate(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  // The serial is taken before the checks, so refused calls use up numbers: failAt = 3 hits the
  // third call even if the first two were refused.
  const std::uint64_t serial = ++serial_;
  PoolEvent e;
  e.allocate = true;
  e.serial = serial;
  e.size = size;
  e.type = static_cast<std::uint32_t>(type);
  if (buffer == nullptr) {
    return answer(e, EFI_INVALID_PARAMETER, "NULL buffer pointer");
  }
  if (auto status = faults_.injected("BootServices.AllocatePool")) {
    return answer(e, *status, "injected");
  }
  if (config_.failAt != 0 && serial == config_.failAt) {
    return answer(e, EFI_OUT_OF_RESOURCES, fmt::format("allocation {} fails", serial));
  }
  if (static_cast<unsigned>(type) >= EfiMaxMemoryType || type == EfiConventionalMemory) {
    return answer(e, EFI_INVALID_PARAMETER, "bad memory type");
  }
  if (size > config_.largest) {
    return answer(e, EFI_OUT_OF_RESOURCES, "larger than the pool");
  }
  // A zero-byte request still gets a unique address.
  const std::size_t bytes = std::max<std::size_t>(size, 1);
  auto memory = std::make_unique<std::uint8_t[]>(bytes);
  std::memset(memory.get(), config_.fill, bytes);
  const auto address = reinterpret_cast<std::uintptr_t>(memory.get());
  PoolBlock block;
  block.serial = serial;
  block.address = address;
  // The requested size is kept, so a zero-byte block records 0 although one byte backs it.
  block.size = size;
  block.type = type;
  block.phase = events_.phaseText();
  liveIndex_[address] = blocks_.size();
  blocks_.push_back(block);
  live_[address] = std::move(memory);
  *buffer = reinterpret_cast<VOID*>(address);
  return answer(e, EFI_SUCCESS, "");
}

EFI_STATUS Pool::free(VOID* buffer) {
  const auto address = reinterpret_cast<std::uintptr_t>(buffer);
  PoolEvent e;
  e.allocate = false;
  if (auto status = faults_.injected("BootServices.FreePool")) {
    return answer(e, *status, "injected");
  }
  // The live map is asked first because the heap may reuse an address: a freed record and a live
  // block can share it.
  auto it = live_.find(address);
  if (it == live_.end()) {
    const auto before = std::find_if(blocks_.begin(), blocks_.end(),
                                     [&](const PoolBlock& b) { return b.freed && b.address == address; });
    const bool freedBefore = before != blocks_.end();
    if (freedBefore) {
      e.serial = before->serial;
      e.size = before->size;
      e.type = static_cast<std::uint32_t>(before->type);
    }
    events_.fault(freedBefore ? fmt::format("FreePool({:#x}): pool freed twice", address)
                              : fmt::format("FreePool({:#x}): pool that was never allocated", address));
    return answer(e, EFI_INVALID_PARAMETER, freedBefore ? "freed twice" : "never allocated");
  }
  const std::size_t index = liveIndex_.at(address);
  auto& block = blocks_[index];
  block.freed = true;
  e.serial = block.serial;
  e.size = block.size;
  e.type = static_cast<std::uint32_t>(block.type);
  liveIndex_.erase(address);
  live_.erase(it);
  return answer(e, EFI_SUCCESS, "");
}

std::optional<std::size_t> Pool::liveSize(const void* block) const {
  const auto it = liveIndex_.find(reinterpret_cast<std::uintptr_t>(block));
  if (it == liveIndex_.end()) {
    return std::nullopt;
  }
  return blocks_[it->second].size;
}

// Marks the remaining blocks freed in the history without logging events.
void Pool::releaseLive() {
  for (const auto& [address, index] : liveIndex_) {
    blocks_[index].freed = true;
  }
  liveIndex_.clear();
  live_.clear();
}

// Only the last block starting at or below the address can contain it. With blocks at 0x1000 (size
// 0x20) and 0x2000, address 0x1010 steps back from 0x2000 to 0x1000; size 0x10 just fits, 0x11
// does not.
bool Pool::inLive(std::uintptr_t address, std::size_t size) const {
  auto it = live_.upper_bound(address);
  if (it == live_.begin()) {
    return false;
  }
  --it;
  const auto& block = blocks_[liveIndex_.at(it->first)];
  return address >= block.address && address + size <= block.address + block.size;
}

}  // namespace qor::emu
