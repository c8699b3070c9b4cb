// The firmware image's size budget: QorCpuVrDxe.efi, with every diagnostic
// in, fits 6 KiB. The build is deterministic, so the size is a property of
// the sources and the build flags like any other; on failure the section
// table shows where the bytes went.
#include "BootSupport.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qor::test {
namespace {

constexpr std::size_t kImageBudget = 6144;

std::vector<std::uint8_t> readImage() {
  std::ifstream in(QOR_DEFAULT_EFI_IMAGE, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <typename T>
T at(const std::vector<std::uint8_t>& b, std::size_t offset) {
  T v{};
  if (offset + sizeof(T) <= b.size()) {
    std::memcpy(&v, b.data() + offset, sizeof(T));
  }
  return v;
}

// "name virtual-size raw-size" of every section, and the headers' size.
std::string sectionTable(const std::vector<std::uint8_t>& pe) {
  const std::size_t coff = at<std::uint32_t>(pe, 0x3C) + 4;
  const auto sections = at<std::uint16_t>(pe, coff + 2);
  const auto optionalSize = at<std::uint16_t>(pe, coff + 16);
  const std::size_t optional = coff + 20;
  std::string table = fmt::format("headers {} bytes, file alignment {}\n", at<std::uint32_t>(pe, optional + 60),
                                  at<std::uint32_t>(pe, optional + 36));
  for (std::size_t i = 0; i < sections; ++i) {
    const std::size_t h = optional + optionalSize + i * 40;
    std::string name;
    for (std::size_t k = 0; k < 8 && at<char>(pe, h + k) != '\0'; ++k) name += at<char>(pe, h + k);
    table += fmt::format("{:<8} virtual {:5} raw {:5}\n", name, at<std::uint32_t>(pe, h + 8), at<std::uint32_t>(pe, h + 16));
  }
  return table;
}

TEST(ImageSizeTest, FirmwareImageFitsSixKiB) {
  const auto pe = readImage();
  ASSERT_GE(pe.size(), 0x40u) << QOR_DEFAULT_EFI_IMAGE << " is missing or truncated";
  EXPECT_LE(pe.size(), kImageBudget) << QOR_DEFAULT_EFI_IMAGE << " is " << pe.size() << " bytes:\n"
                                     << sectionTable(pe);
}

}  // namespace
}  // namespace qor::test
