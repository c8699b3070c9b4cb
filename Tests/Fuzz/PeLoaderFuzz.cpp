// fuzz_pe_loader: the PE32+ loader over mutated images. An image that
// cannot be loaded is refused with ImageError, on one line; any other
// exception or a crash is a finding. An image that loads must be what a
// boot-service driver may be, read from the input on the harness's own:
// at least six data directories, no import, TLS or delay-load import
// directory, a non-zero ImageBase, a non-empty base relocation directory
// whose fix-ups land neither in the headers nor in the directory and are
// each listed once without sharing bytes. And it must be mapped as the
// loader says: the headers and every section laid out at their RVAs, zero
// elsewhere, each DIR64 slot moved by the load offset and no other byte
// changed, its entry inside its code. It must then be unmapped cleanly.
// The entry point is never called.
//
// Each input is loaded from memory through loadPeImage(bytes, name), the
// loader the path version uses once it has read the file.
#include "Loader/Image.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void finding(std::string_view what) {
  fmt::print(stderr, "FUZZ FINDING: {}\n", what);
  std::fflush(stderr);
  std::abort();
}

constexpr std::string_view kName = "fuzz.efi";
// Images laid out byte for byte by the harness; larger ones get every other
// check.
constexpr std::uint64_t kCompareLimit = 16u << 20;

// Reads of the input the loader accepted; a field it accepted that lies
// outside the input is a finding.
struct Input {
  std::span<const std::uint8_t> bytes;

  template <typename T>
  [[nodiscard]] T at(std::uint64_t offset) const {
    if (offset > bytes.size() || sizeof(T) > bytes.size() - offset) {
      finding(fmt::format("the loader accepted an image whose field at {:#x} lies outside the file", offset));
    }
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
  }
};

struct Section {
  std::uint64_t rva = 0;
  std::uint64_t virtualSize = 0;
  std::uint64_t rawOffset = 0;
  std::uint64_t rawSize = 0;
};

struct Headers {
  std::uint64_t imageBase = 0;
  std::uint64_t sizeOfImage = 0;
  std::uint64_t sizeOfHeaders = 0;
  std::uint64_t directoryCount = 0;
  std::uint64_t relocationRva = 0;
  std::uint64_t relocationSize = 0;
  std::vector<Section> sections;
};

Headers readHeaders(const Input& in) {
  Headers h;
  const std::uint64_t coff = in.at<std::uint32_t>(0x3C) + 4;
  const std::uint64_t sectionCount = in.at<std::uint16_t>(coff + 2);
  const std::uint64_t optionalSize = in.at<std::uint16_t>(coff + 16);
  const std::uint64_t optional = coff + 20;
  h.imageBase = in.at<std::uint64_t>(optional + 24);
  h.sizeOfImage = in.at<std::uint32_t>(optional + 56);
  h.sizeOfHeaders = in.at<std::uint32_t>(optional + 60);
  h.directoryCount = in.at<std::uint32_t>(optional + 108);
  if (h.directoryCount < 6) finding(fmt::format("loaded an image of {} data directories", h.directoryCount));
  for (const std::uint64_t index : {1u, 9u, 13u}) {
    if (index >= h.directoryCount) continue;
    const std::uint64_t entry = optional + 112 + 8 * index;
    if (in.at<std::uint32_t>(entry) != 0 || in.at<std::uint32_t>(entry + 4) != 0) {
      finding(fmt::format("loaded an image with data directory {} (import, TLS or delay-load import)", index));
    }
  }
  if (h.imageBase == 0) finding("loaded an image of ImageBase 0");
  h.relocationRva = in.at<std::uint32_t>(optional + 112 + 8 * 5);
  h.relocationSize = in.at<std::uint32_t>(optional + 112 + 8 * 5 + 4);
  if (h.relocationSize == 0) finding("loaded an image without base relocations");
  for (std::uint64_t i = 0; i < sectionCount; ++i) {
    const std::uint64_t header = optional + optionalSize + 40 * i;
    Section s;
    const std::uint64_t virtualSize = in.at<std::uint32_t>(header + 8);
    s.rva = in.at<std::uint32_t>(header + 12);
    s.rawSize = in.at<std::uint32_t>(header + 16);
    s.rawOffset = in.at<std::uint32_t>(header + 20);
    s.virtualSize = virtualSize != 0 ? virtualSize : s.rawSize;
    h.sections.push_back(s);
  }
  return h;
}

// The image as the file describes it: headers and sections at their RVAs,
// zero elsewhere.
std::vector<std::uint8_t> layOut(const Input& in, const Headers& h) {
  std::vector<std::uint8_t> image(h.sizeOfImage, 0);
  if (h.sizeOfHeaders > image.size() || h.sizeOfHeaders > in.bytes.size()) finding("headers past the image or file");
  std::copy_n(in.bytes.begin(), h.sizeOfHeaders, image.begin());
  for (const Section& s : h.sections) {
    const std::uint64_t count = std::min(s.rawSize, s.virtualSize);
    if (count == 0) continue;
    if (s.rva + count > image.size() || s.rawOffset + count > in.bytes.size()) finding("a section past the image or file");
    std::copy_n(in.bytes.begin() + static_cast<std::ptrdiff_t>(s.rawOffset), count,
                image.begin() + static_cast<std::ptrdiff_t>(s.rva));
  }
  return image;
}

