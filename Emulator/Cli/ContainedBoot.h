// Boots run contained for the qorvr command: each boot in a child process
// (qorvr boot, --compare) or in a worker (qorvr sweep) that sends back what
// the report needs; a boot that takes its process down is reported from
// the verdict the parent got instead.
#pragma once

#include "Boot/Boot.h"
#include "Contain/Contain.h"
#include "Record/BootRecord.h"
#include "Report/Report.h"
#include "Scenario/Scenario.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qor::emu::cli {

// How long a worker may take to read a scenario before it announces the
// boot's own limit.
inline constexpr std::uint64_t kReadLimitMs = 10000;

// What a contained boot sends back.
struct BootAnswer {
  OutcomeKind outcome = OutcomeKind::Ran;
  std::string report;      // the report as the caller asked (text or JSON)
  std::string observable;  // the boot record as compact JSON, when asked
  std::string reason;      // why the boot did not run to its end
};

std::string encodeAnswer(const BootAnswer& answer);
BootAnswer decodeAnswer(const std::string& bytes);

// The boot record of a boot whose process ended without sending its own:
// the scenario, the image, and the outcome as the parent saw it (the signal,
// the faulting address and the registers when the child could write them).
BootRecord recordOfVerdict(const std::string& scenario, const std::string& image, const ChildVerdict& verdict);

// The host-time limit of a boot on the scenario (0: none).
std::uint64_t watchdogOf(const Scenario& scenario, const BootOptions& options);

}  // namespace qor::emu::cli
