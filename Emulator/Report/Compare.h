// Comparing two boot records on what a platform would observe: outcome,
// entry status, protocol database, node bytes, serial text of each UART,
// pool use and the port I/O trace. compareImages boots both images of the
// driver on one scenario and compares their records.
#pragma once

#include "Boot/Boot.h"
#include "Scenario/Scenario.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace qor::emu {

struct ComparisonResult {
  std::string hostImage;
  std::string efiImage;
  std::vector<std::string> differences;  // one line each; empty when identical
  OutcomeKind firstOutcome = OutcomeKind::Ran;   // how each boot ended
  OutcomeKind secondOutcome = OutcomeKind::Ran;
  [[nodiscard]] bool identical() const { return differences.empty(); }
};

// The observable boot, in a form two boots can be compared on (no
// addresses, which differ between the images). A section the record lacks
// is null.
nlohmann::json observableBoot(const BootRecord& record);

// The differences between two observable boots, one line each (at most 50).
std::vector<std::string> observableDifferences(const nlohmann::json& host, const nlohmann::json& efi);

// Two boot records, `first` and `second` standing for them in the lines.
ComparisonResult compareRecords(const BootRecord& first, const BootRecord& second);

ComparisonResult compareImages(const Scenario& scenario, const std::string& hostImage = "host",
                               const std::string& efiImage = "efi");
nlohmann::json comparisonJson(const ComparisonResult& result);
std::string comparisonText(const ComparisonResult& result);

}  // namespace qor::emu
