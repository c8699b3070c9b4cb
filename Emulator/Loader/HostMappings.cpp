// What the trap reads of the host's memory map (see HostMappings.h).
#include "Loader/HostMappings.h"

#include <pthread.h>

#include <fstream>
#include <sstream>
#include <string>

namespace qor::emu {
namespace {

constinit thread_local ThreadStack tThreadStack;

}  // namespace

ThreadStack threadStack() {
  if (!tThreadStack.read) {
    tThreadStack.read = true;
    pthread_attr_t attributes;
    if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
      void* low = nullptr;
      std::size_t size = 0;
      if (::pthread_attr_getstack(&attributes, &low, &size) == 0) {
        tThreadStack.low = reinterpret_cast<std::uintptr_t>(low);
        tThreadStack.top = tThreadStack.low + size;
      }
      ::pthread_attr_destroy(&attributes);
    }
  }
  return tThreadStack;
}

bool reservedWithoutAccess(std::uint64_t base, std::uint64_t length) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  std::uint64_t cursor = base;
  const std::uint64_t end = base + length;
  while (cursor < end && std::getline(maps, line)) {
    std::istringstream fields(line);
    std::uint64_t begin = 0;
    std::uint64_t stop = 0;
    char dash = 0;
    std::string perms;
    if (!(fields >> std::hex >> begin >> dash >> stop >> perms)) continue;
    if (stop <= cursor || begin > cursor) continue;
    if (perms.rfind("---", 0) != 0) return false;
    cursor = stop;
  }
  return cursor >= end;
}

}  // namespace qor::emu
