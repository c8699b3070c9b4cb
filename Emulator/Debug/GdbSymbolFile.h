// The firmware image's debug companion as gdb is given it.
//
// The companion (QorCpuVrDxe.debug) is a PE32+ file with DWARF sections.
// The PE target names functions in the Microsoft C++ scheme, and clang
// writes those names as each function's DW_AT_linkage_name; gdb 13 names a
// C++ function by its linkage name when it has one and cannot demangle this
// scheme, so `break QorCpuVrDxeEntryPoint` would find nothing. gdb is given
// a copy whose abbreviation table no longer calls those attributes linkage
// names (each becomes an attribute code gdb skips, with the same form, so
// every other byte stays where it was): gdb then names each function by its
// DW_AT_name and its parameters, as in the source.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace qor::emu::debug {

// A companion that is not a PE32+ file with a readable abbreviation table.
class SymbolFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Rewrites, in one .debug_abbrev section's bytes, every DW_AT_linkage_name
// (and DW_AT_MIPS_linkage_name) attribute entry to a code gdb
// ignores; returns how many. Throws SymbolFileError on a table that runs
// past its end.
std::size_t hideLinkageNames(std::vector<std::uint8_t>& abbrev, std::size_t begin, std::size_t end);

struct GdbSymbols {
  std::uint64_t imageBase = 0;       // the ImageBase the companion is linked at
  std::size_t linkageNamesHidden = 0;
};

// The entry point's RVA of a PE32+ file (AddressOfEntryPoint). Throws
// SymbolFileError.
std::uint32_t peEntryRva(const std::filesystem::path& image);

// Writes the copy of the companion `from` for gdb to `to`. Throws
// SymbolFileError.
GdbSymbols writeGdbSymbolFile(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace qor::emu::debug
