// The one way the qorvr command boots an image (see RunBoot.h).
#include "Cli/RunBoot.h"

#include "Boot/ImageChoice.h"
#include "Coverage/ImageSymbols.h"
#include "Coverage/LineCoverage.h"
#include "Coverage/LineProbe.h"
#include "Loader/Image.h"
#include "Contain/Watchdog.h"
#include "Probe/DecisionTable.h"
#include "Text/Printable.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace qor::emu::cli {

namespace {

// Text of a request or job: a path or a file's bytes need not be UTF-8,
// which JSON text must be, so such text travels as hex under KEY_hex.
void putText(nlohmann::json& j, const std::string& key, const std::string& text) {
  if (isUtf8(text)) {
    j[key] = text;
    return;
  }
  std::string hex;
  hex.reserve(text.size() * 2);
  for (const unsigned char c : text) {
    hex += fmt::format("{:02x}", c);
  }
  j[key + "_hex"] = hex;
}

std::optional<std::string> takeText(const nlohmann::json& j, const std::string& key) {
  if (const auto at = j.find(key); at != j.end()) {
    return at->get<std::string>();
  }
  const auto at = j.find(key + "_hex");
  if (at == j.end()) {
    return std::nullopt;
  }
  const std::string& hex = at->get_ref<const std::string&>();
  std::string text;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    text.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return text;
}

nlohmann::json requestJson(const BootRequest& request) {
  if (request.built) {
    throw std::logic_error("a scenario built in memory cannot be sent to a worker");
  }
  nlohmann::json j = nlohmann::json::object();
  putText(j, "image", request.image);
  if (request.scenario) {
    putText(j, "scenario", *request.scenario);
  }
  if (request.probe) {
    j["probe"] = {{"platform", request.probe->first}, {"power", request.probe->second}};
  }
  if (request.watchdogMs) {
    j["watchdog_ms"] = *request.watchdogMs;
  }
  if (request.lineProbe) {
    j["line_probe"] = true;
  }
  if (!request.symbols.empty()) {
    putText(j, "symbols", request.symbols);
  }
  return j;
}

BootRequest requestOf(const nlohmann::json& j) {
  try {
    BootRequest request;
    request.scenario = takeText(j, "scenario");
    const auto image = takeText(j, "image");
    if (!image) {
      throw std::invalid_argument("not a boot request: it names no image");
    }
    request.image = *image;
    if (j.contains("probe")) {
      request.probe = {j.at("probe").at("platform").get<std::uint16_t>(), j.at("probe").at("power").get<std::uint64_t>()};
    }
    if (j.contains("watchdog_ms")) {
      request.watchdogMs = j.at("watchdog_ms").get<std::uint64_t>();
    }
    request.lineProbe = j.value("line_probe", false);
    request.symbols = takeText(j, "symbols").value_or("");
    return request;
  } catch (const nlohmann::json::exception& error) {
    throw std::invalid_argument(std::string("not a boot request: ") + error.what());
  }
}

// A line of JSON, parsed; throws as requestOf().
nlohmann::json parsedLine(const std::string& line) {
  try {
    return nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& error) {
    throw std::invalid_argument(std::string("not a boot request: ") + error.what());
  }
}

}  // namespace

std::string requestLine(const BootRequest& request) { return requestJson(request).dump(); }

BootRequest requestOf(const std::string& line) { return requestOf(parsedLine(line)); }

Scenario scenarioOf(const BootRequest& request) {
  if (request.built) {
    return *request.built;
  }
  if (request.probe) {
    return probeScenario(request.probe->first, request.probe->second);
  }
  return request.scenario ? loadScenario(*request.scenario) : defaultScenario();
}

std::uint64_t watchdogOf(const Scenario& scenario, const BootRequest& request) {
  return request.watchdogMs.value_or(scenario.run.watchdogMs.value_or(Watchdog::defaultLimitMs()));
}

