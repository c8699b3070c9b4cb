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

// The boot record of a boot in real firmware: the consumer's view, the
// debug mask calls, the entry status, both UARTs (the driver's own text and
// the registers read back) and the outcome; a breakpoint stop is a crash
// with the registers of the firmware's exception banner. Everything real
// firmware does not show (events of the services, protocol database, pool,
// I/O, super-I/O, chipset) is absent.
BootRecord qemuBootRecord(const QemuBootResult& result);

// The report: the emulator's report of that record, with the machine's
// lines (accelerator, host time, exception banner) added.
nlohmann::json qemuReportJson(const QemuBootResult& result);
std::string qemuReportText(const QemuBootResult& result);

// What a boot record shows that both kinds of boot can show, in one shape:
// entry status, debug mask calls, protocol, version, node bytes (the Next
// pointer as set or NULL), UART registers and the driver's text on each
// UART. A boot that stopped at a breakpoint shows only that and the text up
// to it.
nlohmann::json firmwareObservable(const BootRecord& record);

// One line per difference between the two observables.
std::vector<std::string> firmwareDifferences(const nlohmann::json& emulator, const nlohmann::json& qemu);

struct QemuComparison {
  QemuBootResult qemu;
  BootRecord emulatorRecord;
  BootRecord qemuRecord;
  nlohmann::json emulator;  // observable of the emulated boot
  nlohmann::json real;      // observable of the QEMU boot
  std::vector<std::string> differences;
  [[nodiscard]] bool identical() const { return differences.empty(); }
};

// Boots on QEMU, then on the emulator (the efi image, on the machine nearest
// to q35), and compares the two records. Throws as bootOnQemu.
QemuComparison compareWithQemu(const Scenario& scenario, const QemuOptions& options);
nlohmann::json qemuComparisonJson(const QemuComparison& comparison);
std::string qemuComparisonText(const QemuComparison& comparison);

}  // namespace qor::emu
