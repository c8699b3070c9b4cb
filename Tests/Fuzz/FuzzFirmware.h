// Boot-services pool of the firmware harnesses: the emulator's pool service
// (Firmware/Pool.h), the same one the boot runner and the tests use, held
// strict: every block is an exactly sized heap allocation (so
// AddressSanitizer sees a read or write one byte past it), every block is
// tracked, and the Nth allocation of an input can be made to fail. A bad
// request, or FreePool of anything but a live block, is a finding.
#pragma once

#include "Firmware/EventLog.h"
#include "Firmware/Pool.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <Uefi.h>

namespace qor::emu::fuzz {

class Pool {
 public:
  // Forgets the previous input's pool; blocks still live are a finding of
  // the harness that left them (it checks or releases first).
  void reset(std::uint32_t failAt);

  // From now on, the nth allocation fails (0: none).
  void armFailure(std::uint32_t nth);

  EFI_STATUS allocate(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer);
  EFI_STATUS free(VOID* buffer);

  // Size of a live block, nullopt for anything else.
  [[nodiscard]] std::optional<std::size_t> sizeOf(const void* block) const;
  [[nodiscard]] std::size_t liveCount() const;
  // Live blocks in allocation order.
  [[nodiscard]] std::vector<void*> liveBlocks() const;
  [[nodiscard]] std::uint32_t allocations() const;
  // Frees every live block behind the code under test's back (list nodes,
  // which the driver never frees).
  void releaseAll();

 private:
  emu::Pool& service();

  std::unique_ptr<EventLog> events_;
  std::unique_ptr<emu::Pool> pool_;
};

Pool& pool();

// The AllocatePool and FreePool members of a fake boot-services table.
EFI_STATUS EFIAPI poolAllocate(IN EFI_MEMORY_TYPE PoolType, IN UINTN Size, OUT VOID** Buffer);
EFI_STATUS EFIAPI poolFree(IN VOID* Buffer);

}  // namespace qor::emu::fuzz
