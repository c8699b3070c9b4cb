// The host image: the driver built as a shared object. A process loads it
// with dlopen once and keeps it loaded across its boots: before each boot
// the image's writable bytes (its module globals, .data and .bss, and the
// resolved .got.plt) are put back as they were right after the load, so
// every boot starts from the state the image defines, as a fresh dlopen
// would give it, without the file opens, mappings, relocation and unmapping
// that a load and an unload cost each boot. The image is loaded afresh when
// its file changed since (another inode, size or modification time) or
// another host image is booted.
#include "Loader/FileIdentity.h"
#include "Loader/HostImageCheck.h"
#include "Loader/Image.h"
#include "Signal/Sanitizer.h"
#include "Text/RegularFile.h"

#include <fmt/format.h>

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qor::emu {

namespace {

struct Segment {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  bool executable = false;
};

// Bytes of the image that a boot may change, and what they held after the
// load.
struct WritableRange {
  std::uintptr_t begin = 0;
  std::vector<std::uint8_t> pristine;
};

// Copies bytes of the image's writable segments. Word by word through
// volatile accesses and not instrumented: in a sanitizer build the image's
// globals sit between poisoned red zones, which are bytes of the segment
// too and are copied with it (memcpy would be intercepted and refuse them).
QOR_NO_SANITIZE_ADDRESS
void copySegmentBytes(std::uintptr_t to, std::uintptr_t from, std::size_t size) {
  std::size_t i = 0;
  if ((to % sizeof(std::uint64_t)) == (from % sizeof(std::uint64_t))) {
    for (; i < size && ((to + i) % sizeof(std::uint64_t)) != 0; ++i) {
      *reinterpret_cast<volatile std::uint8_t*>(to + i) = *reinterpret_cast<const volatile std::uint8_t*>(from + i);
    }
    for (; i + sizeof(std::uint64_t) <= size; i += sizeof(std::uint64_t)) {
      *reinterpret_cast<volatile std::uint64_t*>(to + i) = *reinterpret_cast<const volatile std::uint64_t*>(from + i);
    }
  }
  for (; i < size; ++i) {
    *reinterpret_cast<volatile std::uint8_t*>(to + i) = *reinterpret_cast<const volatile std::uint8_t*>(from + i);
  }
}

// Far larger than any host image this package builds (the sanitizer
// build's is some 300 KB).
constexpr std::size_t kLargestHostImage = std::size_t{256} << 20;

// Refuses an object that dlopen could not load without running code of
// its own (or writing outside it) in a process not contained yet.
void refuseCodeRunAtLoad(const std::filesystem::path& path) {
  std::string file;
  try {
    file = readRegularFile(path, kLargestHostImage);
  } catch (const RegularFileError& error) {
    throw ImageError(fmt::format("{}: cannot read the host image: {}", path.string(), error.what()));
  }
  if (const auto reason = codeRunAtLoad({reinterpret_cast<const std::uint8_t*>(file.data()), file.size()})) {
    throw ImageError(fmt::format("{}: cannot load the host image: {}", path.string(), *reason));
  }
}

// The shared object as loaded, with its segments and the pristine copy of
// its writable bytes.
class HostModule {
 public:
  HostModule(const std::filesystem::path& path, const FileIdentity& identity) : path_(path), identity_(identity) {
    refuseCodeRunAtLoad(path);
    if (void* stale = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
      dlclose(stale);
      throw ImageError(fmt::format("{}: the host image of an earlier boot is still loaded", path.string()));
    }
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* error = dlerror();
      throw ImageError(fmt::format("{}: cannot load the host image: {}", path.string(), error ? error : "?"));
    }
    entry_ = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(dlsym(handle_, "_ModuleEntryPoint"));
    if (entry_ == nullptr) {
      dlclose(handle_);
      throw ImageError(fmt::format("{}: the host image exports no _ModuleEntryPoint", path.string()));
    }
    link_map* map = nullptr;
    if (dlinfo(handle_, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) {
      base_ = map->l_addr;
      collectSegments();
    }
  }

  ~HostModule() { dlclose(handle_); }
  HostModule(const HostModule&) = delete;
  HostModule& operator=(const HostModule&) = delete;

  // Puts every writable byte back as it was right after the load.
  void restore() const {
    for (const WritableRange& w : writable_) {
      copySegmentBytes(w.begin, reinterpret_cast<std::uintptr_t>(w.pristine.data()), w.pristine.size());
    }
  }

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] const FileIdentity& identity() const { return identity_; }
  [[nodiscard]] EFI_IMAGE_ENTRY_POINT entry() const { return entry_; }
  [[nodiscard]] std::uintptr_t low() const { return low_; }
  [[nodiscard]] std::uintptr_t high() const { return high_; }
  [[nodiscard]] const std::vector<Segment>& segments() const { return segments_; }

 private:
  void collectSegments() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
          auto* self = static_cast<HostModule*>(data);
          if (info->dlpi_addr != self->base_) {
            return 0;
          }
          std::uintptr_t relroBegin = 0;
          std::uintptr_t relroEnd = 0;
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const auto& ph = info->dlpi_phdr[i];
            if (ph.p_type == PT_GNU_RELRO) {
              relroBegin = info->dlpi_addr + ph.p_vaddr;
              relroEnd = relroBegin + ph.p_memsz;
            }
          }
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const auto& ph = info->dlpi_phdr[i];
            if (ph.p_type != PT_LOAD) {
              continue;
            }
            Segment s;
            s.begin = info->dlpi_addr + ph.p_vaddr;
            s.end = s.begin + ph.p_memsz;
            s.executable = (ph.p_flags & PF_X) != 0;
            self->segments_.push_back(s);
            if ((ph.p_flags & PF_W) != 0) {
              self->addWritable(s.begin, s.end, relroBegin, relroEnd);
            }
          }
          return 1;
        },
        this);
    if (!segments_.empty()) {
      low_ = segments_.front().begin;
      high_ = segments_.front().end;
      for (const auto& s : segments_) {
        low_ = std::min(low_, s.begin);
        high_ = std::max(high_, s.end);
      }
    }
  }

  // A writable segment less its part that the loader made read-only after
  // relocation (RELRO: a boot cannot change it, and writing it back would
  // fault).
  void addWritable(std::uintptr_t begin, std::uintptr_t end, std::uintptr_t relroBegin, std::uintptr_t relroEnd) {
    const auto keep = [this](std::uintptr_t b, std::uintptr_t e) {
      if (b < e) {
        WritableRange range{b, std::vector<std::uint8_t>(e - b)};
        copySegmentBytes(reinterpret_cast<std::uintptr_t>(range.pristine.data()), b, e - b);
        writable_.push_back(std::move(range));
      }
    };
    if (relroBegin >= relroEnd || relroEnd <= begin || relroBegin >= end) {
      keep(begin, end);
      return;
    }
    keep(begin, std::min(end, relroBegin));
    keep(std::max(begin, relroEnd), end);
  }

  std::filesystem::path path_;
  FileIdentity identity_;
  void* handle_ = nullptr;
  EFI_IMAGE_ENTRY_POINT entry_ = nullptr;
  std::uintptr_t base_ = 0;
  std::uintptr_t low_ = 0;
  std::uintptr_t high_ = 0;
  std::vector<Segment> segments_;
  std::vector<WritableRange> writable_;
};

