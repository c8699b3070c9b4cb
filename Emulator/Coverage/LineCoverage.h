// Which source lines of an image a set of boots executed, from the image's
// line table and the addresses its line probe saw reached, and the lcov
// tracefile of it.
//
// A line is instrumented when the line table has a row for it that starts a
// statement (the addresses a debugger would break at for the line); it was
// executed when a boot reached any of those addresses. A function was
// executed when a boot reached an instrumented address inside it.
#pragma once

#include "Symbols/Symbols.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qor::emu::coverage {

struct FunctionCoverage {
  std::string name;
  std::uint32_t line = 0;  // the line of its first address
  bool executed = false;
};

struct FileCoverage {
  std::string file;                         // as the symbols name it
  std::map<std::uint32_t, bool> lines;      // instrumented line -> executed
  std::vector<FunctionCoverage> functions;  // by line
  // Instrumented lines with an address in a function (out of line) that
  // the boots entered: code that ran, where a line not executed was passed
  // over. A line whose only code is a copy no boot entered (one the
  // compiler kept out of line beside its inlined copies) is not among them.
  std::set<std::uint32_t> inEnteredCode;
};

// The addresses (image-relative, sorted, each once) the line probe watches.
std::vector<std::uint64_t> watchedAddresses(const symbols::SymbolTable& table);

// Every source file of the table with its instrumented lines and functions,
// executed where `reached` holds one of their addresses. Sorted by file.
std::vector<FileCoverage> lineCoverage(const symbols::SymbolTable& table, const std::set<std::uint64_t>& reached);

// The lcov tracefile of `files` under the test name `test`. A file named
// relative to the source tree is written with `sourceRoot` before it, so
// genhtml finds the source.
std::string lcovTracefile(const std::vector<FileCoverage>& files, const std::string& test,
                          const std::filesystem::path& sourceRoot);

// A line both images have that one executed and the other did not, where
// the other has code for it in a function its boots entered.
struct LineDifference {
  std::string file;
  std::uint32_t line = 0;
  bool firstExecuted = false;  // else the second executed it
};

std::vector<LineDifference> coverageDifferences(const std::vector<FileCoverage>& first,
                                                const std::vector<FileCoverage>& second);

}  // namespace qor::emu::coverage
