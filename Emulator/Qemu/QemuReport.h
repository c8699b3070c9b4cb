// The report of a boot in real firmware, and the comparison of an emulated
// boot with it on what a consumer of the driver can observe in both: entry
// status, the debug mask, the protocol, the node bytes, the UART registers
// and the driver's own text on each UART.
#pragma once

#include "Record/BootRecord.h"
#include "Qemu/QemuBoot.h"
#include "Scenario/Scenario.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace qor::emu {

// The report of a boot in real firmware: the emulator's report of its
// record, with the machine's lines (accelerator, host time, UARTs read
// back, exception banner) from the record's QemuRunInfo.
nlohmann::json qemuReportJson(const BootRecord& record);
std::string qemuReportText(const BootRecord& record);

// What a boot record shows that both kinds of boot can show, in one shape:
// entry status, debug mask calls, protocol, version, node bytes (the Next
// pointer as set or NULL), UART registers and the driver's text on each
// UART. A boot that stopped at a breakpoint shows only that and the text up
// to it.
nlohmann::json firmwareObservable(const BootRecord& record);

// One line per difference between the two observables.
std::vector<std::string> firmwareDifferences(const nlohmann::json& emulator, const nlohmann::json& qemu);

struct QemuComparison {
  BootRecord emulatorRecord;
  BootRecord qemuRecord;
  nlohmann::json emulator;  // observable of the emulated boot
  nlohmann::json real;      // observable of the QEMU boot
  std::vector<std::string> differences;
  [[nodiscard]] bool identical() const { return differences.empty(); }
};

// Compares the emulated boot (the efi image on the machine nearest to q35)
// with the boot in real firmware.
QemuComparison compareWithQemu(BootRecord emulator, BootRecord qemu);
nlohmann::json qemuComparisonJson(const QemuComparison& comparison);
std::string qemuComparisonText(const QemuComparison& comparison);

}  // namespace qor::emu
