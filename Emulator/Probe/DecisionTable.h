// The decision table as the image computes it: for each platform
// identifier, the setting word the booted image hands a consumer for every
// lowest socket power, found by booting the image, not from a copy of its
// ladders. Identifiers whose tables agree form one platform group.
#pragma once

#include "Record/BootRecord.h"
#include "Scenario/Scenario.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qor::emu {

// What the consumer read from one boot: the head node's word and whether it
// is in force, or why there was nothing to read.
struct WordSeen {
  bool observed = false;
  std::uint8_t enabled = 0;
  std::uint16_t setting = 0;
  std::string reason;  // when not observed

  [[nodiscard]] bool sameDecision(const WordSeen& other) const {
    return observed == other.observed && enabled == other.enabled && setting == other.setting;
  }
  [[nodiscard]] std::string text() const;
};

// A power at which the word changes: P = power gives `below`, P = power + 1
// gives the next word; `around` holds the words at power - 1, power and
// power + 1 as booted.
struct Boundary {
  std::uint64_t power = 0;
  std::vector<std::pair<std::uint64_t, WordSeen>> around;
};

struct DecisionGroup {
  std::vector<std::uint16_t> platforms;
  // Runs of one word: from `first` on (up to the next run's first less one).
  std::vector<std::pair<std::uint64_t, WordSeen>> runs;
  std::vector<Boundary> boundaries;
};

struct DecisionTable {
  std::string image;      // the image file booted
  std::size_t boots = 0;  // boots it took
  std::vector<DecisionGroup> groups;
};

// The powers every identifier is first booted at; the boundaries between two
// of them that give different words are then found by bisection. A word
// that changes and comes back between two neighbouring probes (which no
// descending ladder does) is not seen.
std::vector<std::uint64_t> decisionProbePowers();

// A probe boot hung or crashed: the table cannot be read from this image.
class ProbeBootFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The scenario of one probe: the built-in default platform in "MaxPerf"
// with the identifier and one populated socket of the power.
Scenario probeScenario(std::uint16_t platform, std::uint64_t power);

// Boots the image on probeScenario(platform, power) and returns the record
// (the qorvr command boots each probe contained).
using ProbeBoot = std::function<BootRecord(std::uint16_t platform, std::uint64_t power)>;

// The table of `image` ("host", "efi" or a path: named in the table), each
// probe booted by `bootOne`. Throws ImageError; a boot that does not run to
// its end throws ProbeBootFailed naming it.
DecisionTable probeDecisionTable(const std::vector<std::uint16_t>& platforms, const std::string& image,
                                 const ProbeBoot& bootOne);

nlohmann::json decisionTableJson(const DecisionTable& table);
std::string decisionTableText(const DecisionTable& table);

}  // namespace qor::emu
