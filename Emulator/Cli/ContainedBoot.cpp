// Contained boots for the qorvr command (see ContainedBoot.h).
#include "Cli/ContainedBoot.h"

#include "Contain/Watchdog.h"

#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <map>

namespace qor::emu::cli {

namespace {

// The length goes out as four raw bytes in the machine's own order, then the text unescaped, so a
// report may hold newlines or zero bytes. "abc" takes 7 bytes.
void putString(std::string& out, const std::string& s) {
  const auto size = static_cast<std::uint32_t>(s.size());
  out.append(reinterpret_cast<const char*>(&size), sizeof(size));
  out += s;
}

// Moves `at` past what it reads, so calls in a row yield the fields in order. A length or text
// that would run past the end gives an empty string, and nothing outside `in` is read.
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

// One byte of outcome, then three strings in the order decodeAnswer() reads them; the two must
// change together. An answer with empty strings takes 1 + 3 * 4 = 13 bytes.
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
  answer.outcome = static_cast<OutcomeKind>(bytes[0]);
  std::size_t at = 1;
  answer.report = getString(bytes, at);
  answer.observable = getString(bytes, at);
  answer.reason = getString(bytes, at);
  return answer;
}

BootRecord recordOfVerdict(const std::string& scenario, const std::string& image, const ChildVerdict& verdict) {
  BootRecord record;
  record.scenario = scenario;
  record.image.path = imagePathFor(image);
  record.image.kind = image == "host" || image == "efi" ? image : std::string("image");
  // The error_code overload does not throw: an image that cannot be measured just leaves fileSize
  // unset.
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
  // registers[0] is used as the instruction pointer here and for a crash, so it must stay first in
  // the register order.
  if (verdict.crashReported && verdict.outcome == OutcomeKind::Hung) {
    record.outcome.instructionPointer = verdict.crash.registers[0];
  }
  // The signal is recorded even when the child wrote no crash report; the address and registers
  // need one.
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

// The option wins over the scenario, which wins over the default. Presence decides, not the value:
// an option of 0 over a scenario's 5000 gives 0.
std::uint64_t watchdogOf(const Scenario& scenario, const BootOptions& options) {
  return options.watchdogMs.value_or(scenario.run.watchdogMs.value_or(Watchdog::defaultLimitMs()));
}

}  // namespace qor::emu::cli
