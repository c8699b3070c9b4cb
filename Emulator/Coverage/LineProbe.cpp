// One-shot breakpoints on an image's line-table addresses (see LineProbe.h).
#include "Coverage/LineProbe.h"

#include "Loader/HostPage.h"
#include "Signal/Signals.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace qor::emu::coverage {

namespace {

constexpr std::uint8_t kInt3 = 0xCC;

enum : std::uint8_t { kIdle = 0, kPlanted = 1, kReached = 2 };

// One range of the image's code pages and its writable alias.
struct AliasedRange {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  std::uint8_t* alias = nullptr;
};

// Everything the SIGTRAP handler reads is set up before the first boot and
// never reallocated afterwards: the handler only reads the arrays and
// writes into their elements.
struct Probe {
  bool prepared = false;
  std::uintptr_t loadAddress = 0;
  std::vector<AliasedRange> ranges;
  std::vector<std::uintptr_t> addresses;  // absolute, sorted
  std::vector<std::uint8_t*> alias;       // the writable alias of each address's byte
  std::vector<std::uint8_t> original;     // the code byte at each address
  std::vector<std::uint8_t> state;        // kIdle, kPlanted or kReached
  std::vector<std::uint64_t> hits;        // image-relative, capacity addresses.size()
  std::size_t hitCount = 0;
  // The addresses no boot has reached yet (indices, ascending): all that
  // plant and remove walk. Only those two touch it, between boots.
  std::vector<std::uint32_t> pending;
};

Probe gProbe;

std::uint8_t* aliasOf(const std::vector<AliasedRange>& ranges, std::uintptr_t address) {
  for (const AliasedRange& range : ranges) {
    if (address >= range.begin && address < range.end) return range.alias + (address - range.begin);
  }
  return nullptr;
}

// First of SIGTRAP's chain: a planted breakpoint reached. RIP is past the
// int3; the original byte goes back and the image resumes at the address.
bool onBreakpoint(int /*signal*/, siginfo_t* /*info*/, ucontext_t* context) {
  if (!gProbe.prepared) return false;
  const auto pc = static_cast<std::uintptr_t>(context->uc_mcontext.gregs[REG_RIP]) - 1;
  const auto& addresses = gProbe.addresses;
  const auto it = std::lower_bound(addresses.begin(), addresses.end(), pc);
  if (it == addresses.end() || *it != pc) return false;
  const auto index = static_cast<std::size_t>(it - addresses.begin());
  if (gProbe.state[index] != kPlanted) return false;
  *gProbe.alias[index] = gProbe.original[index];
  gProbe.state[index] = kReached;
  if (gProbe.hitCount < gProbe.hits.size()) gProbe.hits[gProbe.hitCount++] = pc - gProbe.loadAddress;
  context->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(pc);
  return true;
}

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Replaces the pages [begin, end) of code by a shared mapping of a memory
// file holding the same bytes, and maps the file a second time writable.
AliasedRange alias(std::uintptr_t begin, std::uintptr_t end) {
  const std::size_t length = end - begin;
  const int fd = ::memfd_create("qor-line-probe", MFD_CLOEXEC);
  if (fd < 0) fail("cannot create the line probe's memory file");
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    fail("cannot size the line probe's memory file");
  }
  void* writable = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (writable == MAP_FAILED) {
    const int error = errno;
    ::close(fd);
    errno = error;
    fail("cannot map the line probe's alias of the code");
  }
  std::memcpy(writable, reinterpret_cast<const void*>(begin), length);
  void* code = ::mmap(reinterpret_cast<void*>(begin), length, PROT_READ | PROT_EXEC, MAP_SHARED | MAP_FIXED, fd, 0);
  const int error = errno;
  ::close(fd);
  if (code == MAP_FAILED) {
    ::munmap(writable, length);
    errno = error;
    fail("cannot map the image's code through the line probe");
  }
  return {begin, end, static_cast<std::uint8_t*>(writable)};
}

}  // namespace

void prepareLineProbe(const LoadedImage& image, const std::vector<std::uint64_t>& addresses) {
  if (gProbe.prepared) throw std::logic_error("the line probe is set up already");
  const std::uintptr_t page = hostPageSize();
  const std::uintptr_t load = image.loadAddress();

  std::vector<std::uintptr_t> watched;
  watched.reserve(addresses.size());
  for (const std::uint64_t rva : addresses) {
    const std::uintptr_t at = load + static_cast<std::uintptr_t>(rva);
    if (rva < image.imageSize() && image.containsCode(at) && *reinterpret_cast<const std::uint8_t*>(at) != kInt3) {
      watched.push_back(at);
    }
  }
  std::sort(watched.begin(), watched.end());
  watched.erase(std::unique(watched.begin(), watched.end()), watched.end());

  std::vector<AliasedRange> ranges;
  for (const CodeRange& range : image.codeRanges()) {
    const std::uintptr_t begin = range.begin & ~(page - 1);
    const std::uintptr_t end = (range.end + page - 1) & ~(page - 1);
    if (!ranges.empty() && begin < ranges.back().end) {
      throw std::logic_error("the image's code ranges share a page");
    }
    ranges.push_back(alias(begin, end));
  }

  gProbe.loadAddress = load;
  gProbe.ranges = std::move(ranges);
  gProbe.original.resize(watched.size());
  gProbe.alias.resize(watched.size());
  gProbe.pending.resize(watched.size());
  for (std::size_t i = 0; i < watched.size(); ++i) {
    gProbe.original[i] = *reinterpret_cast<const std::uint8_t*>(watched[i]);
    gProbe.alias[i] = aliasOf(gProbe.ranges, watched[i]);
    gProbe.pending[i] = static_cast<std::uint32_t>(i);
  }
  gProbe.addresses = std::move(watched);
  gProbe.state.assign(gProbe.addresses.size(), kIdle);
  gProbe.hits.assign(gProbe.addresses.size(), 0);
  gProbe.hitCount = 0;
  addSignalHandler(SIGTRAP, SignalStage::kFirstChance, onBreakpoint);
  gProbe.prepared = true;
}

bool lineProbePrepared() { return gProbe.prepared; }

void plantLineProbe(const LoadedImage& image) {
  if (!gProbe.prepared) return;
  if (image.loadAddress() != gProbe.loadAddress) {
    throw std::logic_error("the image was loaded afresh since the line probe was set up on it");
  }
  for (const std::uint32_t i : gProbe.pending) {
    if (gProbe.state[i] == kIdle) {
      *gProbe.alias[i] = kInt3;
      gProbe.state[i] = kPlanted;
    }
  }
}

void removeLineProbe() {
  if (!gProbe.prepared) return;
  // What the boot reached the handler put back already; what it did not
  // reach goes back now and stays pending.
  std::size_t kept = 0;
  for (const std::uint32_t i : gProbe.pending) {
    if (gProbe.state[i] == kReached) continue;
    if (gProbe.state[i] == kPlanted) {
      *gProbe.alias[i] = gProbe.original[i];
      gProbe.state[i] = kIdle;
    }
    gProbe.pending[kept++] = i;
  }
  gProbe.pending.resize(kept);
}

std::vector<std::uint64_t> takeLineProbeHits() {
  std::vector<std::uint64_t> hits(gProbe.hits.begin(), gProbe.hits.begin() + static_cast<std::ptrdiff_t>(gProbe.hitCount));
  gProbe.hitCount = 0;
  std::sort(hits.begin(), hits.end());
  return hits;
}

std::size_t lineProbeWatched() { return gProbe.addresses.size(); }

}  // namespace qor::emu::coverage
