// A firmware image that faults is reported as a crash of the image, with
// the faulting instruction as an offset into the image, and qorvr ends
// with exit status 1.
#include "BootSupport.h"
#include "ImageFile.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

namespace qor::test {
namespace {

class ImageCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pe = readFile(QOR_DEFAULT_EFI_IMAGE);
    ASSERT_GT(pe.size(), 0x400u);
    const auto [offset, rva] = peEntryOf(pe);
    ASSERT_NE(offset, 0u);
    entryRva_ = rva;
    // ud2 at the entry point.
    pe[offset] = 0x0F;
    pe[offset + 1] = 0x0B;
    path_ = std::filesystem::temp_directory_path() / ("qorvr-crash-" + std::to_string(getpid()) + ".efi");
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(pe.data()),
                                                 static_cast<std::streamsize>(pe.size()));
  }
  void TearDown() override { std::filesystem::remove(path_); }

  std::filesystem::path path_;
  std::uint32_t entryRva_ = 0;
};

TEST_F(ImageCrashTest, BootReportsTheCrashAtItsImageOffset) {
  const auto r = bootOn(path_.string(), emu::defaultScenario());
  EXPECT_EQ(r.record.outcome.kind, emu::OutcomeKind::Crashed);
  EXPECT_FALSE(r.record.entryStatus.has_value());
  EXPECT_NE(r.record.outcome.reason.value_or("").find(fmt::format("crash of the image at offset {:#x}", entryRva_)), std::string::npos)
      << r.record.outcome.reason.value_or("");
  // The emulator goes on: the next boot of the good image runs.
  EXPECT_EQ(bootOn("efi", emu::defaultScenario()).record.outcome.kind, emu::OutcomeKind::Ran);
}

TEST_F(ImageCrashTest, QorvrExitsWithStatusOne) {
  const std::string command = std::string(QOR_QORVR) + " boot --image " + path_.string() + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace qor::test
