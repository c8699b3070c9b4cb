// The report of a boot in real firmware, and the lines the comparison of an
// emulated boot with it adds.
#pragma once

#include "Record/BootRecord.h"
#include "Report/Compare.h"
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

// A comparison of the emulated boot (the efi image on the machine nearest
// to q35) with the boot in real firmware: the one comparison of two records
// (Report/Compare.h), with the QEMU machine's line and both observables.
// Two boots that stopped alike at their first breakpoint agree: the exit
// status of --compare --on qemu follows identical(), not parity().
nlohmann::json qemuComparisonJson(const RecordComparison& comparison, const BootRecord& emulator,
                                  const BootRecord& qemu);
std::string qemuComparisonText(const RecordComparison& comparison, const BootRecord& qemu);

}  // namespace qor::emu
