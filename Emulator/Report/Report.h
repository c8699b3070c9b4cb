// The report of a boot: one model built from the boot record alone, and
// two renderings of it, text for a person and one JSON document. The
// report states only what the boot showed: what each service served the
// driver, what the consumer saw the driver decide, and "not observable"
// (with the reason) where a consumer could not see it. It never decides
// anything itself.
#pragma once

#include "Record/BootRecord.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace qor::emu {

struct ReportOptions {
  bool trace = false;  // list every port and MMIO access
};

// The decision section: what the driver was served while its entry ran,
// and what the consumer saw it decide.
struct DecisionView {
  // Served to the driver (nullopt: the driver never asked).
  bool platformInfoLocated = false;
  std::optional<std::uint8_t> vrFeature;      // IsFeatureSupported's answer
  std::optional<std::string> profile;         // ProcPwrPerf as served, up to the first NUL
  std::vector<std::string> setupAnswers;      // each GetString answer: sizes and status
  std::optional<std::string> platform;        // "0x0A21", or "no block (EFI_NOT_FOUND)"
  std::optional<std::uint16_t> platformId;
  std::optional<std::string> summary;         // "4 sockets", "NULL summary", "EFI_DEVICE_ERROR"
  std::optional<std::uint8_t> socketCount;
  std::vector<SocketRecordEvent> sockets;     // socket records served during the entry
  // Decided, as the consumer saw it.
  bool observable = false;
  std::string notObservableReason;            // why the decision could not be seen
  std::optional<std::uint16_t> word;
  std::optional<bool> inForce;
};

// Where the debug mask the consumer read came from, as the boot showed it:
// "protocol" (set through the mask protocol), "cmos" (the image read CMOS
// bytes 0x7A..0x7D), "hob" (the HOB it was served carries the mask read),
// "build" (none of those), "none" (no mask protocol on a boot that ran to
// its end), or "not observable" (a boot that ended before its consumer read
// the mask, or kept no I/O trace to tell).
std::string debugMaskSource(const BootRecord& record);

// Why the mask's source is "not observable" (the boot ended before its
// consumer read the mask, or kept no I/O trace); empty when it is observable.
std::string debugMaskUnobservedReason(const BootRecord& record);

struct ReportModel {
  BootRecord record;
  DecisionView decision;
  std::string debugMaskSource;
  std::string debugMaskReason;  // why the source is "not observable"; empty otherwise
};

ReportModel reportModel(const BootRecord& record);

nlohmann::json reportJson(const ReportModel& model, const ReportOptions& options);
std::string reportText(const ReportModel& model, const ReportOptions& options);
inline nlohmann::json reportJson(const BootRecord& record, const ReportOptions& options) {
  return reportJson(reportModel(record), options);
}
inline std::string reportText(const BootRecord& record, const ReportOptions& options) {
  return reportText(reportModel(record), options);
}

// Lowercase hex bytes separated by spaces: "01 01 f9 fa ...".
std::string hexBytes(const std::uint8_t* bytes, std::size_t size);

}  // namespace qor::emu