namespace {

// Sets the line probe up on the request's image, once per boot process and
// before its first boot (and before it is contained: the symbols are read
// from a file, the code remapped): the image loaded (and kept by the
// process), its symbols read, a breakpoint on each statement of its line
// table.
void prepareLineProbe(const BootRequest& request) {
  if (!request.lineProbe || coverage::lineProbePrepared()) {
    return;
  }
  const ImageChoice choice = chooseImage(request.image);
  const auto table = coverage::imageSymbols(choice.path, choice.pe);
  const auto image = choice.pe ? keptPeImage(choice.path) : loadHostImage(choice.path);
  coverage::prepareLineProbe(*image, coverage::watchedAddresses(table));
}

// The boot a boot process runs for a request.
BootRecord recordFor(const BootRequest& request, const Scenario& scenario) {
  prepareLineProbe(request);
  BootOptions options;
  options.image = request.image;
  options.watchdogMs = request.watchdogMs;
  options.symbols = request.symbols;
  BootRecord record = boot(scenario, options);
  if (coverage::lineProbePrepared()) {
    record.linesReached = coverage::takeLineProbeHits();
  }
  return record;
}

// The same as the record's binary form.
std::string bootFor(const BootRequest& request, const Scenario& scenario) {
  return encodeRecord(recordFor(request, scenario));
}

// A worker's job: the request, and the scenario file's text (or why it
// cannot be read), for a worker opens no file.
std::string jobLine(const BootRequest& request) {
  nlohmann::json job = requestJson(request);
  if (request.scenario) {
    try {
      putText(job, "scenario_text", readScenarioFile(*request.scenario));
    } catch (const ScenarioError& error) {
      putText(job, "scenario_error", error.what());
    }
  }
  return job.dump();
}

}  // namespace

ChildVerdict ChildContainment::run(const BootRequest& request) {
  const Scenario scenario = scenarioOf(request);
  // The image is loaded before the child is contained: it cannot open a
  // file afterwards.
  return runContained(
      [&] {
        prepareContainedBoots({request.image}, {}, request.symbols);
        prepareLineProbe(request);
      },
      [&] { return bootFor(request, scenario); }, Watchdog::wallLimitMs(watchdogOf(scenario, request)));
}

WorkerContainment::WorkerContainment(const std::string& self, bool fresh)
    : worker_(std::make_unique<Worker>(fresh ? std::vector<std::string>{self, "worker", "--fresh"}
                                             : std::vector<std::string>{self, "worker"})) {}

namespace {

// What tells one request from another, for the boots sent ahead.
std::string requestKey(const BootRequest& request) {
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.image, request.scenario.value_or(std::string("\n")),
                     request.probe ? fmt::format("{}:{}", request.probe->first, request.probe->second) : "",
                     request.watchdogMs ? std::to_string(*request.watchdogMs) : "", request.lineProbe,
                     request.symbols);
}

}  // namespace

void WorkerContainment::sendAhead(const BootRequest& request) {
  Ahead ahead{requestKey(request), {}};
  try {
    worker_->send(jobLine(request), kReadLimitMs);
  } catch (const std::exception& error) {
    ahead.error = error.what();  // told when the request is run
  }
  ahead_.push_back(std::move(ahead));
}

ChildVerdict WorkerContainment::run(const BootRequest& request) {
  if (ahead_.empty()) {
    return worker_->run(jobLine(request), kReadLimitMs);
  }
  if (ahead_.front().key != requestKey(request)) {
    throw std::logic_error("a worker's boots are run in the order they were sent ahead");
  }
  const std::optional<std::string> error = std::move(ahead_.front().error);
  ahead_.pop_front();
  if (error) {
    throw std::runtime_error(*error);
  }
  return worker_->receive();
}

