// A driver image loaded into the emulator's process, ready to be entered.
#pragma once

#include <Uefi.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace qor::emu {

// Raised when an image file cannot be loaded; the message names what is wrong.
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised when the image a process keeps across its boots was changed
// outside its writable sections by an earlier boot: a process that cannot
// load it afresh cannot boot it as its file defines it.
class KeptImageChanged : public ImageError {
 public:
  using ImageError::ImageError;
};

// A range [begin, end) of addresses.
struct CodeRange {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};

class LoadedImage {
 public:
  virtual ~LoadedImage() = default;

  // The image entry, called with the Microsoft x64 convention.
  [[nodiscard]] virtual EFI_IMAGE_ENTRY_POINT entry() const = 0;
  // "host" or "efi".
  [[nodiscard]] virtual std::string kind() const = 0;
  [[nodiscard]] virtual std::filesystem::path path() const = 0;
  [[nodiscard]] virtual std::uintptr_t loadAddress() const = 0;
  [[nodiscard]] virtual std::size_t imageSize() const = 0;
  [[nodiscard]] virtual std::size_t relocationsApplied() const = 0;
  // True when an instruction address lies inside the image's code.
  [[nodiscard]] virtual bool containsCode(std::uintptr_t address) const = 0;
  // The image's code as address ranges in address order; fixed while the
  // image is loaded.
  [[nodiscard]] virtual std::vector<CodeRange> codeRanges() const = 0;
  // The pages the image's own stores may write (its writable sections),
  // in address order; fixed while the image is loaded.
  [[nodiscard]] virtual std::vector<CodeRange> writableRanges() const { return {}; }
};

// The host image (a shared object): the process's kept one with its
// writable bytes as the load left them, or loaded afresh; throws ImageError.
std::unique_ptr<LoadedImage> loadHostImage(const std::filesystem::path& path);

// Loads a PE32+ EFI boot-service driver image; throws ImageError.
std::unique_ptr<LoadedImage> loadPeImage(const std::filesystem::path& path);
// The same from the bytes of an image already in memory; `name` stands for
// the file in messages and in path(). Throws ImageError.
std::unique_ptr<LoadedImage> loadPeImage(std::span<const std::uint8_t> bytes, std::string name);

// The firmware image a boot runs: the process keeps the image it loaded
// last at its address and hands it out again with its writable sections as
// the load left them, while its file is unchanged and no other boot holds
// it; otherwise as loadPeImage. Throws ImageError.
std::unique_ptr<LoadedImage> keptPeImage(const std::filesystem::path& path);

// How many times this process laid a PE32+ image out in memory (each load
// of loadPeImage, and each of keptPeImage that did not hand the kept image
// out again), refused images included.
std::uint64_t peImagesLaidOut();

// From now on the process boots only the images it keeps (the last host and
// firmware image it loaded) and never looks at a file again: keptPeImage()
// and loadHostImage() hand the kept image out without comparing its file,
// and refuse any other path (ImageError) instead of loading it. For a
// contained boot process, which loads its images before it is contained
// and cannot read a file afterwards. Once per process; it is not undone.
void bootKeptImagesOnly();
// True once bootKeptImagesOnly() was called.
bool keptImagesOnly();

}  // namespace qor::emu
