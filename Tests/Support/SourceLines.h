// The package's source files as the tests read them: a file's lines, and
// the lines a function's definition spans in it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace qor::test {

// The lines of a file of the package, by its path from the source root.
inline std::vector<std::string> sourceLines(const std::string& relative) {
  std::ifstream in(std::filesystem::path(QOR_SOURCE_ROOT) / relative);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// [first, last] lines (from 1) of the definition of `function` in `file`:
// EDK II style puts the name at the start of a line, "NAME (", and closes
// the body with "}" at the start of a line. {0, 0} where there is none.
inline std::pair<std::uint32_t, std::uint32_t> bodyOf(const std::string& file, const std::string& function) {
  const auto lines = sourceLines(file);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(function + " (", 0) != 0) continue;
    for (std::size_t j = i; j < lines.size(); ++j) {
      if (lines[j].rfind('}', 0) == 0) return {static_cast<std::uint32_t>(i + 1), static_cast<std::uint32_t>(j + 1)};
    }
  }
  return {0, 0};
}

}  // namespace qor::test
