// The one comparison of two boot records, on what a platform would observe:
// outcome, entry status, what the platform's services served the driver,
// the debug mask, the protocol and its nodes byte by byte, the protocol
// database, the serial text and registers of each UART, breakpoints, pool
// use, the port I/O trace and the faults seen. Addresses, which differ
// between images and machines, are left out.
//
// A section one of the records does not hold (a boot in real firmware has
// no I/O trace, no pool accounting and no protocol database) is not
// compared, and is named as not compared: absent is never taken as equal
// to anything, nor as different. When one boot stopped at its first
// breakpoint (real firmware's handler never returns), both are compared on
// what each showed up to its first breakpoint: the serial text.
#pragma once

#include "Record/BootRecord.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace qor::emu {

// One side of a comparison as its own record names it.
struct ComparedBoot {
  std::string label;  // "host image", "efi image", "emulator", "QEMU", ... as the lines name the side
  std::string title;  // the image kind and path, the platform, and the file the record came from
  OutcomeKind outcome = OutcomeKind::Ran;
};

struct RecordComparison {
  ComparedBoot first;
  ComparedBoot second;
  std::vector<std::string> differences;  // one line each, at most kMaxDifferences; empty when identical
  std::vector<std::string> notCompared;  // sections one record does not hold, with which
  bool upToBreakpoint = false;           // compared up to the first breakpoint only

  static constexpr std::size_t kMaxDifferences = 50;

  [[nodiscard]] bool identical() const { return differences.empty(); }
  // Both boots ran and agree: the two show the same driver. Two boots that
  // hung or crashed alike show no parity.
  [[nodiscard]] bool parity() const {
    return identical() && first.outcome == OutcomeKind::Ran && second.outcome == OutcomeKind::Ran;
  }
};

// Where a record came from, for the comparison's lines: `file` is the
// record file it was read from (empty: booted by this command).
struct RecordSource {
  const BootRecord* record = nullptr;
  std::string file;
};

// The observable boot of a record in the comparison's shape: one key per
// section, null where the record does not hold it.
nlohmann::json observableBoot(const BootRecord& record);

// Compares two records. Each side is labelled from its record (image kind,
// platform) and, when they would read alike, by its place ("first",
// "second"); its title names the image path, the platform and the file.
RecordComparison compareRecords(const RecordSource& first, const RecordSource& second);
inline RecordComparison compareRecords(const BootRecord& first, const BootRecord& second) {
  return compareRecords(RecordSource{&first, {}}, RecordSource{&second, {}});
}

// The comparison as one JSON document and as text: one verdict (parity,
// no parity with why, or the differences), then the differences.
nlohmann::json comparisonJson(const RecordComparison& comparison);
std::string comparisonText(const RecordComparison& comparison);

}  // namespace qor::emu