int serveBoots(bool fresh) {
  return serveJobs(
      [](const std::string& line) {
        const nlohmann::json job = parsedLine(line);
        const BootRequest request = requestOf(job);
        if (const auto error = takeText(job, "scenario_error")) {
          throw ScenarioError(*error);
        }
        const auto text = takeText(job, "scenario_text");
        const Scenario scenario = text ? parseScenario(*text, *request.scenario) : scenarioOf(request);
        announce(watchdogOf(scenario, request));
        try {
          const BootRecord record = recordFor(request, scenario);
          // A boot that did not end cleanly may have left anything of the
          // process changed (the image stopped anywhere in its code, wrote
          // anywhere it could): the worker ends after it, and the next boot
          // runs in a fresh one.
          if (record.outcome.kind != OutcomeKind::Ran) {
            endAfterThisJob();
          }
          return encodeRecord(record);
        } catch (const KeptImageChanged& error) {
          // An earlier boot of this worker changed the kept image: a fresh
          // worker boots this one from the image as its file defines it.
          throw WorkerSpoiled(error.what());
        }
      },
      // The first request's image is loaded before the worker is contained,
      // and the other built image where it loads (a sweep of both images
      // alternates them in one worker).
      [](const std::string& firstLine) {
        const BootRequest first = requestOf(firstLine);
        std::vector<std::string> others;
        for (const char* builtIn : {"host", "efi"}) {
          if (first.image != builtIn) others.push_back(builtIn);
        }
        prepareContainedBoots({first.image}, others, first.symbols);
        prepareLineProbe(first);
      },
      fresh);
}

bool sharesWorker(const std::string& image, bool trusted) {
  return trusted || image == "host" || image == "efi" || image == "both";
}

BootRecord recordOfVerdict(const BootRequest& request, const ChildVerdict& verdict) {
  BootRecord record;
  record.scenario = request.built ? request.built->source
                    : request.probe ? probeScenario(request.probe->first, request.probe->second).source
                    : request.scenario ? *request.scenario
                                       : defaultScenario().source;
  record.image.path = chooseImage(request.image).path;
  record.image.kind = request.image == "host" || request.image == "efi" ? request.image : std::string("image");
  if (std::error_code error; !record.image.path.empty()) {
    if (const auto bytes = std::filesystem::file_size(record.image.path, error); !error) {
      record.image.fileSize = bytes;
    }
  }
  record.outcome.kind = verdict.outcome;
  record.outcome.reason = verdict.detail;
  if (verdict.outcome == OutcomeKind::Exited && verdict.exitStatus >= 0) {
    record.outcome.exitCode = verdict.exitStatus;
  }
  if (verdict.crashReported && verdict.outcome == OutcomeKind::Hung) {
    record.outcome.instructionPointer = verdict.crash.registers[0];
  }
  if (verdict.outcome == OutcomeKind::Crashed && verdict.crash.signal != 0) {
    record.outcome.signal = verdict.crash.signal;
    if (verdict.crashReported) {
      record.outcome.faultAddress = verdict.crash.address;
      record.outcome.instructionPointer = verdict.crash.registers[0];
      std::map<std::string, std::uint64_t> registers;
      for (std::size_t i = 0; i < kRegisterNames.size(); ++i) {
        registers[kRegisterNames[i]] = verdict.crash.registers[i];
      }
      record.outcome.registers = std::move(registers);
    }
  }
  return record;
}

BootRecord runBoot(const BootRequest& request, Containment& containment) {
  const ChildVerdict verdict = containment.run(request);
  if (verdict.threw) {
    throw BootRefused(verdict.payload);
  }
  if (verdict.answered()) {
    try {
      return decodeRecord(verdict.payload);
    } catch (const std::invalid_argument& error) {
      // The process sent something that is not a record: its image wrote
      // over the boot's own state. A fault of the boot, not a refusal.
      ChildVerdict damaged = verdict;
      damaged.outcome = OutcomeKind::Crashed;
      damaged.detail = std::string("the boot process sent no whole record (") + error.what() + ")";
      return recordOfVerdict(request, damaged);
    }
  }
  return recordOfVerdict(request, verdict);
}

}  // namespace qor::emu::cli
