// Report of a boot in real firmware and its comparison with the emulator.
#include "Qemu/QemuReport.h"

#include "Report/Report.h"
#include "Text/Printable.h"
#include "Uefi/Uefi.h"

#include <fmt/format.h>

namespace qor::emu {

namespace {

// Pads to two digits, so 3 prints as 0x03 and register values line up at one width.
std::string hexByte(std::uint8_t v) { return fmt::format("0x{:02X}", v); }

// "breakpoint" for a stop at the firmware's exception banner, else the
// record's outcome word.
std::string qemuStopName(const BootRecord& r) {
  // A missing breakpoint count is treated as 0. A positive count takes precedence over whatever
  // outcome kind the record carries.
  if (r.machine && r.machine->breakpoints.value_or(0) > 0) {
    return "breakpoint";
  }
  return outcomeName(r.outcome.kind);
}

const QemuRunInfo& runOf(const BootRecord& r) {
  // Static, so the reference handed back stays valid after the return. A record without QEMU data
  // then reads as empty strings and zeros, and callers need no null check.
  static const QemuRunInfo kNone;
  return r.qemu ? *r.qemu : kNone;
}

}  // namespace

nlohmann::json qemuReportJson(const BootRecord& r) {
  nlohmann::json j = reportJson(r, ReportOptions{});
  const QemuRunInfo& q = runOf(r);
  // This assignment replaces the whole "qemu" object, so the optional keys below have to be added
  // after it.
  j["qemu"] = {{"machine", q.machine}, {"accel", q.accel}, {"host_seconds", q.hostSeconds},
               {"outcome", qemuStopName(r)}, {"firmware_console", q.firmwareConsole},
               {"answer_records", q.answerRecords}};
  // Empty strings leave their key out altogether, so a reader of the JSON must test for the key.
  if (!q.exceptionBanner.empty()) {
    j["qemu"]["exception_banner"] = q.exceptionBanner;
  }
  if (!q.workDirectory.empty()) {
    j["qemu"]["work_directory"] = q.workDirectory;
  }
  return j;
}

std::string qemuReportText(const BootRecord& r) {
  const QemuRunInfo& q = runOf(r);
  std::string out = reportText(r, ReportOptions{});
  out += fmt::format("Machine       QEMU {} ({}), {:.1f} s of host time{}\n", q.machine, q.accel, q.hostSeconds,
                     q.workDirectory.empty() ? std::string()
                                             : fmt::format("; captures in {}", printable(q.workDirectory, q.workDirectory.size())));
  if (r.machine) {
    for (const auto& u : r.machine->uarts) {
      // All four registers must have been read back. If one is missing the UART gets no line,
      // which is what allows the dereferences below.
      if (u.lcr && u.divisor && u.iir && u.mcr) {
        out += fmt::format("UART 0x{:X}    read back: LCR {} divisor {} IIR {} MCR {}\n", u.base, hexByte(*u.lcr),
                           *u.divisor, hexByte(*u.iir), hexByte(*u.mcr));
      }
    }
  }
  // Decided by the same helper that fills "outcome" in the JSON, so both forms agree on what
  // counts as a breakpoint.
  if (qemuStopName(r) == "breakpoint") {
    // The firmware's console text, shown as every other text of the report.
    const std::string banner = printableLines(q.exceptionBanner);
    out += "Stopped       at a breakpoint; the firmware's exception banner:\n" + banner;
    // The empty test must come first because back() needs at least one character. The newline
    // keeps later text off the banner's last line.
    if (!banner.empty() && banner.back() != '\n') {
      out += "\n";
    }
  }
  return out;
}

nlohmann::json qemuComparisonJson(const RecordComparison& c, const BootRecord& emulator, const BootRecord& qemu) {
  const QemuRunInfo& q = runOf(qemu);
  nlohmann::json j = comparisonJson(c);
  j["qemu"] = {{"outcome", qemuStopName(qemu)}, {"accel", q.accel}, {"host_seconds", q.hostSeconds},
               {"answer_records", q.answerRecords}};
  // The emulator's record is needed only here; the differences themselves arrive already computed
  // in the comparison.
  j["emulator_observable"] = observableBoot(emulator);
  j["qemu_observable"] = observableBoot(qemu);
  return j;
}

std::string qemuComparisonText(const RecordComparison& c, const BootRecord& qemu) {
  const QemuRunInfo& q = runOf(qemu);
  // The verdict comes from identical(), and the machine line goes ahead of the general comparison
  // text.
  return fmt::format("Machine       QEMU {} ({}, {:.1f} s of host time): {}\n", q.machine, q.accel, q.hostSeconds,
                     c.identical() ? "identical to the emulator" : "differs from the emulator") +
         comparisonText(c);
}

}  // namespace qor::emu
