// The PE32+ loader of the firmware image.
//
// The file is read whole and every header and section is checked against
// the file and the image size: a malformed or truncated image is refused
// with an ImageError naming what is wrong. The image is then laid out in one
// anonymous private mapping at whatever address the host gives, its
// relocation blocks are checked there, the DIR64 base relocations are
// applied for that address, and each section gets the page protection its
// characteristics ask for (read, read-write or read-execute; a section that
// is both writable and executable is refused), one mprotect per run of pages
// with the same rights (or one for the whole image and one per run that is
// not read-only, when that is fewer). The headers stay read-only. An image refused after
// it was mapped is unmapped before the error leaves the loader.
//
// The loader also refuses what a boot-service driver may not be, each with
// a one-line reason: fewer than six data directories; an import, TLS or
// delay-load import directory (it resolves no imports and sets up no
// thread-local storage); ImageBase 0; no base relocation directory or an
// empty one (the image is never mapped at its ImageBase, so it could not
// run); a fix-up that lands in the headers or in the relocation directory;
// a fix-up listed twice or sharing bytes with another. Any FileAlignment
// is taken: sections are read from their raw data pointers as they are.
//
// Sections are protected page by page, so the section alignment must be a
// power of two no smaller than the host page: an image linked with a smaller
// alignment is refused rather than mapped with pages shared between sections
// of different rights.
#include "Loader/PeImage.h"
#include "Loader/CheckedBytes.h"
#include "Loader/HostPage.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>

