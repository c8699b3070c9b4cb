// Outcomes that say where: a boot that hangs or crashes in the image names,
// in the text report and in JSON, the image's frames from the stop to the
// image's entry by function and source file:line, read from the image's
// symbols (the debug companion beside a PE image, the host image's own
// DWARF). What the frames say is checked against the source files. A
// companion that is not the image's own is refused before the boot.
#include "ImageFile.h"
#include "QorvrRun.h"
#include "SourceLines.h"
#include "Symbols/Companion.h"
#include "Symbols/ImageSymbols.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace qor::test {
namespace {

namespace fs = std::filesystem;
namespace symbols = emu::symbols;
using nlohmann::json;

RunOptions stdoutOnly() {
  RunOptions options;
  options.withStderr = false;
  return options;
}

// ud2 at the start of `function` in a file of the image (its code bytes).
void plantFault(const fs::path& path, const symbols::ObjectFile& file, std::uint64_t rva) {
  auto bytes = readFile(path);
  for (const auto& s : file.sections()) {
    if (!s.loaded || !s.executable || rva < s.address || rva - s.address >= s.fileSize) continue;
    bytes.at(s.fileOffset + (rva - s.address)) = 0x0F;
    bytes.at(s.fileOffset + (rva - s.address) + 1) = 0x0B;
  }
  writeFile(path, bytes);
}

class SymbolisedOutcomeTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qorvr-symbols-" + std::to_string(getpid()) + "-" + GetParam());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "stuck-uart.toml") << "[uart.0x3F8]\nstuck_lsr = true\n[machine]\nbudget_ms = 2\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  bool efi() const { return GetParam() == "efi"; }
  // Copies of the built image (and its companion) in the test's folder.
  fs::path copyImage() const {
    const fs::path image = efi() ? fs::path(QOR_DEFAULT_EFI_IMAGE) : fs::path(QOR_DEFAULT_HOST_IMAGE);
    const fs::path copy = dir_ / image.filename();
    fs::copy_file(image, copy);
    if (efi()) fs::copy_file(symbols::companionPathFor(image), symbols::companionPathFor(copy));
    return copy;
  }
  json bootJson(const std::string& args, int expectedStatus) const {
    const CommandRun run = runQorvr("boot --json " + args, stdoutOnly());
    EXPECT_EQ(run.status, expectedStatus) << run.out;
    return json::parse(run.out, nullptr, false);
  }

  fs::path dir_;
};

// Every frame names a function and a line of the file it says; the frames
// end at the image's entry, and the one of `function` lies in its body.
void expectFramesToEntry(const json& frames, const std::string& innermost, const std::string& file,
                         const std::string& within) {
  ASSERT_TRUE(frames.is_array()) << frames.dump();
  ASSERT_GE(frames.size(), 3u) << frames.dump(1);
  EXPECT_EQ(frames.front()["function"], innermost) << frames.dump(1);
  EXPECT_EQ(frames.back()["function"], "_ModuleEntryPoint") << frames.dump(1);
  EXPECT_EQ(frames.back()["file"], "Kit/Library/UefiDriverEntryPoint/DriverEntryPoint.cpp");
  bool sawWithin = false;
  for (const json& f : frames) {
    const std::string name = f["function"];
    const std::string path = f["file"];
    ASSERT_FALSE(path.empty()) << f.dump();
    const auto [first, last] = bodyOf(path, name);
    if (first == 0) continue;  // a function whose definition is not in EDK II layout
    EXPECT_GE(f["line"].get<std::uint32_t>(), first) << f.dump();
    EXPECT_LE(f["line"].get<std::uint32_t>(), last) << f.dump();
    if (name == within) {
      sawWithin = true;
      EXPECT_EQ(path, file);
    }
  }
  EXPECT_TRUE(sawWithin) << within << " not among " << frames.dump(1);
}

TEST_P(SymbolisedOutcomeTest, HungBootNamesThePollingLoopAndItsCallers) {
  const fs::path image = copyImage();
  const json report = bootJson("--image " + image.string() + " " + (dir_ / "stuck-uart.toml").string(), 1);
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["outcome"], "hung");
  const json& detail = report["outcome_detail"];
  expectFramesToEntry(detail["frames"], "IoRead8", "Library/DualSerialPortLib/DualSerialPortLib.cpp",
                      "WaitForTransmitterIdle");
  EXPECT_NE(detail["reason"].get<std::string>().find("(in IoRead8 at Kit/Library/IoLib/"), std::string::npos)
      << detail["reason"];

  // The text report lists the same frames; a record written and reported
  // again keeps them.
  const std::string args = "--image " + image.string() + " " + (dir_ / "stuck-uart.toml").string();
  const CommandRun text = runQorvr("boot " + args + " --record " + (dir_ / "hung.json").string(), stdoutOnly());
  EXPECT_EQ(text.status, 1);
  EXPECT_NE(text.out.find("  frames      "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(" WaitForTransmitterIdle at Library/DualSerialPortLib/DualSerialPortLib.cpp:"),
            std::string::npos)
      << text.out;
  const CommandRun again = runQorvr("report " + (dir_ / "hung.json").string(), stdoutOnly());
  const auto framesOf = [](const std::string& out) {
    const auto from = out.find("  frames      ");
    return from == std::string::npos ? std::string() : out.substr(from, out.find("Entry status", from) - from);
  };
  EXPECT_FALSE(framesOf(text.out).empty());
  EXPECT_EQ(framesOf(again.out), framesOf(text.out));
}

