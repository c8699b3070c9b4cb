// The firmware image (PE32+ EFI boot-service driver) loaded into the
// emulator's process: its mapping, sections and code ranges.
#pragma once

#include "Loader/Image.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qor::emu {

// One section of the image as its header describes it.
struct PeSection {
  std::string name;
  std::uint64_t rva = 0;
  std::uint64_t virtualSize = 0;  // VirtualSize, or SizeOfRawData when that is 0
  std::uint64_t rawOffset = 0;
  std::uint64_t rawSize = 0;
  std::uint32_t characteristics = 0;

  [[nodiscard]] bool executable() const { return (characteristics & 0x20000000u) != 0; }
  [[nodiscard]] bool writable() const { return (characteristics & 0x80000000u) != 0; }
};

// An anonymous private mapping holding the image; unmapped on destruction.
class PeImageMapping {
 public:
  explicit PeImageMapping(std::size_t size);
  ~PeImageMapping();
  PeImageMapping(const PeImageMapping&) = delete;
  PeImageMapping& operator=(const PeImageMapping&) = delete;

  [[nodiscard]] std::uint8_t* base() const { return base_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  // mprotect of [offset, offset + length); throws ImageError.
  void protect(std::uint64_t offset, std::uint64_t length, int protection) const;

 private:
  std::uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
};

class PeImage final : public LoadedImage {
 public:
  // Reads, checks, maps, relocates and protects the image; throws ImageError.
  static std::unique_ptr<PeImage> load(const std::filesystem::path& path);
  // The same from the bytes of an image; `path` names it in messages and in path().
  static std::unique_ptr<PeImage> load(std::span<const std::uint8_t> bytes, const std::filesystem::path& path);

  PeImage(std::filesystem::path path, std::unique_ptr<PeImageMapping> mapping, std::uint64_t entryRva,
          std::size_t imageSize, std::size_t relocations, std::vector<PeSection> sections);

  [[nodiscard]] EFI_IMAGE_ENTRY_POINT entry() const override;
  [[nodiscard]] std::string kind() const override { return "efi"; }
  [[nodiscard]] std::filesystem::path path() const override { return path_; }
  [[nodiscard]] std::uintptr_t loadAddress() const override {
    return reinterpret_cast<std::uintptr_t>(mapping_->base());
  }
  [[nodiscard]] std::size_t imageSize() const override { return imageSize_; }
  [[nodiscard]] std::size_t relocationsApplied() const override { return relocations_; }
  [[nodiscard]] bool containsCode(std::uintptr_t address) const override;
  [[nodiscard]] std::vector<CodeRange> codeRanges() const override { return code_; }
  [[nodiscard]] std::vector<CodeRange> writableRanges() const override { return writable_; }

  [[nodiscard]] const std::vector<PeSection>& sections() const { return sections_; }

 private:
  std::filesystem::path path_;
  std::unique_ptr<PeImageMapping> mapping_;
  std::uint64_t entryRva_;
  std::size_t imageSize_;
  std::size_t relocations_;
  std::vector<PeSection> sections_;
  std::vector<CodeRange> code_;
  std::vector<CodeRange> writable_;
};

}  // namespace qor::emu
