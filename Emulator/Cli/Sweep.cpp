// qorvr sweep (see Sweep.h).
//
// The parent expands the scenario list and runs one job slot per job: a
// thread that owns a long-lived worker (qorvr itself, run as "qorvr
// worker") and takes one boot after another, each through runBoot, with its
// next few boots sent to the worker ahead, so the worker goes on with the
// next while the slot reads a record. A worker reads the scenario, announces
// the boot's host-time limit, boots contained and sends back the boot's
// record; the slot bounds each boot by that limit, and a worker that dies,
// has to be killed or ends after a boot that did not end cleanly is
// recorded for the boot it had and replaced. The slot renders what the
// summary or the JSON lines need of the record at once (and compares the two
// images of a scenario once both are in), so no record outlives its
// scenario. Lines are printed in the order of the scenarios, by the slot
// that settled the boot completing them.
#include "Cli/Sweep.h"

#include "Cli/ErrorLine.h"
#include "Cli/JsonOutput.h"
#include "Cli/RunBoot.h"
#include "Report/Compare.h"
#include "Report/Report.h"
#include "Text/Printable.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace qor::emu::cli {

namespace {

namespace fs = std::filesystem;

struct BootSlot {
  bool done = false;
  bool refused = false;  // the scenario or image could not be read (reason holds why)
  OutcomeKind outcome = OutcomeKind::Ran;
  std::string line;      // the report's JSON, one line (--json)
  std::string reason;    // why the boot did not run to its end, or was refused
  std::optional<BootRecord> record;  // kept until the other image's boot is compared with it
};

struct ScenarioRow {
  std::string path;
  std::vector<BootSlot> boots;  // one per image
  std::vector<std::string> differences;
  bool compared = false;
  std::string notAParity;  // why the two boots show no parity (refused, or not both ran); empty when they can
};

}  // namespace

std::vector<std::string> expandScenarios(const std::vector<std::string>& arguments) {
  std::vector<std::string> out;
  for (const auto& argument : arguments) {
    std::error_code error;
    if (fs::is_directory(argument, error)) {
      std::vector<std::string> found;
      for (const auto& entry : fs::directory_iterator(argument, error)) {
        if (entry.path().extension() == ".toml") found.push_back(entry.path().string());
      }
      std::sort(found.begin(), found.end());
      out.insert(out.end(), found.begin(), found.end());
    } else {
      out.push_back(argument);
    }
  }
  return out;
}

namespace {

unsigned processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Descriptors this process holds now.
std::size_t openDescriptors() {
  std::error_code error;
  std::size_t count = 0;
  for (fs::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) {
    ++count;
  }
  return error || count == 0 ? 16 : count;
}

// Processes of this user now (the count RLIMIT_NPROC bounds).
std::size_t userProcesses() {
  std::error_code error;
  std::size_t count = 0;
  const uid_t uid = ::getuid();
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    struct stat info {};
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        ::stat(it->path().c_str(), &info) == 0 && info.st_uid == uid) {
      ++count;
    }
  }
  return count;
}

}  // namespace

// No more workers than processors (more would only share them), than the
// descriptors left (each worker holds two pipe ends here, four while it
// starts, with a few kept for the sweep's own files) and than the
// processes the user may still start (each worker is one).
WorkerCap workerCap(unsigned asked) {
  const unsigned cpus = processors();
  WorkerCap cap{asked == 0 ? cpus : asked, {}};
  auto bound = [&](std::uint64_t most, std::string why) {
    most = std::max<std::uint64_t>(most, 1);
    if (most < cap.jobs) {
      cap.jobs = static_cast<unsigned>(most);
      cap.bound = std::move(why);
    }
  };
  bound(cpus, fmt::format("{} processors", cpus));
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    constexpr std::uint64_t kKept = 8;
    const std::uint64_t used = openDescriptors() + 2 + kKept;
    const std::uint64_t left = files.rlim_cur > used ? files.rlim_cur - used : 0;
    bound(left / 2, fmt::format("{} open files allowed", files.rlim_cur));
  }
  rlimit processes{};
  if (::geteuid() != 0 && ::getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur != RLIM_INFINITY) {
    const std::uint64_t running = userProcesses();
    const std::uint64_t left = processes.rlim_cur > running ? processes.rlim_cur - running : 0;
    bound(left, fmt::format("{} processes allowed", processes.rlim_cur));
  }
  return cap;
}

namespace {

class Progress {
 public:
  explicit Progress(std::size_t total) : total_(total), enabled_(::isatty(STDERR_FILENO) != 0) {}
  void update(std::size_t done) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (done != total_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    constexpr std::size_t kWidth = 40;
    const std::size_t filled = total_ == 0 ? kWidth : done * kWidth / total_;
    std::cerr << fmt::format("\rsweep [{}{}] {}/{}", std::string(filled, '#'), std::string(kWidth - filled, '.'),
                             done, total_)
              << std::flush;
    if (done == total_) std::cerr << "\n";
  }

