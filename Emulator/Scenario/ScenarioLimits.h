// Limits of what the scenario reader accepts before the TOML parser sees
// a byte, and the check of a text's shape against them. Private to the
// scenario reader.
#pragma once

#include <cstddef>
#include <string_view>

namespace qor::emu {

// The largest scenario file read (16 MiB): scenarios are a few hundred
// bytes; a larger file is a mistake (a device, an image, a log).
inline constexpr std::size_t kMaxScenarioBytes = std::size_t{16} << 20;

// The deepest nesting of tables, dotted keys, arrays and inline tables.
// The deepest key of a scenario is three levels down ([[faults.status]]
// target); the TOML parser descends recursively into each level, so a
// document a hundred thousand levels deep would exhaust the stack.
inline constexpr std::size_t kMaxScenarioNesting = 32;

// The most elements of one array, and the most [[...]] tables of a
// document: ProcPwrPerf_bytes, the largest array a scenario documents,
// holds at most 65535 bytes. The parser keeps every element as its own
// node, so an array of a hundred million elements would take gigabytes.
inline constexpr std::size_t kMaxScenarioArrayElements = 65535;

// The most keys, table headers, dotted-key levels (each may create a table)
// and array elements of a document together:
// four times what the largest scenario holds (a full ProcPwrPerf_bytes,
// 255 sockets, every CMOS byte). The parser's nodes cost some hundred
// bytes each, so this bounds the memory a 16 MiB file of tiny keys could
// take to tens of megabytes instead of hundreds.
inline constexpr std::size_t kMaxScenarioValues = 262144;

// Throws ScenarioError ("source:line:column: ...") when the TOML text nests
// deeper, holds a longer array or more values than the limits above. A lexical scan that
// knows only strings, comments and brackets: it may count a dot of a float
// as a level, never miss one.
void checkScenarioShape(std::string_view text, std::string_view source);

}  // namespace qor::emu