namespace qor::emu {
namespace {

constexpr std::uint16_t kMachineX64 = 0x8664;
constexpr std::uint16_t kMagicPe32Plus = 0x20B;
constexpr std::uint16_t kSubsystemEfiBootServiceDriver = 11;
constexpr std::uint16_t kFileRelocsStripped = 0x0001;

constexpr std::uint32_t kScnMemExecute = 0x20000000;
constexpr std::uint32_t kScnMemWrite = 0x80000000;

constexpr std::uint16_t kRelBasedAbsolute = 0;
constexpr std::uint16_t kRelBasedDir64 = 10;

constexpr std::size_t kDosHeaderSize = 0x40;
constexpr std::size_t kCoffHeaderSize = 20;
constexpr std::size_t kSectionHeaderSize = 40;
// The PE32+ optional header up to (not including) its data directories.
constexpr std::size_t kOptionalHeaderFixedSize = 112;
constexpr std::size_t kDataDirectoryCount = 16;
constexpr std::size_t kBaseRelocationDirectory = 5;

// Data directories a boot-service driver has none of, by index, with why.
constexpr std::pair<std::size_t, std::string_view> kRefusedDirectories[] = {
    {1, "an import directory: the loader resolves no imports"},
    {9, "a TLS directory: the loader sets up no thread-local storage"},
    {13, "a delay-load import directory: the loader resolves no imports"},
};

// Images larger than this are not firmware drivers; refusing them keeps a
// corrupt SizeOfImage from asking for gigabytes.
constexpr std::uint64_t kMaxImageSize = 256ULL << 20;
constexpr std::uint64_t kMaxFileSize = 256ULL << 20;

constexpr std::uint64_t roundUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

constexpr bool isPowerOfTwo(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

std::string sectionName(const std::uint8_t* raw) {
  std::string name;
  for (std::size_t i = 0; i < 8 && raw[i] != 0; ++i) {
    const auto c = static_cast<char>(raw[i]);
    name += (c >= 0x21 && c <= 0x7E) ? c : '?';
  }
  return name.empty() ? std::string("(unnamed)") : name;
}

struct ParsedImage {
  std::uint64_t imageBase = 0;
  std::uint64_t sectionAlignment = 0;
  std::uint64_t sizeOfImage = 0;
  std::uint64_t sizeOfHeaders = 0;
  std::uint64_t entryRva = 0;
  std::uint64_t relocationRva = 0;
  std::uint64_t relocationSize = 0;
  std::vector<PeSection> sections;
};

// Closes a file descriptor when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// Reads a regular file whole. Opened without blocking, so a FIFO named as
// the image is refused instead of waiting for a writer.
std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) {
    throw ImageError(fmt::format("cannot open the image file: {}", std::strerror(errno)));
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    throw ImageError(fmt::format("cannot read the image file: {}", std::strerror(errno)));
  }
  if (S_ISDIR(status.st_mode)) throw ImageError("is a directory");
  if (!S_ISREG(status.st_mode)) throw ImageError("not a regular file");
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size > kMaxFileSize) {
    throw ImageError(fmt::format("image file of {} bytes is too large", size));
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = ::read(file.get(), bytes.data() + done, bytes.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw ImageError(fmt::format("cannot read the image file: {}", std::strerror(errno)));
    if (count == 0) break;  // the file got shorter while it was read
    done += static_cast<std::size_t>(count);
  }
  bytes.resize(done);
  return bytes;
}

// Checks the headers and the section table against the file.
ParsedImage parseHeaders(const CheckedBytes& file) {
  ParsedImage image;

  if (file.size() < kDosHeaderSize) throw ImageError("file too small for a DOS header");
  if (file.read<std::uint16_t>(0, "DOS signature") != 0x5A4D) throw ImageError("bad DOS signature");
  const std::uint64_t peOffset = file.read<std::uint32_t>(0x3C, "e_lfanew");
  if (!file.contains(peOffset, 4 + kCoffHeaderSize)) {
    throw ImageError(fmt::format("PE header (e_lfanew {:#x}) outside the file", peOffset));
  }
  if (file.read<std::uint32_t>(peOffset, "PE signature") != 0x00004550) throw ImageError("bad PE signature");

  const std::uint64_t coff = peOffset + 4;
  const auto machine = file.read<std::uint16_t>(coff + 0, "COFF machine");
  if (machine != kMachineX64) throw ImageError(fmt::format("machine {:#x} is not x64 (0x8664)", machine));
  const std::uint64_t sectionCount = file.read<std::uint16_t>(coff + 2, "section count");
  const std::uint64_t optionalSize = file.read<std::uint16_t>(coff + 16, "optional header size");
  const auto characteristics = file.read<std::uint16_t>(coff + 18, "COFF characteristics");
  if ((characteristics & kFileRelocsStripped) != 0) {
    throw ImageError("relocations stripped: the image cannot be loaded at another address");
  }

  const std::uint64_t optional = coff + kCoffHeaderSize;
  if (optionalSize < 2) throw ImageError("no optional header");
  if (!file.contains(optional, optionalSize)) throw ImageError("optional header outside the file");
  const auto magic = file.read<std::uint16_t>(optional, "optional header magic");
  if (magic != kMagicPe32Plus) throw ImageError(fmt::format("optional header magic {:#x} is not PE32+ (0x20b)", magic));
  if (optionalSize < kOptionalHeaderFixedSize) {
    throw ImageError(fmt::format("optional header of {} bytes too small for PE32+", optionalSize));
  }

  image.entryRva = file.read<std::uint32_t>(optional + 16, "AddressOfEntryPoint");
  image.imageBase = file.read<std::uint64_t>(optional + 24, "ImageBase");
  image.sectionAlignment = file.read<std::uint32_t>(optional + 32, "SectionAlignment");
  image.sizeOfImage = file.read<std::uint32_t>(optional + 56, "SizeOfImage");
  image.sizeOfHeaders = file.read<std::uint32_t>(optional + 60, "SizeOfHeaders");
  const auto subsystem = file.read<std::uint16_t>(optional + 68, "Subsystem");
  const std::uint64_t directoryCount = file.read<std::uint32_t>(optional + 108, "NumberOfRvaAndSizes");

  if (subsystem != kSubsystemEfiBootServiceDriver) {
    throw ImageError(fmt::format("subsystem {} is not an EFI boot-service driver (11)", subsystem));
  }
  if (directoryCount > kDataDirectoryCount) {
    throw ImageError(fmt::format("{} data directories (at most {})", directoryCount, kDataDirectoryCount));
  }
  if (optionalSize < kOptionalHeaderFixedSize + 8 * directoryCount) {
    throw ImageError(fmt::format("optional header of {} bytes too small for its {} data directories", optionalSize,
                                 directoryCount));
  }
  // What a boot-service driver may not be. The loader maps the image where
  // the host gives, never at its ImageBase, so an image without base
  // relocations cannot run; it resolves no imports and sets up no
  // thread-local storage, so an image that needs either cannot run.
  if (directoryCount <= kBaseRelocationDirectory) {
    throw ImageError(fmt::format("{} data directories: fewer than the {} up to the base relocation directory",
                                 directoryCount, kBaseRelocationDirectory + 1));
  }
  const auto directory = [&](std::size_t index) -> std::pair<std::uint64_t, std::uint64_t> {
    if (index >= directoryCount) return {0, 0};
    const std::uint64_t entry = optional + kOptionalHeaderFixedSize + 8 * index;
    return {file.read<std::uint32_t>(entry, "data directory"), file.read<std::uint32_t>(entry + 4, "data directory")};
  };
  for (const auto& [index, refusal] : kRefusedDirectories) {
    const auto [rva, size] = directory(index);
    if (rva != 0 || size != 0) {
      throw ImageError(fmt::format("{} (RVA {:#x}, size {:#x})", refusal, rva, size));
    }
  }
  if (image.imageBase == 0) throw ImageError("ImageBase 0");
  std::tie(image.relocationRva, image.relocationSize) = directory(kBaseRelocationDirectory);
  if (image.relocationSize == 0) {
    throw ImageError(fmt::format(
        "{}: the image runs only at its ImageBase {:#x}, and the loader never maps it there",
        image.relocationRva == 0 ? "no base relocation directory" : "an empty base relocation directory",
        image.imageBase));
  }

  if (!isPowerOfTwo(image.sectionAlignment)) {
    throw ImageError(fmt::format("section alignment {:#x} is not a power of two", image.sectionAlignment));
  }
  if (image.sectionAlignment < hostPageSize()) {
    throw ImageError(fmt::format(
        "section alignment {:#x} is smaller than the page size {:#x}: sections cannot get their own page protections",
        image.sectionAlignment, hostPageSize()));
  }
  if (image.sizeOfImage == 0 || image.sizeOfImage > kMaxImageSize) {
    throw ImageError(fmt::format("SizeOfImage {:#x} is not sane", image.sizeOfImage));
  }

  const std::uint64_t table = optional + optionalSize;
  if (sectionCount == 0) throw ImageError("no sections");
  if (!file.contains(table, sectionCount * kSectionHeaderSize)) {
    throw ImageError(fmt::format("section table ({} sections at {:#x}) outside the file", sectionCount, table));
  }
  const std::uint64_t tableEnd = table + sectionCount * kSectionHeaderSize;
  if (image.sizeOfHeaders < tableEnd || image.sizeOfHeaders > image.sizeOfImage) {
    throw ImageError(fmt::format("SizeOfHeaders {:#x} does not cover the headers ({:#x}) inside the image",
                                 image.sizeOfHeaders, tableEnd));
  }
  if (!file.contains(0, image.sizeOfHeaders)) {
    throw ImageError(fmt::format("SizeOfHeaders {:#x} outside the file", image.sizeOfHeaders));
  }

  std::uint64_t previousEnd = image.sizeOfHeaders;
  for (std::uint64_t i = 0; i < sectionCount; ++i) {
    const std::uint64_t header = table + i * kSectionHeaderSize;
    std::uint8_t rawName[8];
    for (std::size_t k = 0; k < 8; ++k) rawName[k] = file.read<std::uint8_t>(header + k, "section name");
    PeSection section;
    section.name = sectionName(rawName);
    const std::uint64_t virtualSize = file.read<std::uint32_t>(header + 8, "section virtual size");
    section.rva = file.read<std::uint32_t>(header + 12, "section virtual address");
    section.rawSize = file.read<std::uint32_t>(header + 16, "section raw size");
    section.rawOffset = file.read<std::uint32_t>(header + 20, "section raw data pointer");
    section.characteristics = file.read<std::uint32_t>(header + 36, "section characteristics");
    section.virtualSize = virtualSize != 0 ? virtualSize : section.rawSize;

    if (section.rawSize != 0 && !file.contains(section.rawOffset, section.rawSize)) {
      throw ImageError(fmt::format("section {} raw data outside the file", section.name));
    }
    if (section.rva % image.sectionAlignment != 0) {
      throw ImageError(fmt::format("section {} at RVA {:#x} is not aligned to the section alignment {:#x}",
                                   section.name, section.rva, image.sectionAlignment));
    }
    if (section.rva + section.virtualSize > image.sizeOfImage) {
      throw ImageError(fmt::format("section {} virtual range [{:#x}, {:#x}) outside the image (SizeOfImage {:#x})",
                                   section.name, section.rva, section.rva + section.virtualSize,
                                   image.sizeOfImage));
    }
    if (section.rva < previousEnd) {
      throw ImageError(
          fmt::format("section {} at RVA {:#x} overlaps the headers or the previous section", section.name, section.rva));
    }
    if ((section.characteristics & kScnMemExecute) != 0 && (section.characteristics & kScnMemWrite) != 0) {
      throw ImageError(fmt::format("section {} is both writable and executable", section.name));
    }
    previousEnd = section.rva + section.virtualSize;
    image.sections.push_back(std::move(section));
  }

  const bool entryInCode = std::any_of(image.sections.begin(), image.sections.end(), [&](const PeSection& s) {
    return s.executable() && image.entryRva >= s.rva && image.entryRva < s.rva + s.virtualSize;
  });
  if (!entryInCode) {
    throw ImageError(fmt::format("entry point RVA {:#x} not inside an executable section", image.entryRva));
  }

  if (image.relocationRva + image.relocationSize > image.sizeOfImage) {
    throw ImageError(fmt::format("relocation directory [{:#x}, {:#x}) outside the image", image.relocationRva,
                                 image.relocationRva + image.relocationSize));
  }
  if (image.relocationRva < image.sizeOfHeaders) {
    throw ImageError(fmt::format("relocation directory at RVA {:#x} inside the headers", image.relocationRva));
  }
  return image;
}

// Lays the headers and the sections out at their RVAs in the mapping,
// which is zero everywhere else.
void layOut(std::span<const std::uint8_t> file, const ParsedImage& image, std::uint8_t* base) {
  std::memcpy(base, file.data(), image.sizeOfHeaders);
  for (const PeSection& section : image.sections) {
    const std::uint64_t count = std::min(section.rawSize, section.virtualSize);
    if (count != 0) std::memcpy(base + section.rva, file.data() + section.rawOffset, count);
  }
}

// Walks the relocation directory and returns the RVA of every DIR64 slot.
std::vector<std::uint32_t> relocationTargets(std::span<const std::uint8_t> laid, const ParsedImage& image) {
  std::vector<std::uint32_t> targets;
  const CheckedBytes bytes(laid, "image");
  std::uint64_t offset = 0;
  while (offset < image.relocationSize) {
    if (image.relocationSize - offset < 8) {
      throw ImageError(fmt::format("relocation block at directory offset {:#x} past the end of the relocation directory",
                                   offset));
    }
    const std::uint64_t page = bytes.read<std::uint32_t>(image.relocationRva + offset, "relocation block");
    const std::uint64_t blockSize = bytes.read<std::uint32_t>(image.relocationRva + offset + 4, "relocation block");
    if (blockSize < 8 || blockSize % 2 != 0) {
      throw ImageError(fmt::format("relocation block at directory offset {:#x} has bad size {}", offset, blockSize));
    }
    if (blockSize > image.relocationSize - offset) {
      throw ImageError(fmt::format(
          "relocation block at directory offset {:#x} (size {:#x}) past the end of the relocation directory", offset,
          blockSize));
    }
    for (std::uint64_t entry = 8; entry < blockSize; entry += 2) {
      const auto value = bytes.read<std::uint16_t>(image.relocationRva + offset + entry, "relocation entry");
      const auto type = static_cast<std::uint16_t>(value >> 12);
      const std::uint64_t target = page + (value & 0x0FFFu);
      if (type == kRelBasedAbsolute) continue;
      if (type != kRelBasedDir64) {
        throw ImageError(fmt::format("unknown relocation type {} at RVA {:#x}", type, target));
      }
      if (target + 8 > image.sizeOfImage) {
        throw ImageError(fmt::format("relocation at RVA {:#x} outside the image", target));
      }
      if (target < image.sizeOfHeaders) {
        throw ImageError(fmt::format("fix-up at RVA {:#x} lands in the headers", target));
      }
      if (target + 8 > image.relocationRva && target < image.relocationRva + image.relocationSize) {
        throw ImageError(fmt::format("fix-up at RVA {:#x} lands in the relocation directory", target));
      }
      targets.push_back(static_cast<std::uint32_t>(target));
    }
    offset += blockSize;
  }
  // Each slot is fixed up once: a slot listed twice, or two slots sharing
  // bytes, would add the load offset to the same bytes twice.
  std::vector<std::uint32_t> sorted = targets;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i] == sorted[i - 1]) {
      throw ImageError(fmt::format("fix-up at RVA {:#x} listed twice", sorted[i]));
    }
    if (sorted[i] - sorted[i - 1] < 8) {
      throw ImageError(fmt::format("fix-up at RVA {:#x} overlaps the one at RVA {:#x}", sorted[i], sorted[i - 1]));
    }
  }
  return targets;
}

