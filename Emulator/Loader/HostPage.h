// The host's page size, which the loader maps images in and the trap
// protects code with.
#pragma once

#include <unistd.h>

#include <cstddef>

namespace qor::emu {

inline std::size_t hostPageSize() {
  static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace qor::emu
