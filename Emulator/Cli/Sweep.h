// qorvr sweep: many scenario boots, each contained in a long-lived worker.
#pragma once

#include "Cli/RunBoot.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qor::emu::cli {

struct SweepOptions {
  std::vector<std::string> scenarios;  // files, or directories of *.toml
  std::string image = "efi";           // host, efi, both, or an image path
  unsigned jobs = 0;                   // 0: one per processor
  bool json = false;                   // one JSON line per boot instead of the summary
  std::optional<std::uint64_t> watchdogMs;
  bool fresh = false;                  // each boot in a process of its own (WorkerContainment)
  bool trustImage = false;             // an image given by path shares its workers (sharesWorker)
  std::string self;                    // argv[0], to start the workers
};

// Runs the sweep and prints its lines or summary; the exit status: 1 when a
// boot hung, crashed or exited, or (both) the images differed; 2 when a
// scenario was refused or none was given; 0 otherwise.
int runSweep(const SweepOptions& options);

// The worker's side: serves jobs until its input ends; with `fresh`, each
// in a boot process forked for it.
int runSweepWorker(bool fresh);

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

// What one boot of a run on the slots gave: its record, or why the boot
// process refused the request.
struct SlotResult {
  std::optional<BootRecord> record;
  std::string refused;  // the reason, where there is no record
};

// The slots of a run of boots (a sweep's, a coverage run's): one thread per
// long-lived worker, each taking the next of the run's boots until none is
// left, each boot through runBoot, a few sent to the worker ahead.
class BootSlots {
 public:
  // Starts the workers: as many as workerCap(asked) allows, no more than
  // `boots`; fewer where the system refuses one past the first (fewer()
  // says why). Throws std::system_error when not even one starts.
  BootSlots(const std::string& self, unsigned asked, std::size_t boots, bool fresh = false);
  BootSlots(const BootSlots&) = delete;
  BootSlots& operator=(const BootSlots&) = delete;
  ~BootSlots();  // waits for the slots

  [[nodiscard]] unsigned jobs() const { return static_cast<unsigned>(workers_.size()); }
  [[nodiscard]] const WorkerCap& cap() const { return cap_; }
  [[nodiscard]] const std::string& fewer() const { return fewer_; }

  // Runs the boots 0 .. boots-1 on the slots: `request(n)` is boot n's
  // request, and `settle(n, result)` takes what it gave, on the slot's
  // thread, as soon as it ended. Returns at once; wait() waits for the end.
  void start(std::function<BootRequest(std::size_t)> request, std::function<void(std::size_t, SlotResult)> settle);
  void wait();

 private:
  WorkerCap cap_;
  std::size_t boots_;
  std::string fewer_;
  std::vector<std::unique_ptr<WorkerContainment>> workers_;
  std::vector<std::thread> threads_;
};

}  // namespace qor::emu::cli
