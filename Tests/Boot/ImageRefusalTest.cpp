// qorvr refuses an image that a boot-service driver may not be: exit status
// 2 and one line naming the file and the reason, and nothing boots.
#include "ImageFile.h"
#include "QorvrRun.h"
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using QorvrRun = qor::test::CommandRun;

QorvrRun qorvr(const std::string& args) { return qor::test::runQorvr(args); }

// Copies the low `size` bytes of `value`, which is the little-endian field on x86. There is no
// bounds check; the test asserts a size above 0x400 before it patches.
void put(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t value, std::size_t size) {
  std::memcpy(b.data() + at, &value, size);
}

// File offset of the optional header of a PE32+ image.
std::size_t optionalHeader(const std::vector<std::uint8_t>& b) { return qor::test::at<std::uint32_t>(b, 0x3C) + 4 + 20; }

// `name` goes into both the test name and the temporary file name; `reason` is text that qorvr's
// output must contain.
struct Row {
  const char* name;
  std::function<void(std::vector<std::uint8_t>&)> patch;
  const char* reason;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class ImageRefusalTest : public ::testing::TestWithParam<Row> {};

TEST_P(ImageRefusalTest, QorvrExitsWithStatusTwoAndOneLine) {
  std::vector<std::uint8_t> image = qor::test::readFile(QOR_DEFAULT_EFI_IMAGE);
  ASSERT_GT(image.size(), 0x400u);
  GetParam().patch(image);
  const auto path = std::filesystem::temp_directory_path() /
                    ("qorvr-refused-" + std::to_string(getpid()) + "-" + GetParam().name + ".efi");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  const QorvrRun run = qorvr("boot --image " + path.string());
  // Removed ahead of the checks, so a failing row leaves no file behind.
  std::filesystem::remove(path);
  EXPECT_EQ(run.status, 2) << run.out;
  const std::string expected = "qorvr: " + path.string() + ": ";
  EXPECT_EQ(run.out.rfind(expected, 0), 0u) << run.out;
  EXPECT_NE(run.out.find(GetParam().reason), std::string::npos) << run.out;
  // Empty output would pass here too, with npos on both sides; the prefix check above rules it
  // out.
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line: " << run.out;
}

// Offsets are those of a PE32+ optional header: ImageBase at 24, the directory count at 108,
// directories of 8 bytes from 112. Base relocation is index 5 (112 + 40 = 152), so a count of 5
// leaves it out. The import entry packs RVA 0x2000 in the low half and size 0x28 in the high half.
INSTANTIATE_TEST_SUITE_P(
    Images, ImageRefusalTest,
    ::testing::Values(
        Row{"ImageBaseZero", [](auto& b) { put(b, optionalHeader(b) + 24, 0, 8); }, "ImageBase 0"},
        Row{"NoRelocationDirectory", [](auto& b) { put(b, optionalHeader(b) + 112 + 8 * 5, 0, 8); },
            "no base relocation directory"},
        Row{"FiveDataDirectories", [](auto& b) { put(b, optionalHeader(b) + 108, 5, 4); }, "5 data directories"},
        Row{"ImportDirectory", [](auto& b) { put(b, optionalHeader(b) + 112 + 8 * 1, 0x0000002800002000ull, 8); },
            "an import directory"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
