// The report of a boot, as text for a person and as one JSON document.
#pragma once

#include "Boot/Boot.h"
#include "Scenario/Scenario.h"

#include <nlohmann/json.hpp>

#include <string>

namespace qor::emu {

struct ReportOptions {
  bool trace = false;  // list every port and MMIO access
};

nlohmann::json reportJson(const Scenario& scenario, const BootResult& result, const ReportOptions& options);
std::string reportText(const Scenario& scenario, const BootResult& result, const ReportOptions& options);

// Lowercase hex bytes separated by spaces: "01 01 f9 fa ...".
std::string hexBytes(const std::uint8_t* bytes, std::size_t size);

}  // namespace qor::emu
