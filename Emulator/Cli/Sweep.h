// qorvr sweep: many scenario boots, each contained in a long-lived worker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qor::emu::cli {

struct SweepOptions {
  std::vector<std::string> scenarios;  // files, or directories of *.toml
  std::string image = "efi";           // host, efi, both, or an image path
  unsigned jobs = 0;                   // 0: one per processor
  bool json = false;                   // one JSON line per boot instead of the summary
  std::optional<std::uint64_t> watchdogMs;
  std::string self;                    // argv[0], to start the workers
};

// Runs the sweep and prints its lines or summary; the exit status: 1 when a
// boot hung, crashed or exited, or (both) the images differed; 2 when a
// scenario was refused or none was given; 0 otherwise.
int runSweep(const SweepOptions& options);

// The worker's side: serves jobs until its input ends.
int runSweepWorker();

// The scenario files of the arguments: a file as it is, a directory as its
// *.toml, sorted.
std::vector<std::string> expandScenarios(const std::vector<std::string>& arguments);

// How many workers this machine and its limits carry, and what bounds them.
struct WorkerCap {
  unsigned jobs = 1;
  std::string bound;  // "15 processors", "1024 open files allowed", ...
};

// No more workers than asked (0: one per processor), than processors, and
// than the open files and processes the limits leave.
WorkerCap workerCap(unsigned asked);

}  // namespace qor::emu::cli
