// The section-by-section comparison of an image and its debug companion.
#include "Symbols/Companion.h"

#include <fmt/format.h>

#include <algorithm>

namespace qor::emu::symbols {
namespace {

// The byte at `offset` of a loaded section: its bytes in the file, then the
// zero fill up to its size in memory.
std::uint8_t loadedByte(std::span<const std::uint8_t> contents, std::uint64_t offset) {
  return offset < contents.size() ? contents[offset] : 0;
}

}  // namespace

// Stops at the first difference and returns it as a phrase without the file names, since
// loadImageSymbols() puts both paths in front of it. The cheap header checks come before the byte
// comparison.
std::optional<std::string> companionMismatch(const ObjectFile& image, const ObjectFile& companion) {
  if (image.kind() != companion.kind()) return "it is another kind of file than the image";
  if (image.entryAddress() != companion.entryAddress()) {
    return fmt::format("its entry point is at 0x{:X}, the image's at 0x{:X}", companion.entryAddress(),
                       image.entryAddress());
  }
  if (image.imageBase() != companion.imageBase()) return "it is linked at another base";
  if (image.subsystem() != companion.subsystem()) return "it is another subsystem";
  std::size_t loaded = 0;
  for (const ObjectSection& section : image.sections()) {
    // Sections that are not loaded, such as debug information, may differ between the two files. A
    // section without a name cannot be looked up, so it is left out here and in the count below.
    if (!section.loaded || section.name.empty()) continue;
    ++loaded;
    const ObjectSection* other = companion.section(section.name);
    if (other == nullptr || !other->loaded) return fmt::format("it has no section {}", section.name);
    if (other->address != section.address) {
      return fmt::format("its section {} is at RVA 0x{:X}, the image's at 0x{:X}", section.name, other->address,
                         section.address);
    }
    // A longer companion section is accepted, and only the image's length of it is compared.
    if (other->memorySize < section.memorySize) {
      return fmt::format("its section {} is shorter than the image's", section.name);
    }
    const auto mine = image.contents(section);
    const auto theirs = companion.contents(*other);
    // Runs over the size in memory, not in the file. With 0x180 bytes in the file and 0x200 in
    // memory, offsets 0x180 to 0x1FF count as zero, so it makes no difference whether a file
    // stores those zeros.
    for (std::uint64_t i = 0; i < section.memorySize; ++i) {
      if (loadedByte(mine, i) != loadedByte(theirs, i)) {
        return fmt::format("its section {} differs from the image's at RVA 0x{:X}", section.name,
                           section.address + i);
      }
    }
  }
  const auto companionLoaded = std::count_if(companion.sections().begin(), companion.sections().end(),
                                             [](const ObjectSection& s) { return s.loaded && !s.name.empty(); });
  // The loop found each counted image section in the companion, so a different count here points
  // to sections on the companion's side alone.
  if (static_cast<std::size_t>(companionLoaded) != loaded) return "it has sections the image has not";
  return std::nullopt;
}

std::filesystem::path companionPathFor(const std::filesystem::path& image) {
  auto path = image;
  path.replace_extension(".debug");
  return path;
}

}  // namespace qor::emu::symbols