int protectionOf(const PeSection& section) {
  if (section.executable()) return PROT_READ | PROT_EXEC;
  if (section.writable()) return PROT_READ | PROT_WRITE;
  return PROT_READ;
}

// Gives every page the protection of the section on it (read-only for the
// headers and pages of no section) with as few mprotect calls as the runs
// of pages allow: one per run of pages sharing a protection other than the
// read-write the mapping was made with, or, when that is fewer, one making
// the whole mapping read-only and then one per run that is not read-only.
void protect(const PeImageMapping& mapping, const ParsedImage& image) {
  const std::uint64_t page = hostPageSize();
  std::vector<int> protections(mapping.size() / page, PROT_READ);
  for (const PeSection& section : image.sections) {
    const std::uint64_t first = section.rva / page;
    const std::uint64_t end = roundUp(section.rva + section.virtualSize, page) / page;
    std::fill(protections.begin() + static_cast<std::ptrdiff_t>(first),
              protections.begin() + static_cast<std::ptrdiff_t>(end), protectionOf(section));
  }
  struct Run {
    std::size_t first;
    std::size_t end;
    int protection;
  };
  std::vector<Run> runs;
  for (std::size_t first = 0; first < protections.size();) {
    std::size_t end = first + 1;
    while (end < protections.size() && protections[end] == protections[first]) ++end;
    runs.push_back({first, end, protections[first]});
    first = end;
  }
  const auto count = [&](int protection) {
    return static_cast<std::size_t>(
        std::count_if(runs.begin(), runs.end(), [&](const Run& run) { return run.protection != protection; }));
  };
  int base = PROT_READ | PROT_WRITE;
  if (1 + count(PROT_READ) < count(base)) {
    base = PROT_READ;
    mapping.protect(0, mapping.size(), PROT_READ);
  }
  for (const Run& run : runs) {
    if (run.protection != base) mapping.protect(run.first * page, (run.end - run.first) * page, run.protection);
  }
}

}  // namespace