// The DIR64 slots of the relocation blocks, checked against the rules.
std::vector<std::uint64_t> fixUps(const std::vector<std::uint8_t>& image, const Headers& h) {
  const Input laid{image};
  std::vector<std::uint64_t> slots;
  for (std::uint64_t offset = 0; offset < h.relocationSize;) {
    const std::uint64_t page = laid.at<std::uint32_t>(h.relocationRva + offset);
    const std::uint64_t size = laid.at<std::uint32_t>(h.relocationRva + offset + 4);
    if (size < 8 || offset + size > h.relocationSize) finding("loaded an image with a bad relocation block");
    for (std::uint64_t entry = 8; entry + 2 <= size; entry += 2) {
      const auto value = laid.at<std::uint16_t>(h.relocationRva + offset + entry);
      if ((value >> 12) == 0) continue;
      if ((value >> 12) != 10) finding("loaded an image with a relocation other than DIR64 or padding");
      const std::uint64_t slot = page + (value & 0x0FFFu);
      if (slot < h.sizeOfHeaders) finding(fmt::format("loaded an image with a fix-up at {:#x} in the headers", slot));
      if (slot + 8 > h.relocationRva && slot < h.relocationRva + h.relocationSize) {
        finding(fmt::format("loaded an image with a fix-up at {:#x} in the relocation directory", slot));
      }
      if (slot + 8 > h.sizeOfImage) finding("loaded an image with a fix-up outside it");
      slots.push_back(slot);
    }
    offset += size;
  }
  std::sort(slots.begin(), slots.end());
  for (std::size_t i = 1; i < slots.size(); ++i) {
    if (slots[i] - slots[i - 1] < 8) {
      finding(fmt::format("loaded an image whose fix-ups at {:#x} and {:#x} share bytes", slots[i - 1], slots[i]));
    }
  }
  return slots;
}

void checkLoaded(const qor::emu::LoadedImage& image, const Input& in) {
  const std::uintptr_t base = image.loadAddress();
  if (image.kind() != "efi") finding(fmt::format("a PE32+ image of kind '{}'", image.kind()));
  if (image.path() != kName) finding("the loaded image names another file");
  if (base == 0 || base % static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)) != 0) {
    finding(fmt::format("load address {:#x} is not page aligned", base));
  }
  if (image.imageSize() == 0) finding("a loaded image of size 0");
  const auto entry = reinterpret_cast<std::uintptr_t>(image.entry());
  if (entry < base || entry >= base + image.imageSize()) finding("the entry lies outside the image");
  if (!image.containsCode(entry)) finding("the entry lies outside the image's code");
  if (image.containsCode(base + image.imageSize())) finding("code past the end of the image");

  const Headers h = readHeaders(in);
  if (h.sizeOfImage != image.imageSize()) finding("the image size is not the file's SizeOfImage");
  if (h.sizeOfImage > kCompareLimit) return;
  std::vector<std::uint8_t> expected = layOut(in, h);
  const std::vector<std::uint64_t> slots = fixUps(expected, h);
  if (slots.size() != image.relocationsApplied()) {
    finding(fmt::format("{} fix-ups in the file, {} applied", slots.size(), image.relocationsApplied()));
  }
  const std::uint64_t delta = base - h.imageBase;
  for (const std::uint64_t slot : slots) {
    std::uint64_t value = 0;
    std::memcpy(&value, expected.data() + slot, sizeof(value));
    value += delta;
    std::memcpy(expected.data() + slot, &value, sizeof(value));
  }
  // Every page is mapped readable, the headers included.
  if (std::memcmp(reinterpret_cast<const void*>(base), expected.data(), expected.size()) != 0) {
    finding("the mapped image differs from the file's layout with its fix-ups applied");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const Input in{std::span<const std::uint8_t>(data, size)};
    auto image = qor::emu::loadPeImage(in.bytes, std::string(kName));
    if (image == nullptr) finding("loadPeImage returned no image and threw nothing");
    checkLoaded(*image, in);
    image.reset();
  } catch (const qor::emu::ImageError& error) {
    // Refused: what a malformed image must get, with its reason on one line.
    if (std::string_view(error.what()).find('\n') != std::string_view::npos) {
      finding(fmt::format("a refusal of more than one line: {}", error.what()));
    }
  } catch (const std::exception& error) {
    finding(fmt::format("loadPeImage threw something else than ImageError: {}", error.what()));
  } catch (...) {
    finding("loadPeImage threw a non-standard exception");
  }
  return 0;
}
