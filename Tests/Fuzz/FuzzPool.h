// Boot-services pool of the firmware harnesses: every block is an exactly
// sized heap allocation (so AddressSanitizer sees a read or write one byte
// past it), every block is tracked, and the Nth allocation of an input can be
// made to fail. FreePool of anything but a live block is a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <Uefi.h>

namespace qor::emu::fuzz {

class Pool {
 public:
  // Forgets the counters of the previous input; blocks still live are a
  // finding of the harness that left them (it checks or releases first).
  void reset(std::uint32_t failAt);

  // From now on, the nth allocation fails (0: none).
  void armFailure(std::uint32_t nth) { failAt_ = nth == 0 ? 0 : allocations_ + nth; }

  EFI_STATUS allocate(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer);
  EFI_STATUS free(VOID* buffer);

  // Size of a live block, nullopt for anything else.
  [[nodiscard]] std::optional<std::size_t> sizeOf(const void* block) const;
  [[nodiscard]] std::size_t liveCount() const { return live_.size(); }
  // Live blocks in allocation order.
  [[nodiscard]] std::vector<void*> liveBlocks() const;
  [[nodiscard]] std::uint32_t allocations() const { return allocations_; }
  // Frees every live block behind the code under test's back (list nodes,
  // which the driver never frees).
  void releaseAll();

 private:
  struct Block {
    std::size_t size;
    std::uint64_t serial;
  };
  std::map<void*, Block> live_;
  std::uint32_t failAt_ = 0;
  std::uint32_t allocations_ = 0;
  std::uint64_t serial_ = 0;
};

Pool& pool();

// The AllocatePool and FreePool members of a fake boot-services table.
EFI_STATUS EFIAPI poolAllocate(IN EFI_MEMORY_TYPE PoolType, IN UINTN Size, OUT VOID** Buffer);
EFI_STATUS EFIAPI poolFree(IN VOID* Buffer);

}  // namespace qor::emu::fuzz
