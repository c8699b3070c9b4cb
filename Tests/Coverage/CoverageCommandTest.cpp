// qorvr coverage on the package's own fixtures: which of the driver's
// queries a platform makes it run, on each image, as the tracefile says;
// both images agree on the driver's lines; an image without its symbols is
// refused before anything boots.
#include "QorvrRun.h"
#include "SourceLines.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace qor::test {
namespace {

namespace fs = std::filesystem;

fs::path workDir(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("qor-coverage-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Each instrumented line of a file of one test name in a tracefile.
std::map<int, int> linesOf(const fs::path& tracefile, const std::string& test, const std::string& file) {
  std::ifstream in(tracefile);
  std::map<int, int> lines;
  std::string line, currentTest;
  bool inFile = false;
  while (std::getline(in, line)) {
    if (line.rfind("TN:", 0) == 0) currentTest = line.substr(3);
    if (line.rfind("SF:", 0) == 0) inFile = currentTest == test && line.ends_with("/" + file);
    if (inFile && line.rfind("DA:", 0) == 0) {
      const auto comma = line.find(',');
      lines[std::stoi(line.substr(3, comma - 3))] = std::stoi(line.substr(comma + 1));
    }
    if (line == "end_of_record") inFile = false;
  }
  return lines;
}

int executedIn(const std::map<int, int>& lines, std::pair<std::uint32_t, std::uint32_t> body,
               int* instrumented = nullptr) {
  int executed = 0, count = 0;
  for (const auto& [line, hits] : lines) {
    if (line < static_cast<int>(body.first) || line > static_cast<int>(body.second)) continue;
    ++count;
    executed += hits > 0 ? 1 : 0;
  }
  if (instrumented != nullptr) *instrumented = count;
  return executed;
}

constexpr const char* kDriver = "Feature/QorCpuVrDxe/QorCpuVrDxe.cpp";

struct QueryCase {
  const char* scenario;
  const char* image;
  bool platformIdAsked;
};

class CoverageOfQueries : public ::testing::TestWithParam<QueryCase> {};

// The feature query runs on every platform; the platform-identifier query
// only where the feature is on.
TEST_P(CoverageOfQueries, FeatureQueryAlwaysPlatformQueryOnlyWithTheFeature) {
  const QueryCase& c = GetParam();
  const fs::path dir = workDir(std::string(c.image) + "-" + fs::path(c.scenario).stem().string());
  const fs::path tracefile = dir / "out.info";
  const CommandRun run = runQorvr(fmt::format("coverage '{}' --image {} --jobs 1 --lcov '{}'", std::string(QOR_FIXTURE_DIR) + "/" + c.scenario,
                            c.image, tracefile.string()));
  ASSERT_EQ(run.status, 0) << run.out;
  const auto lines = linesOf(tracefile, c.image, kDriver);
  ASSERT_FALSE(lines.empty()) << run.out;

  int featureLines = 0, platformLines = 0;
  const auto feature = bodyOf(kDriver, "IsVrFeatureSupported");
  const auto platform = bodyOf(kDriver, "GetPlatformId");
  ASSERT_NE(feature.first, 0u);
  ASSERT_NE(platform.first, 0u);
  EXPECT_GT(executedIn(lines, feature, &featureLines), 0);
  EXPECT_GT(featureLines, 0);
  const int platformExecuted = executedIn(lines, platform, &platformLines);
  EXPECT_GT(platformLines, 0);
  if (c.platformIdAsked) {
    EXPECT_GT(platformExecuted, 0);
  } else {
    EXPECT_EQ(platformExecuted, 0);
  }
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CoverageOfQueries,
                         ::testing::Values(QueryCase{"qemu/feature-off.toml", "efi", false},
                                           QueryCase{"qemu/feature-off.toml", "host", false},
                                           QueryCase{"ladder-b-two-sockets.toml", "efi", true},
                                           QueryCase{"ladder-b-two-sockets.toml", "host", true}),
                         [](const auto& info) {
                           std::string name = std::string(info.param.image) + "_" +
                                              fs::path(info.param.scenario).stem().string();
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// On every fixture the QEMU stage boots, the two images execute the same
// lines of the driver wherever both have code for the line in a function
// their boots entered.
TEST(CoverageOfBothImages, AgreeOnTheDriversLines) {
  const fs::path dir = workDir("both");
  const CommandRun run = runQorvr(fmt::format("coverage '{}/qemu' --image both --lcov '{}' --html '{}'", QOR_FIXTURE_DIR,
                            (dir / "out.info").string(), (dir / "html").string()));
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out.find(std::string(kDriver) + ":"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Lines both images have that one executed and the other did not"), std::string::npos);
  const auto efi = linesOf(dir / "out.info", "efi", kDriver);
  const auto host = linesOf(dir / "out.info", "host", kDriver);
  ASSERT_FALSE(efi.empty());
  ASSERT_FALSE(host.empty());
  // Both measured the driver: most of its lines ran on each image.
  for (const auto* lines : {&efi, &host}) {
    const auto executed = std::count_if(lines->begin(), lines->end(), [](const auto& l) { return l.second > 0; });
    EXPECT_GT(executed, 50);
  }
  EXPECT_TRUE(fs::exists(dir / "html" / "index.html"));
  fs::remove_all(dir);
}

// An efi image is measured only with its own debug companion.
TEST(CoverageRefusal, ImageWithoutItsOwnCompanionIsRefusedBeforeBooting) {
  const fs::path dir = workDir("refusal");
  fs::copy_file(QOR_EFI_IMAGE, dir / "Lone.efi");
  fs::copy_file(QOR_EFI_IMAGE, dir / "Other.efi");
  fs::copy_file(fs::path(QOR_EFI_IMAGE).parent_path() / "QorPlatformDxe.debug", dir / "Other.debug");
  struct Case {
    const char* image;
    const char* says;
  };
  for (const Case& c : {Case{"Lone.efi", "has no debug companion"}, Case{"Other.efi", "does not belong to"}}) {
    const CommandRun run = runQorvr(fmt::format("coverage '{}/qemu/feature-off.toml' --image '{}' --lcov '{}'", QOR_FIXTURE_DIR,
                              (dir / c.image).string(), (dir / "out.info").string()));
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_EQ(run.out.rfind("qorvr: ", 0), 0u) << run.out;
    EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    EXPECT_FALSE(fs::exists(dir / "out.info"));
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qor::test