PeImageMapping::PeImageMapping(std::size_t size) : size_(size) {
  // Populated at once: the loader writes every page of it (headers,
  // sections, zero fill) before the image runs.
  void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (address == MAP_FAILED) {
    throw ImageError(fmt::format("cannot map {:#x} bytes for the image: {}", size, std::strerror(errno)));
  }
  base_ = static_cast<std::uint8_t*>(address);
}

PeImageMapping::~PeImageMapping() {
  if (base_ != nullptr) ::munmap(base_, size_);
}

void PeImageMapping::protect(std::uint64_t offset, std::uint64_t length, int protection) const {
  if (::mprotect(base_ + offset, length, protection) != 0) {
    throw ImageError(fmt::format("cannot protect the image at offset {:#x}: {}", offset, std::strerror(errno)));
  }
}

PeImage::PeImage(std::filesystem::path path, std::unique_ptr<PeImageMapping> mapping, std::uint64_t entryRva,
                 std::size_t imageSize, std::size_t relocations, std::vector<PeSection> sections)
    : path_(std::move(path)),
      mapping_(std::move(mapping)),
      entryRva_(entryRva),
      imageSize_(imageSize),
      relocations_(relocations),
      sections_(std::move(sections)) {
  for (const PeSection& section : sections_) {
    if (section.executable()) {
      code_.push_back({loadAddress() + section.rva, loadAddress() + section.rva + section.virtualSize});
    }
    if (section.writable() && !section.executable()) {
      // Its pages are read-write to their end (protect()).
      writable_.push_back(
          {loadAddress() + section.rva, loadAddress() + roundUp(section.rva + section.virtualSize, hostPageSize())});
    }
  }
  std::sort(writable_.begin(), writable_.end(), [](const CodeRange& a, const CodeRange& b) { return a.begin < b.begin; });
}