 private:
  std::size_t total_;
  bool enabled_;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

namespace {

// Boots a slot has sent to its worker and not settled yet.
constexpr std::size_t kBootsAhead = 4;

}  // namespace

BootSlots::BootSlots(const std::string& self, unsigned asked, std::size_t boots, bool fresh)
    : cap_(workerCap(asked)), boots_(boots) {
  // No worker without a boot to run: fewer boots than workers are a bound
  // of their own.
  if (boots < cap_.jobs) {
    cap_.jobs = static_cast<unsigned>(std::max<std::size_t>(boots, 1));
    cap_.bound = fmt::format("{} boot(s) to run", boots);
  }
  for (unsigned i = 0; i < cap_.jobs; ++i) {
    try {
      workers_.push_back(std::make_unique<WorkerContainment>(self, fresh));
    } catch (const std::system_error& error) {
      // The limits allowed less than they said (other processes of the
      // user, descriptors held elsewhere): the run goes on the workers
      // that started.
      if (workers_.empty()) {
        throw;
      }
      fewer_ = error.what();
      break;
    }
  }
}

BootSlots::~BootSlots() { wait(); }

void BootSlots::start(std::function<BootRequest(std::size_t)> request,
                      std::function<void(std::size_t, SlotResult)> settle) {
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  for (auto& worker : workers_) {
    threads_.emplace_back([this, next, request, settle, &worker] {
      auto take = [&]() -> std::optional<std::size_t> {
        const std::size_t n = next->fetch_add(1);
        return n < boots_ ? std::optional<std::size_t>(n) : std::nullopt;
      };
      // The slot's next boots go to the worker ahead: it begins each as
      // soon as it has sent the record of the one before, while the slot
      // reads and settles that record.
      std::deque<std::size_t> sent;
      auto sendAhead = [&] {
        while (sent.size() < kBootsAhead) {
          const std::optional<std::size_t> n = take();
          if (!n) return;
          worker->sendAhead(request(*n));
          sent.push_back(*n);
        }
      };
      sendAhead();
      while (!sent.empty()) {
        const std::size_t n = sent.front();
        sent.pop_front();
        sendAhead();
        SlotResult result;
        try {
          result.record = runBoot(request(n), *worker);
        } catch (const std::exception& error) {
          result.refused = error.what();
        }
        settle(n, std::move(result));
      }
    });
  }
}

void BootSlots::wait() {
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

int runSweepWorker(bool fresh) { return serveBoots(fresh); }

int runSweep(const SweepOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<ScenarioRow> rows;
  for (auto& path : expandScenarios(options.scenarios)) {
    rows.push_back({path, {}, {}, false, {}});
  }
  if (rows.empty()) {
    std::cerr << "qorvr: sweep: no scenario (the directories hold no *.toml)\n";
    return 2;
  }
  const bool both = options.image == "both";
  const std::vector<std::string> images = both ? std::vector<std::string>{"host", "efi"}
                                               : std::vector<std::string>{options.image};
  for (auto& row : rows) row.boots.resize(images.size());

  const std::size_t total = rows.size() * images.size();
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t done = 0;
  std::size_t printed = 0;  // rows printed (read and written under the mutex)

  std::size_t differing = 0;
  std::size_t unpaired = 0;  // scenarios whose two boots show no parity (refused, or not both ran)
  Progress progress(total);
  auto rowDone = [&](const ScenarioRow& row) {
    return std::all_of(row.boots.begin(), row.boots.end(), [](const BootSlot& b) { return b.done; });
  };
  // Prints the rows from the first not printed up to the first not done,
  // under the mutex, on the thread of the boot that completed them (no
  // thread is woken for a line).
  auto printReady = [&] {
    while (printed < rows.size() && rowDone(rows[printed])) {
      const ScenarioRow& row = rows[printed];
      if (!row.differences.empty()) ++differing;
      if (!row.notAParity.empty()) ++unpaired;
      if (options.json) {
        for (const auto& b : row.boots) {
          std::cout << b.line << "\n";
        }
        if (both) {
          nlohmann::json verdict = {{"identical", row.differences.empty() && row.notAParity.empty()},
                                    {"differences", row.differences}};
          if (!row.notAParity.empty()) {
            verdict["not_a_parity"] = row.notAParity;
          }
          std::cout << compactJsonText(nlohmann::json{{"scenario", row.path}, {"compare", verdict}}) << "\n";
        }
      }
      ++printed;
    }
    progress.update(done);
  };

  // Boot n is row-major: scenario n / images, image n % images.
  auto requestFor = [&](std::size_t n) {
    BootRequest request;
    request.scenario = rows[n / images.size()].path;
    request.image = images[n % images.size()];
    request.watchdogMs = options.watchdogMs;
    return request;
  };

  // What one boot leaves in its slot (the report's line rendered at once,
  // on the slot's thread); with both images, the comparison once the second
  // of the pair is in.
  auto settle = [&](std::size_t n, SlotResult result) {
    const std::size_t r = n / images.size();
    const std::size_t k = n % images.size();
    BootSlot slot;
    auto refuse = [&](std::string reason) {
      slot = BootSlot{};
      slot.refused = true;
      slot.reason = std::move(reason);
      slot.line = compactJsonText(nlohmann::json{{"scenario", rows[r].path}, {"image", images[k]}, {"error", slot.reason}});
    };
    if (result.record) {
      try {
        BootRecord& record = *result.record;
        slot.outcome = record.outcome.kind;
        slot.reason = record.outcome.reason.value_or("");
        if (options.json) slot.line = compactJsonText(reportJson(record, ReportOptions{}));
        if (both) slot.record = std::move(record);
      } catch (const std::exception& error) {
        refuse(error.what());
      }
    } else {
      refuse(std::move(result.refused));
    }
    slot.done = true;
    std::lock_guard lock(mutex);
    ScenarioRow& row = rows[r];
    row.boots[k] = std::move(slot);
    if (both && std::all_of(row.boots.begin(), row.boots.end(), [](const BootSlot& b) { return b.done; })) {
      row.compared = true;
      BootSlot& host = row.boots[0];
      BootSlot& efi = row.boots[1];
      // A scenario refused is no parity of the images, nor are two boots
      // that did not both run to their end (they may have hung alike).
      if (host.refused || efi.refused) {
        row.notAParity = "the scenario was refused: " + (host.refused ? host.reason : efi.reason);
      } else if (host.outcome != OutcomeKind::Ran || efi.outcome != OutcomeKind::Ran) {
        row.notAParity = fmt::format("the host image's boot {}, the efi image's boot {}", outcomeName(host.outcome),
                                     outcomeName(efi.outcome));
      }
      if (host.record && efi.record) {
        row.differences = compareRecords(*host.record, *efi.record).differences;
      }
      host.record.reset();
      efi.record.reset();
    }
    ++done;
    if (r == printed) {
      printReady();
    }
    // The sweep's own thread waits for the end.
    if (done == total) {
      changed.notify_all();
    }
  };
  // After everything its slots use, so that they end before it goes.
  const bool processPerBoot = options.fresh || !sharesWorker(options.image, options.trustImage);
  BootSlots slots(options.self, options.jobs, total, processPerBoot);
  const unsigned jobs = slots.jobs();
  slots.start(requestFor, settle);

  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return done == total; });
    printReady();
  }
  slots.wait();
  std::cout.flush();

