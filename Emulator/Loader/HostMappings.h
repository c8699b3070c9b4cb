// What the trap reads of the host's memory map: the bounds of the thread's
// own stack, and whether an address range is reserved without access
// rights (/proc/self/maps). Read while a scope opens, never in the handler,
// or kept before the process is contained (it can open no file then).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qor::emu {

// One range of the process's memory map and its access rights as
// /proc/self/maps gives them ("r-xp").
struct HostMapping {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::string perms;
};

// The process's memory map now, in address order; empty when it cannot be
// read (a contained process opens no file).
std::vector<HostMapping> hostMappings();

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
// without access rights: a reservation the scope can trap in place (under
// AddressSanitizer the chipset's windows lie in the gap it reserves between
// its shadows). Once keepReservationsWithoutAccess() ran, the kept ranges
// answer.
bool reservedWithoutAccess(std::uint64_t base, std::uint64_t length);

// Reads the ranges of /proc/self/maps without access rights now and keeps
// them for reservedWithoutAccess(): for a process about to lose the file
// system. The ranges a contained process reserves are the sanitizer's and
// the guard pages', which it does not give access rights to afterwards;
// the trap's own windows are unmapped when their scope closes.
void keepReservationsWithoutAccess();

}  // namespace qor::emu
