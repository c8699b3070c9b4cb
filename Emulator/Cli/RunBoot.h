// The one way the qorvr command boots an image: runBoot(request,
// containment). The image never runs in qorvr's own process: each boot runs
// in a boot process (a child forked for it, or a long-lived worker) that
// sends back the boot record in its binary form; a boot that takes its
// process down is recorded from the verdict the parent got instead. boot,
// --compare, sweep and table all boot through it.
#pragma once

#include "Boot/Boot.h"
#include "Contain/Contain.h"
#include "Record/BootRecord.h"
#include "Scenario/Scenario.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qor::emu::cli {

// How long a worker may take to read a scenario before it announces the
// boot's own limit.
inline constexpr std::uint64_t kReadLimitMs = 10000;

// One boot: the scenario (a file, the built-in default, or a probe of the
// decision table), the image and the host-time limit.
struct BootRequest {
  std::optional<std::string> scenario;  // scenario file; none: the built-in default
  // A scenario the caller built (the emulated machine nearest to another
  // platform): only a child forked for the boot can take it.
  std::optional<Scenario> built;
  // A probe of the decision table instead of a file: platform identifier
  // and the power of its one socket (probeScenario()).
  std::optional<std::pair<std::uint16_t, std::uint64_t>> probe;
  std::string image = "efi";
  std::optional<std::uint64_t> watchdogMs;  // instead of the scenario's
  // A coverage run: the boot process watches the image's line-table
  // statements with the line probe (set up at its first request, on the
  // image of that request) and the record carries the lines it reached.
  bool lineProbe = false;
  std::string symbols;  // the image's symbol file (empty: found beside it; see BootOptions)
};

// The request as one line of JSON (a worker's job), and back; requestOf
// throws std::invalid_argument for a line that is not a request.
std::string requestLine(const BootRequest& request);
BootRequest requestOf(const std::string& line);

// The scenario a request names, read; throws as loadScenario().
Scenario scenarioOf(const BootRequest& request);

// The host-time limit of a boot of the scenario (0: none).
std::uint64_t watchdogOf(const Scenario& scenario, const BootRequest& request);

// The boot process could not begin the boot: the scenario or the image
// could not be read (the message says which, and why).
class BootRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a boot process comes from.
class Containment {
 public:
  virtual ~Containment() = default;
  // Runs the request in a boot process: the verdict carries the record's
  // binary form when the process sent it.
  virtual ChildVerdict run(const BootRequest& request) = 0;
};

// A child forked for each boot (qorvr boot, --compare). The parent reads
// the scenario first, for the boot's host-time limit.
class ChildContainment final : public Containment {
 public:
  ChildVerdict run(const BootRequest& request) override;
};

// A long-lived worker (this program run as `qorvr worker`), started again
// when a boot takes it down (sweep, table).
// A boot may be sent ahead: the worker begins it as soon as it has ended
// the boot before, and the run() of that request then waits for its
// answer. Boots sent ahead are run in the order they were sent.
class WorkerContainment final : public Containment {
 public:
  // `fresh`: the worker boots each request in a process forked from it for
  // that boot alone, so no boot starts from what an earlier one left in
  // memory; otherwise it boots one request after another itself and is
  // replaced after a boot that did not end cleanly.
  explicit WorkerContainment(const std::string& self, bool fresh = false);
  void sendAhead(const BootRequest& request);
  ChildVerdict run(const BootRequest& request) override;

 private:
  struct Ahead {
    std::string key;                   // the request
    std::optional<std::string> error;  // why it could not be sent
  };
  std::unique_ptr<Worker> worker_;
  std::deque<Ahead> ahead_;  // the requests sent ahead, oldest first
};

// Whether the boots of `image` may share a long-lived worker, one after
// another in one process: the images this build made ("host", "efi",
// "both"), which lie in its folder beside this program (whatever could
// change them could change the program), and an image given by path when
// the command line trusts it. Any other image boots in a process of its own
// for each boot (the worker's fresh mode): an image shares its process with
// the emulator's services, so one that attacks that process and then
// returns as if nothing happened could change the boots after it there.
bool sharesWorker(const std::string& image, bool trusted = false);

// Boots the request in the containment and returns its record: the one the
// boot process sent, or, when the process ended without sending one, the
// record of what the parent saw. Throws BootRefused when the boot process
// refused the request.
BootRecord runBoot(const BootRequest& request, Containment& containment);

// The record of a boot whose process ended without sending its own: the
// scenario, the image, and the outcome as the parent saw it (the signal,
// the faulting address and the registers when the child could write them).
BootRecord recordOfVerdict(const BootRequest& request, const ChildVerdict& verdict);

// The worker's side: reads requests on standard input and answers each
// with the boot's record in its binary form, until its input ends; with
// `fresh`, each boot in a process forked for it.
int serveBoots(bool fresh = false);

}  // namespace qor::emu::cli
