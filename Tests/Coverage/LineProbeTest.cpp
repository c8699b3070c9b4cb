// The line probe on real boots of each image: it sees the boot reach the
// driver's entry, each breakpoint once per process (what no boot reached
// stays watched for the next), and it changes nothing the boot does or
// leaves behind.
#include "Boot/Boot.h"
#include "Coverage/LineCoverage.h"
#include "Coverage/LineProbe.h"
#include "Loader/Image.h"
#include "Report/Compare.h"
#include "Scenario/Scenario.h"
#include "Symbols/Symbols.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace qor::test {
namespace {

struct ProbedImage {
  const char* kind;
  const char* path;
  const char* symbols;
};

class LineProbeBoot : public ::testing::TestWithParam<ProbedImage> {};

emu::BootRecord bootImage(const std::string& kind, const emu::Scenario& scenario = emu::defaultScenario()) {
  emu::BootOptions options;
  options.image = kind;
  return emu::boot(scenario, options);
}

TEST_P(LineProbeBoot, SeesTheEntryOnceAndLeavesTheBootAsItWas) {
  // The probe is set up once per process, as in a coverage worker; ctest
  // runs every test in a process of its own.
  if (emu::coverage::lineProbePrepared()) {
    GTEST_SKIP() << "the line probe is set up already in this process: run one image's test per process";
  }
  const ProbedImage& param = GetParam();
  const auto table = emu::symbols::SymbolTable::read(emu::symbols::ObjectFile::read(param.symbols));
  const auto watched = emu::coverage::watchedAddresses(table);

  // Set up before the process's first boot, as a coverage worker does: its
  // breakpoint handler comes before the trap's in SIGTRAP's chain.
  std::vector<std::uint8_t> code;
  std::vector<emu::CodeRange> ranges;
  {
    const auto image = std::string(param.kind) == "efi" ? emu::keptPeImage(param.path) : emu::loadHostImage(param.path);
    emu::coverage::prepareLineProbe(*image, watched);
    ranges = image->codeRanges();
    for (const emu::CodeRange& range : ranges) {
      const auto* begin = reinterpret_cast<const std::uint8_t*>(range.begin);
      code.insert(code.end(), begin, begin + (range.end - range.begin));
    }
  }
  ASSERT_GT(emu::coverage::lineProbeWatched(), 0u);

  const emu::BootRecord first = bootImage(param.kind);
  const std::vector<std::uint64_t> reached = emu::coverage::takeLineProbeHits();
  const emu::BootRecord second = bootImage(param.kind);
  const std::vector<std::uint64_t> again = emu::coverage::takeLineProbeHits();

  // The boot reached the driver's entry point (inlined or not) ...
  bool entryReached = false;
  for (const auto& function : table.functions()) {
    if (function.name != "QorCpuVrDxeEntryPoint") continue;
    entryReached = entryReached || std::any_of(reached.begin(), reached.end(), [&](std::uint64_t a) {
                     return a >= function.start && a < function.end;
                   });
  }
  EXPECT_TRUE(entryReached);
  // ... only at watched addresses, each once: nothing the first boot
  // reached fires again in the second. The second boot may still reach an
  // address the first did not: which side of CopyMem's overlap check the
  // compiler's vectorised copy takes depends on where the pool put the two
  // buffers, and the host's allocator need not put them in the same order
  // twice.
  for (const std::uint64_t address : reached) {
    EXPECT_TRUE(std::binary_search(watched.begin(), watched.end(), address)) << std::hex << address;
  }
  EXPECT_TRUE(std::adjacent_find(reached.begin(), reached.end()) == reached.end());
  std::vector<std::uint64_t> twice;
  std::set_intersection(reached.begin(), reached.end(), again.begin(), again.end(), std::back_inserter(twice));
  EXPECT_TRUE(twice.empty()) << twice.size() << " addresses reached a second time, the first at " << std::hex
                             << twice.front();
  EXPECT_LT(again.size(), reached.size() / 10) << "the second boot took another road";
  // A platform without the feature takes a path the default's boots did
  // not: the lines no boot had reached are still watched after two boots,
  // and only those fire.
  const emu::BootRecord third = bootImage(param.kind, emu::parseScenario("[platform]\nvr_feature = 0\n", "off.toml"));
  const std::vector<std::uint64_t> fresh = emu::coverage::takeLineProbeHits();
  EXPECT_EQ(third.outcome.kind, emu::OutcomeKind::Ran);
  EXPECT_FALSE(fresh.empty());
  for (const std::uint64_t address : fresh) {
    EXPECT_TRUE(std::binary_search(watched.begin(), watched.end(), address)) << std::hex << address;
    EXPECT_FALSE(std::binary_search(reached.begin(), reached.end(), address)) << std::hex << address;
  }

  // The boot that stopped at every line it reached is the boot that
  // stopped at none, at the same address: the kept image was not loaded
  // afresh, and its code is the load's byte for byte again.
  EXPECT_EQ(first.outcome.kind, emu::OutcomeKind::Ran);
  EXPECT_EQ(second.outcome.kind, emu::OutcomeKind::Ran);
  EXPECT_EQ(first.image.loadAddress, second.image.loadAddress);
  const auto comparison = emu::compareRecords(first, second);
  EXPECT_TRUE(comparison.identical()) << (comparison.differences.empty() ? "" : comparison.differences.front());
  std::size_t offset = 0;
  for (const emu::CodeRange& range : ranges) {
    EXPECT_EQ(std::memcmp(code.data() + offset, reinterpret_cast<const void*>(range.begin), range.end - range.begin), 0);
    offset += range.end - range.begin;
  }
}

INSTANTIATE_TEST_SUITE_P(Images, LineProbeBoot,
                         ::testing::Values(ProbedImage{"efi", QOR_EFI_IMAGE, QOR_EFI_SYMBOLS},
                                           ProbedImage{"host", QOR_HOST_IMAGE, QOR_HOST_IMAGE}),
                         [](const auto& info) { return std::string(info.param.kind); });

}  // namespace
}  // namespace qor::test
