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
#include "Cli/JsonOutput.h"
#include "Report/Compare.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <stdexcept>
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
  if (host.refused || efi.refused) return;
  if (host.outcome != efi.outcome) {
    row.differences.push_back(fmt::format("boot.outcome: host image {} / efi image {}", outcomeName(host.outcome), outcomeName(efi.outcome)));
    return;
  }
  if (host.observable.empty() || efi.observable.empty()) return;
  const BootRecord first = fromJson(nlohmann::json::parse(host.observable));
  const BootRecord second = fromJson(nlohmann::json::parse(efi.observable));
  row.differences = compareRecords(first, second).differences;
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
    rows.push_back({path, {}, {}, false});
  }
  if (rows.empty()) {
    std::cerr << "qorvr: sweep: no scenario (the directories hold no *.toml)\n";
    return 2;
  }
  const bool both = options.image == "both";
  const std::vector<std::string> images = both ? std::vector<std::string>{"host", "efi"}
                                               : std::vector<std::string>{options.image};
  for (auto& row : rows) row.boots.resize(images.size());

  unsigned jobs = options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
  const std::size_t total = rows.size() * images.size();
  jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, total));

  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned i = 0; i < jobs; ++i) {
    workers.push_back(std::make_unique<Worker>(std::vector<std::string>{options.self, "worker"}));
  }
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
          std::cout << compactJsonText(nlohmann::json{{"scenario", row.path},
                                                      {"compare", {{"identical", row.differences.empty()},
                                                                   {"differences", row.differences}}}})
                    << "\n";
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
    std::cout << fmt::format("Sweep         {} scenario(s), image {}, {} job(s), {:.2f} s\n", rows.size(),
                             options.image, jobs, seconds);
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
          std::cout << fmt::format("  {}  {}  {}: {}\n", row.path, images[k], b.refused ? "refused" : outcomeName(b.outcome),
                                   b.reason);
        }
      }
      if (!row.differences.empty()) {
        if (listed++ == 0) std::cout << "Failures\n";
        if (listed <= 50) std::cout << fmt::format("  {}  both  differ: {}\n", row.path, row.differences.front());
      }
    }
    if (listed > 50) std::cout << fmt::format("  ... and {} more\n", listed - 50);
  }
  if (hung + crashed + exited + differing > 0) return 1;
  return refused > 0 ? 2 : 0;
}

}  // namespace qor::emu::cli
