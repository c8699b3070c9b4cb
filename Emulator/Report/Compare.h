// Booting both images of the driver on one scenario and comparing what a
// platform would observe: entry status, protocol database, node bytes,
// serial text of each UART, pool use and the port I/O trace.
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
  [[nodiscard]] bool identical() const { return differences.empty(); }
};

// The observable boot, in a form both images can be compared on (no
// addresses, which differ between the images).
nlohmann::json observableBoot(const Scenario& scenario, const BootResult& result);

// The differences between two observable boots, one line each (at most 50).
std::vector<std::string> observableDifferences(const nlohmann::json& host, const nlohmann::json& efi);

ComparisonResult compareImages(const Scenario& scenario, const std::string& hostImage = "host",
                               const std::string& efiImage = "efi");
nlohmann::json comparisonJson(const ComparisonResult& result);
std::string comparisonText(const ComparisonResult& result);

}  // namespace qor::emu