  std::size_t ran = 0, hung = 0, crashed = 0, exited = 0, refused = 0;
  for (const auto& row : rows) {
    for (const auto& b : row.boots) {
      if (b.refused) {
        ++refused;
        continue;
      }
      switch (b.outcome) {
        case OutcomeKind::Ran: ++ran; break;
        case OutcomeKind::Hung: ++hung; break;
        case OutcomeKind::Crashed: ++crashed; break;
        case OutcomeKind::Exited: ++exited; break;
      }
    }
  }

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!options.json) {
    std::string capped;
    if (options.jobs > jobs) {
      capped = fmt::format(" (of {} asked: {})", options.jobs, slots.fewer().empty() ? slots.cap().bound : slots.fewer());
    }
    std::cout << fmt::format("Sweep         {} scenario(s), image {}, {} job(s){}{}, {:.2f} s\n", rows.size(),
                             printable(options.image, 256), jobs, capped,
                             processPerBoot ? ", a process for each boot" : "", seconds);
    std::cout << fmt::format("Boots         {}: {} ran, {} hung, {} crashed, {} exited, {} refused\n", total, ran,
                             hung, crashed, exited, refused);
    if (both) {
      // Agreement is claimed only of the pairs that both ran to their end.
      std::cout << fmt::format("Images        {} scenario(s) differ between host and efi{}\n", differing,
                               unpaired == 0 ? std::string()
                                             : fmt::format("; {} scenario(s) no parity (refused, or a boot that did "
                                                           "not run to its end)",
                                                           unpaired));
    }
    std::size_t listed = 0;
    for (const auto& row : rows) {
      for (std::size_t k = 0; k < row.boots.size(); ++k) {
        const BootSlot& b = row.boots[k];
        if (!b.refused && b.outcome == OutcomeKind::Ran) continue;
        if (listed++ == 0) std::cout << "Failures\n";
        if (listed <= 50) {
          std::cout << fmt::format("  {}  {}  {}: {}\n", printable(row.path, 256), printable(images[k], 256),
                                   b.refused ? "refused" : outcomeName(b.outcome), printable(b.reason, kMaxErrorLine));
        }
      }
      if (!row.differences.empty()) {
        if (listed++ == 0) std::cout << "Failures\n";
        if (listed <= 50) {
          std::cout << fmt::format("  {}  both  differ: {}\n", printable(row.path, 256),
                                   printable(row.differences.front(), kMaxErrorLine));
        }
      }
    }
    if (listed > 50) std::cout << fmt::format("  ... and {} more\n", listed - 50);
  }
  if (hung + crashed + exited + differing > 0) return 1;
  return refused > 0 ? 2 : 0;
}

}  // namespace qor::emu::cli
