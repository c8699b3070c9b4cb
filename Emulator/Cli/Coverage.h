// qorvr coverage: which source lines of the image a set of scenario boots
// executed, measured on the image itself (the line probe), each boot
// contained in a long-lived worker as a sweep's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qor::emu::cli {

struct CoverageOptions {
  std::vector<std::string> scenarios;  // files, or directories of *.toml
  std::string image = "efi";           // host, efi, both, or an image path
  unsigned jobs = 0;                   // 0: one per processor
  std::string lcov;                    // the tracefile to write
  std::optional<std::string> html;     // genhtml's folder
  std::optional<std::uint64_t> watchdogMs;
  std::string self;                    // argv[0], to start the workers
};

// Boots every scenario on each image, writes the lcov tracefile (and the
// genhtml pages) and prints each image's totals, each file's lines and,
// with both images, every line one executed and the other did not. Exit
// status: 1 when a boot hung, crashed or exited; 2 when a scenario was
// refused, the image's symbols could not be had or an output cannot be
// written; 0 otherwise.
int runCoverage(const CoverageOptions& options);

}  // namespace qor::emu::cli
