// The report of a boot in real firmware, and the comparison of an emulated
// boot with it on what a consumer of the driver can observe in both: entry
// status, the debug mask, the protocol, the node bytes, the UART registers
// and the driver's own text on each UART.
#pragma once

#include "Boot/Boot.h"
#include "Qemu/QemuBoot.h"
#include "Scenario/Scenario.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace qor::emu {

// The report, in the key names of the emulator's report; what a boot in
// real firmware cannot show (pool, I/O, protocol database, the decision's
// inputs as served) is "not observable".
nlohmann::json qemuReportJson(const Scenario& scenario, const QemuBootResult& result);
std::string qemuReportText(const Scenario& scenario, const QemuBootResult& result);

// What both kinds of boot show, in one shape. A boot that stopped at a
// breakpoint shows only that and the driver's text up to it.
nlohmann::json firmwareObservable(const BootResult& emulated);
nlohmann::json firmwareObservable(const QemuBootResult& qemu);

// One line per difference between the two observables.
std::vector<std::string> firmwareDifferences(const nlohmann::json& emulator, const nlohmann::json& qemu);

struct QemuComparison {
  QemuBootResult qemu;
  nlohmann::json emulator;  // observable of the emulated boot
  nlohmann::json real;      // observable of the QEMU boot
  std::vector<std::string> differences;
  [[nodiscard]] bool identical() const { return differences.empty(); }
};

// Boots on QEMU, then on the emulator (the efi image, on the machine nearest
// to q35), and compares. Throws as bootOnQemu.
QemuComparison compareWithQemu(const Scenario& scenario, const QemuOptions& options);
nlohmann::json qemuComparisonJson(const QemuComparison& comparison);
std::string qemuComparisonText(const QemuComparison& comparison);

}  // namespace qor::emu
