// qorvr sweep (see Sweep.h).
//
// The parent expands the scenario list, starts one worker per job slot
// (qorvr itself, run as "qorvr worker") and hands each worker one boot at a
// time: a JSON line naming the scenario, the image and what to send back.
// A worker reads the scenario, announces the boot's host-time limit, boots
// contained and answers; the parent bounds each job by that limit, and a
// worker that dies or has to be killed is reported for the job it had and
// replaced. Lines are printed in the order of the scenarios.
#include "Cli/Sweep.h"

#include "Cli/ContainedBoot.h"
#include "Cli/ErrorLine.h"
#include "Cli/JsonOutput.h"
#include "Text/Printable.h"
#include "Report/Compare.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace qor::emu::cli {

namespace {

namespace fs = std::filesystem;

struct BootSlot {
  bool done = false;
  bool refused = false;      // the scenario could not be read (error holds why)
  OutcomeKind outcome = OutcomeKind::Ran;
  std::string line;          // the report's JSON, one line
  std::string observable;
  std::string reason;
};

struct ScenarioRow {
  std::string path;
  std::vector<BootSlot> boots;  // one per image
  std::vector<std::string> differences;
  bool compared = false;
  std::string notAParity;  // why the two boots show no parity (refused, or not both ran); empty when they can
};

std::vector<std::string> expand(const std::vector<std::string>& arguments) {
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

void compare(ScenarioRow& row) {
  row.compared = true;
  const BootSlot& host = row.boots[0];
  const BootSlot& efi = row.boots[1];
  // A scenario refused is no parity of the images, nor are two boots that
  // did not both run to their end (they may have hung alike).
  if (host.refused || efi.refused) {
    row.notAParity = "the scenario was refused: " + (host.refused ? host.reason : efi.reason);
    return;
  }
  if (host.outcome != OutcomeKind::Ran || efi.outcome != OutcomeKind::Ran) {
    row.notAParity = fmt::format("the host image's boot {}, the efi image's boot {}", outcomeName(host.outcome),
                                 outcomeName(efi.outcome));
  }
  if (host.outcome != efi.outcome) {
    row.differences.push_back(fmt::format("boot.outcome: host image {} / efi image {}", outcomeName(host.outcome), outcomeName(efi.outcome)));
    return;
  }
  if (host.observable.empty() || efi.observable.empty()) return;
  const BootRecord first = fromJson(nlohmann::json::parse(host.observable));
  const BootRecord second = fromJson(nlohmann::json::parse(efi.observable));
  row.differences = compareRecords(first, second).differences;
}

// How many workers this machine and its limits carry, and what bounds them.
struct WorkerCap {
  unsigned jobs = 1;
  std::string bound;  // "15 processors", "1024 open files allowed", ...
};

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

int runSweepWorker() {
  return serveJobs([](const std::string& line) -> std::string {
    const nlohmann::json job = nlohmann::json::parse(line);
    const Scenario scenario = loadScenario(job.at("scenario").get<std::string>());
    BootOptions options;
    options.image = job.at("image").get<std::string>();
    if (job.contains("watchdog_ms")) options.watchdogMs = job["watchdog_ms"].get<std::uint64_t>();
    announce(watchdogOf(scenario, options));
    const BootResult result = boot(scenario, options);
    BootAnswer answer;
    answer.outcome = result.outcome;
    answer.reason = result.abortReason;
    if (job.value("json", false)) answer.report = compactJsonText(reportJson(result.record, ReportOptions{}));
    if (job.value("observable", false)) answer.observable = compactJsonText(toJson(result.record));
    return encodeAnswer(answer);
  });
}

int runSweep(const SweepOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<ScenarioRow> rows;
  for (auto& path : expand(options.scenarios)) {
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
  const WorkerCap cap = workerCap(options.jobs);
  unsigned jobs = static_cast<unsigned>(std::min<std::size_t>(cap.jobs, total));

  std::vector<std::unique_ptr<Worker>> workers;
  std::string fewer;  // why fewer workers started than planned
  for (unsigned i = 0; i < jobs; ++i) {
    try {
      workers.push_back(std::make_unique<Worker>(std::vector<std::string>{options.self, "worker"}));
    } catch (const std::system_error& error) {
      // The limits allowed less than they said (other processes of the
      // user, descriptors held elsewhere): the sweep runs on the workers
      // that started.
      if (workers.empty()) {
        throw;
      }
      fewer = error.what();
      break;
    }
  }
  jobs = static_cast<unsigned>(workers.size());
  std::vector<std::pair<std::size_t, std::size_t>> assigned(jobs);  // (row, image) of each worker's job

  std::size_t next = 0;  // next job to hand out, row-major
  std::size_t done = 0;
  std::size_t printed = 0;
  Progress progress(total);
  std::size_t ran = 0, hung = 0, crashed = 0, exited = 0, refused = 0, differing = 0;

  auto jobLine = [&](std::size_t row, std::size_t image) {
    nlohmann::json job = {{"scenario", rows[row].path}, {"image", images[image]}, {"json", options.json},
                          {"observable", both}};
    if (options.watchdogMs) job["watchdog_ms"] = *options.watchdogMs;
    return job.dump();
  };
  auto printReady = [&]() {
    while (printed < rows.size() &&
           std::all_of(rows[printed].boots.begin(), rows[printed].boots.end(), [](const BootSlot& b) { return b.done; })) {
      ScenarioRow& row = rows[printed];
      if (both) compare(row);
      if (!row.differences.empty()) ++differing;
      if (options.json) {
        for (std::size_t k = 0; k < row.boots.size(); ++k) {
          std::cout << row.boots[k].line << "\n";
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
  };
  auto record = [&](std::size_t r, std::size_t k, const ChildVerdict& verdict) {
    BootSlot& slot = rows[r].boots[k];
    slot.done = true;
    if (verdict.answered()) {
      const BootAnswer answer = decodeAnswer(verdict.payload);
      slot.outcome = answer.outcome;
      slot.line = answer.report;
      slot.observable = answer.observable;
      slot.reason = answer.reason;
    } else if (verdict.threw) {
      slot.refused = true;
      slot.reason = verdict.payload;
      slot.line = compactJsonText(nlohmann::json{{"scenario", rows[r].path}, {"image", images[k]}, {"error", verdict.payload}});
    } else {
      slot.outcome = verdict.outcome;
      slot.reason = verdict.detail;
      slot.line = compactJsonText(reportJson(recordOfVerdict(rows[r].path, images[k], verdict), ReportOptions{}));
    }
    if (slot.refused) {
      ++refused;
    } else {
      switch (slot.outcome) {
        case OutcomeKind::Ran: ++ran; break;
        case OutcomeKind::Hung: ++hung; break;
        case OutcomeKind::Crashed: ++crashed; break;
        case OutcomeKind::Exited: ++exited; break;
      }
    }
    ++done;
  };

  while (done < total) {
    for (unsigned w = 0; w < jobs; ++w) {
      if (!workers[w]->busy() && next < total) {
        assigned[w] = {next / images.size(), next % images.size()};
        workers[w]->start(jobLine(assigned[w].first, assigned[w].second), kReadLimitMs);
        ++next;
      }
    }
    std::vector<pollfd> fds;
    std::vector<unsigned> owner;
    auto soonest = std::chrono::steady_clock::time_point::max();
    for (unsigned w = 0; w < jobs; ++w) {
      if (!workers[w]->busy()) continue;
      fds.push_back({workers[w]->fd(), POLLIN, 0});
      owner.push_back(w);
      soonest = std::min(soonest, workers[w]->deadline());
    }
    int timeout = -1;
    if (soonest != std::chrono::steady_clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(soonest - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count() + 1));
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < fds.size(); ++i) {
      Worker& worker = *workers[owner[i]];
      const bool readable = ready > 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      const bool expired = !readable && now >= worker.deadline();
      if (!readable && !expired) continue;
      if (auto verdict = worker.collect(expired)) {
        record(assigned[owner[i]].first, assigned[owner[i]].second, *verdict);
      }
    }
    printReady();
    progress.update(done);
  }
  printReady();
  std::cout.flush();

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!options.json) {
    std::string capped;
    if (options.jobs > jobs) {
      capped = fmt::format(" (of {} asked: {})", options.jobs, fewer.empty() ? cap.bound : fewer);
    }
    std::cout << fmt::format("Sweep         {} scenario(s), image {}, {} job(s){}, {:.2f} s\n", rows.size(),
                             printable(options.image, 256), jobs, capped, seconds);
    std::cout << fmt::format("Boots         {}: {} ran, {} hung, {} crashed, {} exited, {} refused\n", total, ran,
                             hung, crashed, exited, refused);
    if (both) {
      std::cout << fmt::format("Images        {} scenario(s) differ between host and efi\n", differing);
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
