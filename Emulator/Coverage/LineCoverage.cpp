// Line coverage from the line table and the reached addresses (see LineCoverage.h).
#include "Coverage/LineCoverage.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

namespace qor::emu::coverage {

std::vector<std::uint64_t> watchedAddresses(const symbols::SymbolTable& table) {
  std::vector<std::uint64_t> addresses;
  for (const symbols::LineEntry& row : table.lines()) {
    if (row.line != 0) addresses.push_back(row.address);
  }
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  return addresses;
}

std::vector<FileCoverage> lineCoverage(const symbols::SymbolTable& table, const std::set<std::uint64_t>& reached) {
  std::map<std::string, FileCoverage> byFile;
  for (const std::string& file : table.files()) byFile[file].file = file;
  // Whether a boot entered the out-of-line function holding an address.
  auto entered = [&](std::uint64_t address) {
    const auto function = table.outerFunctionAt(address);
    if (!function) return false;
    const auto it = reached.lower_bound(function->start);
    return it != reached.end() && *it < function->end;
  };
  for (const symbols::LineEntry& row : table.lines()) {
    if (row.line == 0) continue;
    FileCoverage& file = byFile[row.file];
    file.file = row.file;
    bool& executed = file.lines[row.line];
    executed = executed || reached.contains(row.address);
    if (entered(row.address)) file.inEnteredCode.insert(row.line);
  }
  // A function is every copy of its code, out-of-line and inlined: the
  // compiler may have inlined it everywhere (the driver's entry point is
  // inlined into the entry glue). Each watched address of a copy is a line
  // of the function's own code there (the call's line where a function
  // inlined into it lies at the address); the function stands at the
  // lowest such line, and was executed when a boot reached any of them.
  const std::vector<std::uint64_t> watched = watchedAddresses(table);
  struct Function {
    std::string file;
    std::uint32_t line = 0;
    bool executed = false;
  };
  std::map<std::string, Function> functions;
  for (const symbols::FunctionRange& range : table.functions()) {
    if (range.name.empty()) continue;
    Function& function = functions[range.name];
    for (auto it = std::lower_bound(watched.begin(), watched.end(), range.start);
         it != watched.end() && *it < range.end; ++it) {
      for (const symbols::SourceLocation& frame : table.inlineChain(*it)) {
        if (frame.function != range.name || frame.line == 0) continue;
        if (function.file.empty() || (frame.file == function.file && frame.line < function.line)) {
          function.file = frame.file;
          function.line = frame.line;
        }
        function.executed = function.executed || reached.contains(*it);
        break;
      }
    }
  }
  for (const auto& [name, function] : functions) {
    if (function.file.empty()) continue;
    FileCoverage& file = byFile[function.file];
    file.file = function.file;
    file.functions.push_back({name, function.line, function.executed});
  }
  std::vector<FileCoverage> files;
  files.reserve(byFile.size());
  for (auto& [name, file] : byFile) {
    std::stable_sort(file.functions.begin(), file.functions.end(),
                     [](const FunctionCoverage& a, const FunctionCoverage& b) { return a.line < b.line; });
    files.push_back(std::move(file));
  }
  return files;
}

std::string lcovTracefile(const std::vector<FileCoverage>& files, const std::string& test,
                          const std::filesystem::path& sourceRoot) {
  std::string out;
  for (const FileCoverage& file : files) {
    std::filesystem::path path(file.file);
    if (path.is_relative()) path = sourceRoot / path;
    out += fmt::format("TN:{}\nSF:{}\n", test, path.lexically_normal().string());
    std::size_t functionsHit = 0;
    for (const FunctionCoverage& function : file.functions) {
      out += fmt::format("FN:{},{}\n", function.line, function.name);
    }
    for (const FunctionCoverage& function : file.functions) {
      out += fmt::format("FNDA:{},{}\n", function.executed ? 1 : 0, function.name);
      functionsHit += function.executed ? 1 : 0;
    }
    out += fmt::format("FNF:{}\nFNH:{}\n", file.functions.size(), functionsHit);
    std::size_t linesHit = 0;
    for (const auto& [line, executed] : file.lines) {
      out += fmt::format("DA:{},{}\n", line, executed ? 1 : 0);
      linesHit += executed ? 1 : 0;
    }
    out += fmt::format("LF:{}\nLH:{}\nend_of_record\n", file.lines.size(), linesHit);
  }
  return out;
}

std::vector<LineDifference> coverageDifferences(const std::vector<FileCoverage>& first,
                                                const std::vector<FileCoverage>& second) {
  std::unordered_map<std::string, const FileCoverage*> other;
  for (const FileCoverage& file : second) other[file.file] = &file;
  std::vector<LineDifference> differences;
  for (const FileCoverage& file : first) {
    const auto found = other.find(file.file);
    if (found == other.end()) continue;
    for (const auto& [line, executed] : file.lines) {
      const auto there = found->second->lines.find(line);
      if (there == found->second->lines.end() || there->second == executed) continue;
      // The side that did not execute the line passed over code for it.
      const FileCoverage& idle = executed ? *found->second : file;
      if (idle.inEnteredCode.contains(line)) differences.push_back({file.file, line, executed});
    }
  }
  return differences;
}

}  // namespace qor::emu::coverage
