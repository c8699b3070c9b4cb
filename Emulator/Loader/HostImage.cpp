// The host image: the driver built as a shared object, loaded afresh with
// dlopen for every boot so that its module state starts as the image
// defines it.
#include "Loader/Image.h"

#include <fmt/format.h>

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <vector>

namespace qor::emu {

namespace {

struct Segment {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  bool executable = false;
};

class HostImage final : public LoadedImage {
 public:
  explicit HostImage(const std::filesystem::path& path) : path_(path) {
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

  ~HostImage() override { dlclose(handle_); }
  HostImage(const HostImage&) = delete;
  HostImage& operator=(const HostImage&) = delete;

  EFI_IMAGE_ENTRY_POINT entry() const override { return entry_; }
  std::string kind() const override { return "host"; }
  std::filesystem::path path() const override { return path_; }
  std::uintptr_t loadAddress() const override { return low_; }
  std::size_t imageSize() const override { return high_ - low_; }
  std::size_t relocationsApplied() const override { return 0; }
  bool containsCode(std::uintptr_t address) const override {
    return std::any_of(segments_.begin(), segments_.end(),
                       [&](const Segment& s) { return s.executable && address >= s.begin && address < s.end; });
  }
  std::vector<CodeRange> codeRanges() const override {
    std::vector<CodeRange> ranges;
    for (const Segment& s : segments_) {
      if (s.executable) {
        ranges.push_back({s.begin, s.end});
      }
    }
    std::sort(ranges.begin(), ranges.end(), [](const CodeRange& a, const CodeRange& b) { return a.begin < b.begin; });
    return ranges;
  }

 private:
  void collectSegments() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
          auto* self = static_cast<HostImage*>(data);
          if (info->dlpi_addr != self->base_) {
            return 0;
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

  std::filesystem::path path_;
  void* handle_ = nullptr;
  EFI_IMAGE_ENTRY_POINT entry_ = nullptr;
  std::uintptr_t base_ = 0;
  std::uintptr_t low_ = 0;
  std::uintptr_t high_ = 0;
  std::vector<Segment> segments_;
};

}  // namespace

std::unique_ptr<LoadedImage> loadHostImage(const std::filesystem::path& path) {
  return std::make_unique<HostImage>(path);
}

}  // namespace qor::emu
