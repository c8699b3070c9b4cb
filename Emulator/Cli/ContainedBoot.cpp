// Contained boots for the qorvr command (see ContainedBoot.h).
#include "Cli/ContainedBoot.h"

#include <fmt/format.h>

#include <cstring>

namespace qor::emu::cli {

namespace {

std::string hex(std::uint64_t value) { return fmt::format("{:#x}", value); }

const char* outcomeWord(BootOutcome outcome) {
  switch (outcome) {
    case BootOutcome::Ran:
      return "ran";
    case BootOutcome::Hung:
      return "hung";
    case BootOutcome::Crashed:
      return "crashed";
    case BootOutcome::Exited:
      return "exited";
  }
  return "?";
}

void putString(std::string& out, const std::string& s) {
  const auto size = static_cast<std::uint32_t>(s.size());
  out.append(reinterpret_cast<const char*>(&size), sizeof(size));
  out += s;
}

std::string getString(const std::string& in, std::size_t& at) {
  std::uint32_t size = 0;
  if (at + sizeof(size) > in.size()) return {};
  std::memcpy(&size, in.data() + at, sizeof(size));
  at += sizeof(size);
  if (at + size > in.size()) return {};
  std::string s = in.substr(at, size);
  at += size;
  return s;
}

}  // namespace

std::string encodeAnswer(const BootAnswer& answer) {
  std::string out(1, static_cast<char>(answer.outcome));
  putString(out, answer.report);
  putString(out, answer.observable);
  putString(out, answer.reason);
  return out;
}

BootAnswer decodeAnswer(const std::string& bytes) {
  BootAnswer answer;
  if (bytes.empty()) return answer;
  answer.outcome = static_cast<BootOutcome>(bytes[0]);
  std::size_t at = 1;
  answer.report = getString(bytes, at);
  answer.observable = getString(bytes, at);
  answer.reason = getString(bytes, at);
  return answer;
}

BootOutcome outcomeOf(const ChildVerdict& verdict) {
  switch (verdict.kind) {
    case ChildVerdict::Kind::Hung:
      return BootOutcome::Hung;
    case ChildVerdict::Kind::Lost:
      // Ended without a word and without a signal. Status 0: the exit of
      // the process was reached from code the filter lets through (a jump
      // of the image into the C library), the image left. Any other status
      // is a failure the process ended itself with (a sanitizer report).
      return verdict.exitStatus == 0 ? BootOutcome::Exited : BootOutcome::Crashed;
    case ChildVerdict::Kind::Result:
    case ChildVerdict::Kind::Error:
    case ChildVerdict::Kind::Crashed:
      break;
  }
  return BootOutcome::Crashed;
}

nlohmann::json verdictJson(const std::string& scenario, const std::string& imagePath, const ChildVerdict& verdict) {
  nlohmann::json j;
  j["scenario"] = scenario;
  j["outcome"] = outcomeWord(outcomeOf(verdict));
  j["abort_reason"] = verdict.detail;
  if (verdict.kind == ChildVerdict::Kind::Crashed) {
    nlohmann::json crash = {
        {"signal", verdict.crash.signal == 0 ? nlohmann::json(nullptr) : nlohmann::json(signalName(verdict.crash.signal))}};
    if (verdict.crashReported && verdict.crash.signal != 0) {
      crash["address"] = hex(verdict.crash.address);
      nlohmann::json registers = nlohmann::json::object();
      for (std::size_t i = 0; i < kRegisterNames.size(); ++i) {
        registers[kRegisterNames[i]] = hex(verdict.crash.registers[i]);
      }
      crash["registers"] = registers;
    }
    j["crash"] = crash;
  }
  j["image"] = {{"path", imagePath}};
  j["status"] = nullptr;
  return j;
}

std::string verdictText(const std::string& scenario, const std::string& imagePath, const ChildVerdict& verdict) {
  std::string out;
  out += fmt::format("Scenario      {}\n", scenario);
  out += fmt::format("Image         {}\n", imagePath);
  out += fmt::format("Boot          {}: {}\n", outcomeWord(outcomeOf(verdict)), verdict.detail);
  if (verdict.kind == ChildVerdict::Kind::Crashed && verdict.crashReported && verdict.crash.signal != 0) {
    std::string registers;
    for (std::size_t i = 0; i < kRegisterNames.size(); ++i) {
      registers += fmt::format("{}{}={}", i == 0 ? "" : " ", kRegisterNames[i], hex(verdict.crash.registers[i]));
    }
    out += fmt::format("Fault         address {}\n", hex(verdict.crash.address));
    out += fmt::format("Registers     {}\n", registers);
  }
  out += "Report        none: the boot process ended before it could send one\n";
  return out;
}

std::uint64_t watchdogOf(const Scenario& scenario, const BootOptions& options) {
  return options.watchdogMs.value_or(scenario.machine.watchdogMs);
}

}  // namespace qor::emu::cli