TEST_P(SymbolisedOutcomeTest, CrashNamesTheFaultingFunctionAndItsCallers) {
  // A fault planted at the start of a function the entry calls, in the
  // image and in its companion alike (the companion still belongs to the
  // image): the first of these the compiler kept out of line in this image
  // and the boot reaches.
  const fs::path original = copyImage();
  const auto found = symbols::loadImageSymbols(original);
  ASSERT_NE(found, nullptr);
  std::size_t crashed = 0;
  for (const char* name : {"GetSetupStringRaw", "LocateCpuSummary", "GetMinSocketPower", "GetPlatformId"}) {
    SCOPED_TRACE(name);
    const auto& functions = found->table.functions();
    const auto located = std::find_if(functions.begin(), functions.end(), [&](const symbols::FunctionRange& f) {
      return f.name == name && !f.inlined;
    });
    if (located == functions.end()) continue;
    const fs::path image = dir_ / (std::string(name) + original.extension().string());
    fs::copy_file(original, image);
    plantFault(image, symbols::ObjectFile::read(image), located->start);
    if (efi()) {
      fs::copy_file(symbols::companionPathFor(original), symbols::companionPathFor(image));
      plantFault(symbols::companionPathFor(image), found->file, located->start);
    }
    const CommandRun run = runQorvr("boot --json --image " + image.string(), stdoutOnly());
    const json report = json::parse(run.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << run.out;
    if (report["outcome"] == "ran") continue;  // this copy of the function is not the one called
    ++crashed;
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(report["outcome"], "crashed");
    const json& frames = report["outcome_detail"]["frames"];
    const auto [first, last] = bodyOf("Feature/QorCpuVrDxe/QorCpuVrDxe.cpp", name);
    ASSERT_GT(first, 0u);
    expectFramesToEntry(frames, name, "Feature/QorCpuVrDxe/QorCpuVrDxe.cpp", name);
    EXPECT_EQ(frames.front()["address"], fmt::format("{:#x}", located->start));
    EXPECT_NE(report["outcome_detail"]["reason"].get<std::string>().find(
                  fmt::format("(in {} at Feature/QorCpuVrDxe/QorCpuVrDxe.cpp:", name)),
              std::string::npos);
    break;
  }
  EXPECT_EQ(crashed, 1u);
}

INSTANTIATE_TEST_SUITE_P(Images, SymbolisedOutcomeTest, ::testing::Values("host", "efi"),
                         [](const auto& info) { return std::string(info.param); });

// Without symbols (a PE image with no companion beside it) the outcome
// names offsets only, as it always did.
TEST(SymbolsAbsentTest, WithoutACompanionTheOutcomeHasNoFrames) {
  const fs::path dir = fs::temp_directory_path() / ("qorvr-symbols-absent-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "stuck-uart.toml") << "[uart.0x3F8]\nstuck_lsr = true\n[machine]\nbudget_ms = 2\n";
  fs::copy_file(QOR_DEFAULT_EFI_IMAGE, dir / "alone.efi");
  const CommandRun run =
      runQorvr("boot --json --image " + (dir / "alone.efi").string() + " " + (dir / "stuck-uart.toml").string(),
               stdoutOnly());
  EXPECT_EQ(run.status, 1);
  const json report = json::parse(run.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << run.out;
  EXPECT_EQ(report["outcome"], "hung");
  EXPECT_FALSE(report["outcome_detail"].contains("frames"));
  EXPECT_EQ(report["outcome_detail"]["reason"].get<std::string>().find(" (in "), std::string::npos);
  fs::remove_all(dir);
}

// A companion that is not the image's own is refused with one line, before
// anything boots: beside the image, or named by --symbols.
TEST(SymbolsRefusalTest, CompanionOfAnotherImageIsRefusedWithOneLine) {
  const fs::path dir = fs::temp_directory_path() / ("qorvr-symbols-refusal-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(QOR_DEFAULT_EFI_IMAGE, dir / "driver.efi");
  fs::copy_file(symbols::companionPathFor(QOR_DEFAULT_PLATFORM_IMAGE), dir / "driver.debug");
  auto changed = readFile(symbols::companionPathFor(QOR_DEFAULT_EFI_IMAGE));
  const auto companion = symbols::ObjectFile::read(symbols::companionPathFor(QOR_DEFAULT_EFI_IMAGE));
  changed.at(companion.section(".data")->fileOffset) ^= 0x01;
  writeFile(dir / "changed.debug", changed);
  struct Case {
    const char* what;
    std::string args;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"another image's companion beside it", "boot --image " + (dir / "driver.efi").string(), 2,
       "driver.debug does not belong to "},
      {"another image's companion named", "boot --symbols " + symbols::companionPathFor(QOR_DEFAULT_PLATFORM_IMAGE).string(),
       2, "does not belong to "},
      {"a companion with other data", "boot --symbols " + (dir / "changed.debug").string(), 2,
       "its section .data differs from the image's at RVA"},
      {"the image's own companion", "boot --symbols " + symbols::companionPathFor(QOR_DEFAULT_EFI_IMAGE).string(), 0, ""},
      {"the host image's own DWARF", std::string("boot --image host --symbols ") + QOR_DEFAULT_HOST_IMAGE, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CommandRun run = runQorvr(c.args);
    EXPECT_EQ(run.status, c.status) << run.out;
    if (c.status == 2) {
      EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
      EXPECT_EQ(run.out.rfind("qorvr: ", 0), 0u) << run.out;
      EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qor::test
