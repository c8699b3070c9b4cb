// Running a compiler or linker from a test: a path quoted for the shell,
// and a command whose output matters only when it fails.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace qor::test {

inline std::string shellQuoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Runs `command` through the shell; empty when it succeeded, else what it
// printed and the command.
inline std::string runTool(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "cannot run: " + command;
  char buffer[4096];
  for (std::size_t n = 0; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) output.append(buffer, n);
  const int status = ::pclose(pipe);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? std::string() : output + "(failed: " + command + ")";
}

}  // namespace qor::test