// The process's loaded host image, and whether a boot holds it.
struct ModuleSlot {
  std::mutex lock;
  std::unique_ptr<HostModule> module;
  bool inUse = false;
};

ModuleSlot& moduleSlot() {
  static ModuleSlot slot;
  return slot;
}

// One boot's hold on a host image: the process's kept module, or a module
// loaded for this boot alone.
class HostImage final : public LoadedImage {
 public:
  explicit HostImage(const HostModule& kept) : module_(kept) {}
  explicit HostImage(std::unique_ptr<HostModule> own) : own_(std::move(own)), module_(*own_) {}

  ~HostImage() override {
    if (own_ == nullptr) {
      ModuleSlot& slot = moduleSlot();
      const std::lock_guard<std::mutex> guard(slot.lock);
      slot.inUse = false;
    }
  }
  HostImage(const HostImage&) = delete;
  HostImage& operator=(const HostImage&) = delete;

  EFI_IMAGE_ENTRY_POINT entry() const override { return module_.entry(); }
  std::string kind() const override { return "host"; }
  std::filesystem::path path() const override { return module_.path(); }
  std::uintptr_t loadAddress() const override { return module_.low(); }
  std::size_t imageSize() const override { return module_.high() - module_.low(); }
  std::size_t relocationsApplied() const override { return 0; }
  bool containsCode(std::uintptr_t address) const override {
    const auto& segments = module_.segments();
    return std::any_of(segments.begin(), segments.end(),
                       [&](const Segment& s) { return s.executable && address >= s.begin && address < s.end; });
  }
  std::vector<CodeRange> codeRanges() const override {
    std::vector<CodeRange> ranges;
    for (const Segment& s : module_.segments()) {
      if (s.executable) {
        ranges.push_back({s.begin, s.end});
      }
    }
    std::sort(ranges.begin(), ranges.end(), [](const CodeRange& a, const CodeRange& b) { return a.begin < b.begin; });
    return ranges;
  }

 private:
  std::unique_ptr<HostModule> own_;
  const HostModule& module_;
};

}  // namespace

std::unique_ptr<LoadedImage> loadHostImage(const std::filesystem::path& path) {
  ModuleSlot& slot = moduleSlot();
  const std::lock_guard<std::mutex> guard(slot.lock);
  if (keptImagesOnly()) {
    if (slot.module == nullptr || slot.module->path() != path || slot.inUse) {
      throw ImageError(
          fmt::format("{}: this boot process boots only the host image it loaded before it was contained", path.string()));
    }
    slot.module->restore();
    slot.inUse = true;
    return std::make_unique<HostImage>(*slot.module);
  }
  const std::optional<FileIdentity> identity = identityOf(path);
  if (slot.module != nullptr && identity && slot.module->path() == path && slot.module->identity() == *identity) {
    if (slot.inUse) {
      // A second hold on the same module would share its state with the
      // boot in progress.
      throw ImageError(fmt::format("{}: the host image of an earlier boot is still loaded", path.string()));
    }
    slot.module->restore();
    slot.inUse = true;
    return std::make_unique<HostImage>(*slot.module);
  }
  if (slot.inUse || !identity) {
    // A boot in progress holds the kept module, or the file cannot be told
    // apart from a later one (dlopen searched for it): loaded for this boot
    // alone, and unloaded after it.
    return std::make_unique<HostImage>(std::make_unique<HostModule>(path, FileIdentity{}));
  }
  // Unloaded before the new load, so that a replaced file is read afresh.
  slot.module.reset();
  slot.module = std::make_unique<HostModule>(path, *identity);
  slot.inUse = true;
  return std::make_unique<HostImage>(*slot.module);
}

namespace {
std::atomic<bool> gKeptImagesOnly{false};
}  // namespace

void bootKeptImagesOnly() { gKeptImagesOnly.store(true); }

bool keptImagesOnly() { return gKeptImagesOnly.load(); }

}  // namespace qor::emu
