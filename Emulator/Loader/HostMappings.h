// What the trap reads of the host's memory map: the bounds of the thread's
// own stack, and whether an address range is reserved without access
// rights (/proc/self/maps). Read while a scope opens, never in the handler.
#pragma once

#include <cstdint>

namespace qor::emu {

// The bounds of a thread's own stack (not the signal stack).
struct ThreadStack {
  std::uintptr_t low = 0;
  std::uintptr_t top = 0;
  bool read = false;
};

// The calling thread's stack, read at its first call: the bounds do not
// change while the thread runs. Empty when they cannot be read (the trap
// then runs ahead without the stack).
ThreadStack threadStack();

// True when the ranges of /proc/self/maps cover [base, base + length)
// without access rights: a reservation the scope can trap in place.
bool reservedWithoutAccess(std::uint64_t base, std::uint64_t length);

}  // namespace qor::emu
