// The firmware image kept loaded across the boots of a process. A fresh
// load reads the file, checks its headers, maps it, applies its fix-ups
// and protects its sections; between two boots of the same file the loaded
// image differs only in the pages of its writable sections. The process
// keeps the image it loaded last at its address and, before each boot, puts
// those pages back as they were right after the load and checks that every
// other page still holds what the load left there, so every boot starts
// from the image the file defines, as a fresh load would give it. The image
// is loaded afresh when its file changed since (another inode, size or
// modification time), another image is booted, a page outside the writable
// sections differs, or a boot in progress holds the kept image.
#include "Loader/FileIdentity.h"
#include "Loader/HostPage.h"
#include "Loader/Image.h"
#include "Loader/PeImage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace qor::emu {

namespace {

// The loaded image with a copy of every byte of its mapping as the load
// left it, and which pages of it a boot may write.
class KeptPe {
 public:
  KeptPe(const std::filesystem::path& path, const FileIdentity& identity)
      : path_(path), identity_(identity), image_(PeImage::load(path)) {
    const auto* base = reinterpret_cast<const std::uint8_t*>(image_->loadAddress());
    const std::size_t page = hostPageSize();
    const std::size_t pages = (image_->imageSize() + page - 1) / page;
    pristine_.assign(base, base + pages * page);
    writablePage_.assign(pages, false);
    // Whole pages: sections start on page boundaries (the loader refuses a
    // smaller section alignment), so a page holds one section's bytes.
    for (const CodeRange& range : image_->writableRanges()) {
      const std::uintptr_t begin = range.begin - image_->loadAddress();
      const std::uintptr_t end = range.end - image_->loadAddress();
      for (std::size_t i = begin / page; i < std::min(pages, end / page); ++i) writablePage_[i] = true;
    }
  }

  // Puts the writable pages back as the load left them. False when a page
  // the image cannot write differs from the load's: the kept image is then
  // not the file's any more.
  [[nodiscard]] bool restore() const {
    auto* base = reinterpret_cast<std::uint8_t*>(image_->loadAddress());
    const std::size_t page = hostPageSize();
    bool same = true;
    for (std::size_t i = 0; i < writablePage_.size(); ++i) {
      std::uint8_t* at = base + i * page;
      const std::uint8_t* from = pristine_.data() + i * page;
      if (writablePage_[i]) {
        std::memcpy(at, from, page);
      } else if (std::memcmp(at, from, page) != 0) {
        same = false;
      }
    }
    return same;
  }

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] const FileIdentity& identity() const { return identity_; }
  [[nodiscard]] const PeImage& image() const { return *image_; }

 private:
  std::filesystem::path path_;
  FileIdentity identity_;
  std::unique_ptr<PeImage> image_;
  std::vector<std::uint8_t> pristine_;
  std::vector<bool> writablePage_;
};

// The process's kept firmware image, and whether a boot holds it.
struct KeptPeSlot {
  std::mutex lock;
  std::unique_ptr<KeptPe> kept;
  bool inUse = false;
};

KeptPeSlot& keptPeSlot() {
  static KeptPeSlot slot;
  return slot;
}

// One boot's hold on the kept image.
class KeptPeHold final : public LoadedImage {
 public:
  explicit KeptPeHold(const PeImage& image) : image_(image) {}
  ~KeptPeHold() override {
    KeptPeSlot& slot = keptPeSlot();
    const std::lock_guard<std::mutex> guard(slot.lock);
    slot.inUse = false;
  }
  KeptPeHold(const KeptPeHold&) = delete;
  KeptPeHold& operator=(const KeptPeHold&) = delete;

  EFI_IMAGE_ENTRY_POINT entry() const override { return image_.entry(); }
  std::string kind() const override { return image_.kind(); }
  std::filesystem::path path() const override { return image_.path(); }
  std::uintptr_t loadAddress() const override { return image_.loadAddress(); }
  std::size_t imageSize() const override { return image_.imageSize(); }
  std::size_t relocationsApplied() const override { return image_.relocationsApplied(); }
  bool containsCode(std::uintptr_t address) const override { return image_.containsCode(address); }
  std::vector<CodeRange> codeRanges() const override { return image_.codeRanges(); }
  std::vector<CodeRange> writableRanges() const override { return image_.writableRanges(); }

 private:
  const PeImage& image_;
};

}  // namespace

std::unique_ptr<LoadedImage> keptPeImage(const std::filesystem::path& path) {
  KeptPeSlot& slot = keptPeSlot();
  const std::lock_guard<std::mutex> guard(slot.lock);
  if (keptImagesOnly()) {
    if (slot.kept == nullptr || slot.kept->path() != path || slot.inUse) {
      throw ImageError(fmt::format("{}: this boot process boots only the firmware image it loaded before it was "
                                   "contained",
                                   path.string()));
    }
    if (!slot.kept->restore()) {
      // It cannot be loaded afresh: the process reads no file any more.
      throw KeptImageChanged(fmt::format("{}: the kept firmware image no longer holds what its load left there outside "
                                   "its writable sections (an earlier boot of this process changed it)",
                                   path.string()));
    }
    slot.inUse = true;
    return std::make_unique<KeptPeHold>(slot.kept->image());
  }
  if (slot.inUse) {
    // A second hold would share the image's state with the boot in
    // progress: this boot gets an image of its own.
    return PeImage::load(path);
  }
  const std::optional<FileIdentity> identity = identityOf(path);
  if (!identity) {
    return PeImage::load(path);  // the load names what is wrong with the file
  }
  if (slot.kept != nullptr && slot.kept->path() == path && slot.kept->identity() == *identity &&
      slot.kept->restore()) {
    slot.inUse = true;
    return std::make_unique<KeptPeHold>(slot.kept->image());
  }
  // Unmapped before the new load, so that a replaced file is read afresh;
  // a file the loader refuses leaves no image kept.
  slot.kept.reset();
  slot.kept = std::make_unique<KeptPe>(path, *identity);
  slot.inUse = true;
  return std::make_unique<KeptPeHold>(slot.kept->image());
}

}  // namespace qor::emu
