// What a test reads of this process's memory map: the ranges over an
// address span, the access rights at an address, and whether a span is
// free to map.
#pragma once

#include "Loader/HostMappings.h"

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qor::emu::test {

// The mapped ranges that overlap [begin, end), in address order.
inline std::vector<HostMapping> mappingsOver(std::uint64_t begin, std::uint64_t end) {
  std::vector<HostMapping> found;
  for (const HostMapping& mapping : hostMappings()) {
    if (mapping.end > begin && mapping.begin < end) found.push_back(mapping);
  }
  return found;
}

// The access rights at `address` ("r-x"), or "unmapped".
inline std::string permsAt(std::uint64_t address) {
  const auto ranges = mappingsOver(address, address + 1);
  return ranges.empty() ? std::string("unmapped") : ranges.front().perms.substr(0, 3);
}

// True when nothing is mapped in [begin, begin + length): a mapping placed
// there without replacing anything lands there.
inline bool addressRangeFree(std::uint64_t begin, std::size_t length) {
  void* probe = ::mmap(reinterpret_cast<void*>(begin), length, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (probe == MAP_FAILED) return false;
  ::munmap(probe, length);
  return probe == reinterpret_cast<void*>(begin);
}

}  // namespace qor::emu::test
