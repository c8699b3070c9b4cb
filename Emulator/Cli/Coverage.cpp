// qorvr coverage (see Coverage.h).
//
// For each image the parent reads the image's symbols (refusing an image
// without them before anything boots) and boots the scenarios on the
// sweep's slots (Cli/Sweep.h), each request asking for the line probe. A
// worker sets the probe up on its first request and sends, with each
// boot's record, the line-table addresses that boot reached first in the
// worker; their union over the workers is what the boots executed.
#include "Cli/Coverage.h"

#include "Boot/ImageChoice.h"
#include "Cli/ErrorLine.h"
#include "Cli/RecordFile.h"
#include "Cli/RunBoot.h"
#include "Cli/Sweep.h"
#include "Coverage/ImageSymbols.h"
#include "Coverage/LineCoverage.h"
#include "Loader/Image.h"
#include "Text/Printable.h"

#include <fmt/format.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>

// Declared outside the namespaces because it names the C library's variable; inside one it would
// be a different variable that nothing defines.
extern char** environ;

namespace qor::emu::cli {

namespace {

namespace fs = std::filesystem;

// Debian's lcov package puts genhtml here; a fixed path, so nothing in the
// environment chooses the program the command runs.
constexpr const char* kGenhtml = "/usr/bin/genhtml";


// Filled in stages: runCoverage() sets the names and the symbol table, bootAll() adds the
// addresses reached and the outcome counts, and `files` is worked out from the table and the
// addresses once the boots are over.
struct ImageCoverage {
  std::string label;  // "efi image", "host image", "image X"
  std::string test;   // the tracefile's test name
  std::string image;  // as BootRequest::image
  std::string path;
  symbols::SymbolTable table;
  std::set<std::uint64_t> reached;
  std::vector<coverage::FileCoverage> files;
  std::size_t ran = 0, hung = 0, crashed = 0, exited = 0, refused = 0;
  std::vector<std::string> notRun;  // "scenario: outcome (reason)"
};

// A path or name as the report shows text: escaped, whole.
std::string shown(std::string_view text) { return printable(text, 4096); }

// An empty whole shows "-" rather than dividing by zero; 1 of 3 shows "33.3%".
std::string percent(std::size_t part, std::size_t whole) {
  return whole == 0 ? std::string("-") : fmt::format("{:.1f}%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

// Boots every scenario on the image with the line probe, on the sweep's
// slots.
void bootAll(ImageCoverage& run, const std::vector<std::string>& scenarios, const CoverageOptions& options) {
  // Guards `run`, which the result callback changes, against results that arrive at the same time.
  // It is declared before `slots`, so it outlives them.
  std::mutex mutex;
  BootSlots slots(options.self, options.jobs, scenarios.size(), !sharesWorker(run.image));
  slots.start(
      [&](std::size_t n) {
        BootRequest request;
        request.scenario = scenarios[n];
        request.image = run.image;
        request.watchdogMs = options.watchdogMs;
        request.lineProbe = true;
        return request;
      },
      [&](std::size_t n, SlotResult result) {
        std::lock_guard lock(mutex);
        // Without a record there is no outcome to count: the scenario goes down as refused, and
        // the callback ends before it touches the record.
        if (!result.record) {
          ++run.refused;
          run.notRun.push_back(fmt::format("{}: refused ({})", scenarios[n], result.refused));
          return;
        }
        const BootRecord& record = *result.record;
        // Merged before the outcome is looked at, so a boot that hung or crashed still adds its
        // lines when its record carries them. One record alone is not its scenario's coverage,
        // since a worker leaves out addresses it has already sent; only the union counts.
        if (record.linesReached) run.reached.insert(record.linesReached->begin(), record.linesReached->end());
        switch (record.outcome.kind) {
          case OutcomeKind::Ran: ++run.ran; break;
          case OutcomeKind::Hung: ++run.hung; break;
          case OutcomeKind::Crashed: ++run.crashed; break;
          case OutcomeKind::Exited: ++run.exited; break;
        }
        if (record.outcome.kind != OutcomeKind::Ran) {
          run.notRun.push_back(fmt::format("{}: {}{}", scenarios[n], outcomeName(record.outcome.kind),
                                           record.outcome.reason ? " (" + *record.outcome.reason + ")" : ""));
        }
      });
  // Both callbacks hold references to this function's locals, and the caller reads `run` straight
  // after, so the function must not return before the boots are done.
  slots.wait();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closed before the check, because buffered text may reach the disk only now; a full disk would
  // otherwise go unnoticed. The one check also covers a failed open, which leaves the stream in
  // its failed state.
  out.close();
  if (!out) {
    throw std::runtime_error(fmt::format("cannot write the tracefile {}: {}", path, std::strerror(errno)));
  }
}

// genhtml's pages of the tracefile in `folder`; its own output goes to
// standard error. Throws when it cannot run or fails.
void runGenhtml(const std::string& tracefile, const std::string& folder) {
  // Checked first so that the message can name the package to install. The tracefile is already
  // written by this point and stays when the pages fail.
  if (::access(kGenhtml, X_OK) != 0) {
    throw std::runtime_error(fmt::format("--html needs {} (Debian package lcov)", kGenhtml));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sends the child's standard output to standard error, which keeps the command's own output to
  // the report.
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  // The "--" ends the options, so a tracefile whose name starts with a dash is still taken as a
  // file.
  std::vector<std::string> arguments = {kGenhtml, "--quiet", "--output-directory", folder, "--", tracefile};
  std::vector<char*> argv;
  // argv points into the strings of `arguments`, which must therefore stay unchanged until the
  // spawn; the null pointer marks the end of the list.
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so the message is made from `error` and not from
  // errno.
  const int error = posix_spawn(&pid, kGenhtml, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    throw std::runtime_error(fmt::format("cannot run {}: {}", kGenhtml, std::strerror(error)));
  }
  int status = 0;
  // A signal can interrupt the wait before the child has ended; the wait is then repeated, as
  // `status` does not hold the child's result yet.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(fmt::format("{} could not write the pages in {}", kGenhtml, folder));
  }
}

}  // namespace

// Works in three passes: check every path, read every image's symbols, then boot and report.
// Mistakes in the arguments thus show before the first boot. The result is 0 when each scenario
// ran on each image, otherwise 1 or 2.
int runCoverage(const CoverageOptions& options) {
  const std::vector<std::string> scenarios = expandScenarios(options.scenarios);
  if (scenarios.empty()) {
    std::cerr << "qorvr: coverage: no scenario (the directories hold no *.toml)\n";
    return 2;
  }
  checkOutputPath(options.lcov, "tracefile");
  {
    // The tracefile is compared with each scenario and image, because writing it truncates
    // whatever file its path names.
    std::vector<NamedFile> inputs;
    for (const std::string& scenario : scenarios) {
      inputs.push_back({scenario, "scenario file"});
    }
    for (const std::string& image : options.image == "both" ? std::vector<std::string>{"efi", "host"}
                                                            : std::vector<std::string>{options.image}) {
      inputs.push_back({chooseImage(image).path, "image"});
    }
    checkOutputsApart({{options.lcov, "tracefile"}}, inputs);
  }
  if (options.html) {
    checkOutputFolder(*options.html, "pages");
  }

  std::vector<std::string> images = options.image == "both" ? std::vector<std::string>{"efi", "host"}
                                                            : std::vector<std::string>{options.image};
  // With "both", the host image's symbols are read before the efi image boots, so a host image
  // without symbols costs no boots.
  std::vector<ImageCoverage> runs;
  for (const std::string& image : images) {
    ImageCoverage run;
    const ImageChoice choice = chooseImage(image);
    run.image = image;
    run.path = choice.path;
    run.label = image == "host" || image == "efi" ? image + " image" : "image " + shown(choice.path);
    // An image given by path takes its test name from how it would load: "x.EFI" counts as efi,
    // any other ending as host.
    run.test = image == "host" || image == "efi" ? image : (choice.pe ? "efi" : "host");
    run.table = coverage::imageSymbols(choice.path, choice.pe);
    runs.push_back(std::move(run));
  }

  std::string tracefile;
  for (ImageCoverage& run : runs) {
    bootAll(run, scenarios, options);
    run.files = coverage::lineCoverage(run.table, run.reached);
    // The images' tracefiles are joined into one file, and the test name tells their results
    // apart.
    tracefile += coverage::lcovTracefile(run.files, run.test, QOR_SOURCE_ROOT);
  }
  writeFile(options.lcov, tracefile);
  if (options.html) runGenhtml(options.lcov, *options.html);

  bool notRun = false, refused = false;
  for (const ImageCoverage& run : runs) {
    std::size_t lines = 0, executed = 0, functions = 0, functionsExecuted = 0;
    for (const auto& file : run.files) {
      lines += file.lines.size();
      for (const auto& [line, hit] : file.lines) executed += hit ? 1 : 0;
      functions += file.functions.size();
      for (const auto& function : file.functions) functionsExecuted += function.executed ? 1 : 0;
    }
    std::cout << fmt::format("{} ({}): {} scenarios, {} ran, {} hung, {} crashed, {} exited, {} refused\n", run.label,
                             shown(run.path), scenarios.size(), run.ran, run.hung, run.crashed, run.exited,
                             run.refused);
    std::cout << fmt::format("  lines {} of {} ({}), functions {} of {} ({}), in {} files\n", executed, lines,
                             percent(executed, lines), functionsExecuted, functions,
                             percent(functionsExecuted, functions), run.files.size());
    for (const auto& file : run.files) {
      std::size_t hit = 0;
      for (const auto& [line, executedLine] : file.lines) hit += executedLine ? 1 : 0;
      std::cout << fmt::format("  {:>4} of {:>4} lines  {}\n", hit, file.lines.size(), shown(file.file));
    }
    for (const auto& line : run.notRun) std::cout << "  not run: " << shown(line) << "\n";
    // Gathered over all images: one hung boot on the first still decides the exit code when the
    // second runs clean.
    notRun = notRun || run.hung + run.crashed + run.exited > 0;
    refused = refused || run.refused > 0;
  }
  // Two runs exist only for "both", with efi first and host second, so firstExecuted stands for
  // the efi image.
  if (runs.size() == 2) {
    const auto differences = coverage::coverageDifferences(runs[0].files, runs[1].files);
    std::cout << fmt::format("Lines both images have that one executed and the other did not: {}\n",
                             differences.empty() ? std::string("none") : std::to_string(differences.size()));
    for (const auto& difference : differences) {
      std::cout << fmt::format("  {}:{}  executed by the {} only\n", shown(difference.file), difference.line,
                               difference.firstExecuted ? runs[0].label : runs[1].label);
    }
  }
  std::cout << "Tracefile " << shown(options.lcov) << (options.html ? ", pages in " + shown(*options.html) : "")
            << "\n";
  // A boot that did not run to its end outranks a refusal: one hung and one refused scenario give
  // 1, a refusal alone gives 2.
  return notRun ? 1 : refused ? 2 : 0;
}

}  // namespace qor::emu::cli
