// Running the qorvr command as a separate process, as a user does, for the
// tests of its exit status and of what it prints.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace qor::test {

struct CommandRun {
  int status = -1;         // exit status; 128 + the signal when a signal ended it
  bool signalled = false;  // a signal ended qorvr
  std::string out;
};

struct RunOptions {
  std::string directory;         // run from this folder (empty: the test's)
  unsigned watchdogSeconds = 0;  // 0: none; else a run that outlives it ends with status 124
  bool withStderr = true;        // fold standard error into out (false: discard it)
  std::string shellPrefix;       // shell commands run first in the same shell ("ulimit -n 64; ")
};

// Runs qorvr with the arguments (already quoted for the shell).
inline CommandRun runQorvr(const std::string& args, const RunOptions& options = {}) {
  CommandRun run;
  std::string command = options.shellPrefix;
  if (!options.directory.empty()) {
    command += "cd '" + options.directory + "' && ";
  }
  if (options.watchdogSeconds != 0) {
    command += "timeout -k 2 " + std::to_string(options.watchdogSeconds) + " ";
  }
  command += std::string(QOR_QORVR) + " " + args + (options.withStderr ? " 2>&1" : " 2>/dev/null");
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return run;
  }
  std::array<char, 4096> buffer{};
  for (std::size_t n = 0; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
    run.out.append(buffer.data(), n);
  }
  const int status = pclose(pipe);
  run.signalled = WIFSIGNALED(status);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : (run.signalled ? 128 + WTERMSIG(status) : -1);
  return run;
}

}  // namespace qor::test
