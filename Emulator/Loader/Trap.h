// The trap of the firmware image's privileged instructions.
//
// While a TrapScope is alive, the image's port I/O (in/out), cli/sti and
// int3 fault in user mode; a signal handler on its own stack confirms the
// faulting instruction lies inside the loaded image, performs it through
// the hooks (the emulated bus and interrupt flag) and resumes after it.
// Accesses of the image to the trapped MMIO ranges (mapped at their fixed
// addresses without access rights) are performed through the hooks too, so
// the emulated memory map sees and times them as it does for the host image.
// Any other fault inside the image is handed to the crash hook.
#pragma once

#include "Loader/Image.h"

#include <cstdint>
#include <vector>

namespace qor::emu {

struct TrapHooks {
  std::uint32_t (*portRead)(std::uint16_t port, std::uint8_t width) = nullptr;
  void (*portWrite)(std::uint16_t port, std::uint8_t width, std::uint32_t value) = nullptr;
  std::uint32_t (*mmioRead32)(std::uint64_t address) = nullptr;
  void (*mmioWrite32)(std::uint64_t address, std::uint32_t value) = nullptr;
  void (*setInterruptFlag)(std::uint8_t enabled) = nullptr;
  void (*breakpoint)() = nullptr;
  // Must not return (it leaves the image with siglongjmp).
  void (*crash)(const char* reason) = nullptr;
};

struct MmioRange {
  std::uint64_t base = 0;    // page aligned
  std::uint64_t length = 0;  // multiple of the page size
};

class TrapScope {
 public:
  TrapScope(const LoadedImage& image, const TrapHooks& hooks, std::vector<MmioRange> mmio = {});
  ~TrapScope();
  TrapScope(const TrapScope&) = delete;
  TrapScope& operator=(const TrapScope&) = delete;
};

}  // namespace qor::emu