EFI_IMAGE_ENTRY_POINT PeImage::entry() const {
  return reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(loadAddress() + entryRva_);
}

bool PeImage::containsCode(std::uintptr_t address) const {
  for (const CodeRange& range : code_) {
    if (address >= range.begin && address < range.end) return true;
  }
  return false;
}

std::unique_ptr<PeImage> PeImage::load(const std::filesystem::path& path) {
  std::vector<std::uint8_t> file;
  try {
    file = readFile(path);
  } catch (const ImageError& error) {
    throw ImageError(fmt::format("{}: {}", path.string(), error.what()));
  }
  return load(file, path);
}

namespace {

// The images laid out in this process so far.
std::atomic<std::uint64_t> gPeImagesLaidOut{0};

}  // namespace

std::uint64_t peImagesLaidOut() { return gPeImagesLaidOut.load(std::memory_order_relaxed); }

std::unique_ptr<PeImage> PeImage::load(std::span<const std::uint8_t> file, const std::filesystem::path& path) {
  gPeImagesLaidOut.fetch_add(1, std::memory_order_relaxed);
  try {
    const ParsedImage parsed = parseHeaders(CheckedBytes(file, "file"));
    // The mapping is laid out and its relocations checked before anything
    // runs; an image refused from here on is unmapped with it.
    auto mapping = std::make_unique<PeImageMapping>(roundUp(parsed.sizeOfImage, hostPageSize()));
    std::uint8_t* base = mapping->base();
    layOut(file, parsed, base);
    const std::vector<std::uint32_t> targets =
        relocationTargets(std::span<const std::uint8_t>(base, parsed.sizeOfImage), parsed);

    const std::uint64_t delta = reinterpret_cast<std::uintptr_t>(base) - parsed.imageBase;
    for (const std::uint32_t target : targets) {
      std::uint64_t slot = 0;
      std::memcpy(&slot, base + target, sizeof(slot));
      slot += delta;
      std::memcpy(base + target, &slot, sizeof(slot));
    }
    protect(*mapping, parsed);
    return std::make_unique<PeImage>(path, std::move(mapping), parsed.entryRva, parsed.sizeOfImage, targets.size(),
                                     parsed.sections);
  } catch (const ImageError& error) {
    throw ImageError(fmt::format("{}: {}", path.string(), error.what()));
  }
}

std::unique_ptr<LoadedImage> loadPeImage(const std::filesystem::path& path) { return PeImage::load(path); }

std::unique_ptr<LoadedImage> loadPeImage(std::span<const std::uint8_t> bytes, std::string name) {
  return PeImage::load(bytes, std::filesystem::path(std::move(name)));
}

}  // namespace qor::emu
