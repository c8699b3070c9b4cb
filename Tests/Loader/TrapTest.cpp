// The trap of the firmware image: the test image's port I/O, cli/sti,
// int3 and 32-bit MMIO accesses are performed through the test's hooks;
// anything else it does wrong is a crash reported with its image offset;
// faults outside the image are left to whoever handled them before.
#include "Images/TrapImageAbi.h"
#include "Loader/Image.h"
#include "Loader/Trap.h"
#include "Mappings.h"
#include "TestImages.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <asm/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string_view>
#include <system_error>

namespace qor::emu {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// --- the test's side of the bridge -------------------------------------------

struct Access {
  enum Kind { kPortIn, kPortOut, kMmioRead, kMmioWrite } kind;
  std::uint64_t where;
  std::uint8_t width;
  std::uint32_t value;

  bool operator==(const Access&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Access& access) {
  static constexpr const char* kNames[] = {"in", "out", "mmio_read", "mmio_write"};
  return out << fmt::format("{} {:#x} w{} {:#x}", kNames[access.kind], access.where, access.width, access.value);
}

Access in(std::uint64_t port, std::uint8_t width, std::uint32_t value) { return {Access::kPortIn, port, width, value}; }
Access out(std::uint64_t port, std::uint8_t width, std::uint32_t value) {
  return {Access::kPortOut, port, width, value};
}
Access mmioRead(std::uint64_t address, std::uint32_t value) { return {Access::kMmioRead, address, 4, value}; }
Access mmioWrite(std::uint64_t address, std::uint32_t value) { return {Access::kMmioWrite, address, 4, value}; }

struct Recorder {
  std::vector<Access> log;
  std::map<std::uint16_t, std::uint32_t> ports;   // what the bus answers, before the width mask
  std::map<std::uint64_t, std::uint32_t> memory;  // the MMIO registers
  std::vector<std::uint8_t> interruptFlags;
  int breakpoints = 0;
  int crashes = 0;
  char reason[256] = {};
  // The port that answers each read with the next of a sequence of values
  // (stringPortValue), and how many it answered.
  std::uint16_t countingPort = 0;
  std::uint32_t counted = 0;
  // The registers at the last crash, when the crash context hook is set.
  std::uint64_t crashRip = 0, crashRcx = 0, crashRsi = 0, crashRdi = 0;
};

Recorder gRecorder;
sigjmp_buf gCrashJump;

std::uint32_t widthMask(std::uint8_t width) {
  return width == 1 ? 0xFFu : width == 2 ? 0xFFFFu : 0xFFFFFFFFu;
}

// The n-th answer of the counting port: each element of a string read
// distinct in every byte.
std::uint32_t stringPortValue(std::uint32_t n, std::uint8_t width) {
  return (0xA0B0C0D0u + n * 0x01030507u) & widthMask(width);
}

std::uint32_t onPortRead(std::uint16_t port, std::uint8_t width) {
  const auto it = gRecorder.ports.find(port);
  std::uint32_t value = (it == gRecorder.ports.end() ? 0xFFFFFFFFu : it->second) & widthMask(width);
  if (port == gRecorder.countingPort && port != 0) value = stringPortValue(gRecorder.counted++, width);
  gRecorder.log.push_back(in(port, width, value));
  return value;
}
void onPortWrite(std::uint16_t port, std::uint8_t width, std::uint32_t value) {
  gRecorder.log.push_back(out(port, width, value));
}
std::uint32_t onMmioRead(std::uint64_t address) {
  const auto it = gRecorder.memory.find(address);
  const std::uint32_t value = it == gRecorder.memory.end() ? 0xFFFFFFFFu : it->second;
  gRecorder.log.push_back(mmioRead(address, value));
  return value;
}
void onMmioWrite(std::uint64_t address, std::uint32_t value) {
  gRecorder.memory[address] = value;
  gRecorder.log.push_back(mmioWrite(address, value));
}
void onInterruptFlag(std::uint8_t enabled) { gRecorder.interruptFlags.push_back(enabled); }
void onBreakpoint() { ++gRecorder.breakpoints; }
[[noreturn]] void onCrash(const char* reason) {
  ++gRecorder.crashes;
  std::strncpy(gRecorder.reason, reason, sizeof(gRecorder.reason) - 1);
  siglongjmp(gCrashJump, 1);
}

void onCrashContext(int, const siginfo_t*, const ucontext_t* context) {
  const greg_t* registers = context->uc_mcontext.gregs;
  gRecorder.crashRip = static_cast<std::uint64_t>(registers[REG_RIP]);
  gRecorder.crashRcx = static_cast<std::uint64_t>(registers[REG_RCX]);
  gRecorder.crashRsi = static_cast<std::uint64_t>(registers[REG_RSI]);
  gRecorder.crashRdi = static_cast<std::uint64_t>(registers[REG_RDI]);
}

TrapHooks testHooks() {
  TrapHooks hooks;
  hooks.portRead = onPortRead;
  hooks.portWrite = onPortWrite;
  hooks.mmioRead32 = onMmioRead;
  hooks.mmioWrite32 = onMmioWrite;
  hooks.setInterruptFlag = onInterruptFlag;
  hooks.breakpoint = onBreakpoint;
  hooks.crash = onCrash;
  return hooks;
}

std::size_t page() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// A free address range below 2 GiB, where the host maps nothing on its own
// (its mappings go top down from the stack), so that nothing the test maps
// lands on it before a scope does, as the chipset windows do in a boot.
std::uint64_t freeLowAddress(std::size_t length) {
  for (std::uint64_t candidate = 0x40000000; candidate < 0x7F000000; candidate += 0x01000000) {
    void* probe = ::mmap(reinterpret_cast<void*>(candidate), length, PROT_NONE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (probe == MAP_FAILED) continue;
    ::munmap(probe, length);
    if (probe == reinterpret_cast<void*>(candidate)) return candidate;
  }
  throw std::runtime_error("no free address range below 2 GiB");
}

using test::addressRangeFree;
using test::permsAt;

struct Outcome {
  bool crashed = false;
  std::uint64_t status = 0;
  std::string reason;
};

class TrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gRecorder = Recorder{};
    std::filesystem::path path;
    ASSERT_NO_THROW(path = test::trapImagePath());
    image_ = loadPeImage(path);
    mmio_ = freeLowAddress(2 * page());
  }

  std::unique_ptr<TrapScope> openScope() {
    return std::make_unique<TrapScope>(*image_, testHooks(), std::vector<MmioRange>{{mmio_, 2 * page()}});
  }

  // Enters the image with a case; the crash hook comes back here.
  Outcome run(std::uint64_t selected, trap_image::Args& args, bool saveMask = true) {
    Outcome result;
    const auto entry = image_->entry();
    auto* table = reinterpret_cast<EFI_SYSTEM_TABLE*>(&args);
    auto* handle = reinterpret_cast<EFI_HANDLE>(selected);
    if (saveMask) {
      if (sigsetjmp(gCrashJump, 1) == 0) {
        result.status = entry(handle, table);
        return result;
      }
    } else {
      if (sigsetjmp(gCrashJump, 0) == 0) {
        result.status = entry(handle, table);
        return result;
      }
    }
    result.crashed = true;
    result.reason = gRecorder.reason;
    return result;
  }

  Outcome run(std::uint64_t selected) {
    trap_image::Args args{};
    args.Mmio = mmio_;
    return run(selected, args);
  }

  std::uint64_t siteRva(std::uint64_t site) {
    trap_image::Args args{};
    args.Index = site;
    run(trap_image::kCrashSiteRva, args);
    return args.Out[0];
  }

  std::unique_ptr<LoadedImage> image_;
  std::uint64_t mmio_ = 0;
};

// --- port I/O ------------------------------------------------------------------

struct PortCase {
  const char* name;
  std::uint64_t selected;
  std::uint64_t rax;   // RAX before (in), or the value written (out)
  std::uint16_t port;  // DX (ignored by the imm8 forms)
  Access access;
  std::uint64_t raxAfter;
};

TEST_F(TrapTest, PerformsEveryPortInstructionFormThroughTheHooks) {
  gRecorder.ports = {{0x3FD, 0x00000060}, {0xCFE, 0x0000ABCD}, {0xCFC, 0x80867A11},
                     {0x71, 0xDDCCBBA5},  {0x72, 0x00001357}, {0x73, 0xFEDCBA98}};
  const std::uint64_t pattern = 0x1122334455667788;
  const std::uint64_t ones = ~0ull;
  const std::uint64_t written = 0xAAAABBBBCCCCDD41;
  // An 8-bit in writes only AL, a 16-bit one only AX, a 32-bit one all of
  // RAX (zero-extended); an out sends only the low bytes and leaves RAX.
  const PortCase cases[] = {
      {"in al, dx", trap_image::kPortInDx8, pattern, 0x3FD, in(0x3FD, 1, 0x60), 0x1122334455667760},
      {"in ax, dx", trap_image::kPortInDx16, pattern, 0xCFE, in(0xCFE, 2, 0xABCD), 0x112233445566ABCD},
      {"in eax, dx", trap_image::kPortInDx32, ones, 0xCFC, in(0xCFC, 4, 0x80867A11), 0x0000000080867A11},
      {"in al, 0x71", trap_image::kPortInImm8, ones, 0, in(0x71, 1, 0xA5), 0xFFFFFFFFFFFFFFA5},
      {"in ax, 0x72", trap_image::kPortInImm16, ones, 0, in(0x72, 2, 0x1357), 0xFFFFFFFFFFFF1357},
      {"in eax, 0x73", trap_image::kPortInImm32, pattern, 0, in(0x73, 4, 0xFEDCBA98), 0x00000000FEDCBA98},
      {"in al, dx (absent)", trap_image::kPortInDx8, pattern, 0x2FD, in(0x2FD, 1, 0xFF), 0x11223344556677FF},
      {"out dx, al", trap_image::kPortOutDx8, written, 0x3F8, out(0x3F8, 1, 0x41), written},
      {"out dx, ax", trap_image::kPortOutDx16, written, 0x2F8, out(0x2F8, 2, 0xDD41), written},
      {"out dx, eax", trap_image::kPortOutDx32, written, 0xCF8, out(0xCF8, 4, 0xCCCCDD41), written},
      {"out 0x80, al", trap_image::kPortOutImm8, written, 0, out(0x80, 1, 0x41), written},
      {"out 0x81, ax", trap_image::kPortOutImm16, written, 0, out(0x81, 2, 0xDD41), written},
      {"out 0x84, eax", trap_image::kPortOutImm32, written, 0, out(0x84, 4, 0xCCCCDD41), written},
  };
  const auto scope = openScope();
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.name);
    gRecorder.log.clear();
    trap_image::Args args{};
    args.Value = c.rax;
    args.Index = c.port;
    const Outcome result = run(c.selected, args);
    ASSERT_FALSE(result.crashed) << result.reason;
    EXPECT_THAT(gRecorder.log, ElementsAre(c.access));
    EXPECT_EQ(result.status, c.raxAfter) << std::hex << result.status;
  }
}

// After an access the trap runs ahead over the plain code that follows,
// performing the loop's further accesses itself: the same accesses in the
// same order and the same registers as one trap per access, in a few traps.
TEST_F(TrapTest, RunsAheadOverALoopOfAccessesWithTheSameAccessesAndResult) {
  constexpr std::uint64_t kReads = 100;
  gRecorder.ports = {{0x3FD, 0xFF}};
  for (const bool runAhead : {true, false}) {
    SCOPED_TRACE(runAhead ? "run-ahead" : "one trap per access");
    gRecorder.log.clear();
    const TrapScope scope(*image_, testHooks(), {{mmio_, 2 * page()}}, runAhead);
    trap_image::Args args{};
    args.Value = kReads;
    args.Index = 0x3FD;
    const Outcome result = run(trap_image::kPortBurst, args);
    ASSERT_FALSE(result.crashed) << result.reason;
    EXPECT_EQ(result.status, kReads * 0xFF);
    EXPECT_EQ(gRecorder.log, std::vector<Access>(kReads, in(0x3FD, 1, 0xFF)));
    if (runAhead) {
      // Five instructions a read, all of them run ahead after the first trap.
      EXPECT_EQ(scope.traps(), 1u);
    } else {
      EXPECT_EQ(scope.traps(), kReads);
    }
  }
}

// --- string port I/O ------------------------------------------------------------

constexpr std::uint16_t kStringPort = 0x1F0;

// The segment the source of outs is read through.
enum class Source { kFlat, kFs, kGs };

struct StringCase {
  const char* name;
  std::uint64_t form;
  std::uint8_t width;
  bool repeat;
  bool out;
  std::uint64_t rcx;
  bool down;  // DF set
  bool address32 = false;        // 67h: ESI/EDI and ECX (upper halves set, ignored and cleared)
  Source source = Source::kFlat;  // outs: RSI is an offset into FS or GS
};

// The thread's FS or GS base, as arch_prctl tells it.
std::uint64_t segmentBase(Source source) {
  if (source == Source::kFlat) return 0;
  unsigned long base = 0;
  if (::syscall(SYS_arch_prctl, source == Source::kFs ? ARCH_GET_FS : ARCH_GET_GS, &base) != 0) {
    ADD_FAILURE() << "arch_prctl: " << std::strerror(errno);
  }
  return base;
}

// What 67h leaves of the upper halves of RSI, RDI and RCX: nothing of what
// the image put there.
constexpr std::uint64_t kUpperHalf = 0x5A5A000000000000ull;

// ins and outs of each width, without rep and with RCX 0, 1 and n, DF clear
// and set: one port access per element in the processor's order, each as a
// single in or out makes it, the memory at RDI (ins) or RSI (outs), which
// steps by the width (down with DF), RCX counted down by rep; the run-ahead
// over the code before them reaches them and leaves them to their own trap.
// The other prefixes are performed as the processor takes them: REX leaves
// the size as it is, F2h repeats, a segment override reads the source of
// outs through FS or GS (ES, CS, SS and DS are flat) and leaves ins on
// ES:RDI, 67h counts ECX and steps ESI/EDI, clearing their upper halves.
TEST_F(TrapTest, PerformsStringPortInstructionsElementByElement) {
  using namespace trap_image;
  const StringCase cases[] = {
      {"insb", kInsb, 1, false, false, 7, false},
      {"insw, DF set", kInsw, 2, false, false, 7, true},
      {"insd", kInsd, 4, false, false, 0, false},
      {"insd, DF set", kInsd, 4, false, false, 3, true},
      {"rep insb, RCX 0", kRepInsb, 1, true, false, 0, false},
      {"rep insb, RCX 1", kRepInsb, 1, true, false, 1, false},
      {"rep insb, RCX 7", kRepInsb, 1, true, false, 7, false},
      {"rep insb, RCX 7, DF set", kRepInsb, 1, true, false, 7, true},
      {"rep insw, RCX 1, DF set", kRepInsw, 2, true, false, 1, true},
      {"rep insw, RCX 5", kRepInsw, 2, true, false, 5, false},
      {"rep insw, RCX 5, DF set", kRepInsw, 2, true, false, 5, true},
      {"rep insd, RCX 0, DF set", kRepInsd, 4, true, false, 0, true},
      {"rep insd, RCX 6", kRepInsd, 4, true, false, 6, false},
      {"rep insd, RCX 6, DF set", kRepInsd, 4, true, false, 6, true},
      {"outsb, DF set", kOutsb, 1, false, true, 7, true},
      {"outsw", kOutsw, 2, false, true, 7, false},
      {"outsd", kOutsd, 4, false, true, 0, false},
      {"outsd, DF set", kOutsd, 4, false, true, 2, true},
      {"rep outsb, RCX 0", kRepOutsb, 1, true, true, 0, false},
      {"rep outsb, RCX 1", kRepOutsb, 1, true, true, 1, false},
      {"rep outsb, RCX 7", kRepOutsb, 1, true, true, 7, false},
      {"rep outsb, RCX 7, DF set", kRepOutsb, 1, true, true, 7, true},
      {"rep outsw, RCX 0, DF set", kRepOutsw, 2, true, true, 0, true},
      {"rep outsw, RCX 1", kRepOutsw, 2, true, true, 1, false},
      {"rep outsw, RCX 5, DF set", kRepOutsw, 2, true, true, 5, true},
      {"rep outsd, RCX 1, DF set", kRepOutsd, 4, true, true, 1, true},
      {"rep outsd, RCX 6", kRepOutsd, 4, true, true, 6, false},
      {"rep outsd, RCX 6, DF set", kRepOutsd, 4, true, true, 6, true},
      {"REX.W insd", kRexWInsd, 4, false, false, 7, false},
      {"66h REX.W insw, DF set", kRexWInswOperand16, 2, false, false, 7, true},
      {"rep REX.B outsb, RCX 5", kRexRepOutsb, 1, true, true, 5, false},
      {"repne insw, RCX 4, DF set", kRepneInsw, 2, true, false, 4, true},
      {"repne outsd, RCX 3", kRepneOutsd, 4, true, true, 3, false},
      {"repne outsd, RCX 0", kRepneOutsd, 4, true, true, 0, false},
      {"ds outsw", kDsOutsw, 2, false, true, 7, false},
      {"cs rep outsb, RCX 6, DF set", kCsRepOutsb, 1, true, true, 6, true},
      {"fs insb", kFsInsb, 1, false, false, 7, false},
      {"fs outsb", kFsOutsb, 1, false, true, 7, false, false, Source::kFs},
      {"gs rep outsd, RCX 3", kGsRepOutsd, 4, true, true, 3, false, false, Source::kGs},
      {"67h insb", kAddress32Insb, 1, false, false, 7, false, true},
      {"67h insb, DF set", kAddress32Insb, 1, false, false, 7, true, true},
      {"67h rep outsw, ECX 5", kAddress32RepOutsw, 2, true, true, 5, false, true},
      {"67h rep outsw, ECX 1, DF set", kAddress32RepOutsw, 2, true, true, 1, true, true},
      {"67h repne insd, ECX 4, DF set", kAddress32RepneInsd, 4, true, false, 4, true, true},
      {"REX before 67h rep insb, ECX 3", kRexFirstAddress32RepInsb, 1, true, false, 3, false, true},
  };
  std::array<std::uint8_t, 256> initial{};
  for (std::size_t i = 0; i < initial.size(); ++i) initial[i] = static_cast<std::uint8_t>(i * 7 + 3);
  // The elements of a 67h form lie below 4 GiB, where ESI/EDI reach.
  void* low = ::mmap(nullptr, page(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  ASSERT_NE(low, MAP_FAILED);
  ASSERT_LT(reinterpret_cast<std::uint64_t>(low) + page(), 1ull << 32);
  for (const bool runAhead : {true, false}) {
    const TrapScope scope(*image_, testHooks(), {{mmio_, 2 * page()}}, runAhead);
    for (const StringCase& c : cases) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, runAhead ? "" : ", one trap per access"));
      std::array<std::uint8_t, 256> stack = initial;
      auto* buffer = c.address32 ? static_cast<std::uint8_t*>(low) : stack.data();
      std::memcpy(buffer, initial.data(), initial.size());
      const auto start = reinterpret_cast<std::uint64_t>(buffer) + 128;
      // What the image puts in RSI and RDI, and in RCX.
      const std::uint64_t pointerIn = (c.address32 ? start | kUpperHalf : start) - segmentBase(c.source);
      const std::uint64_t countIn = c.address32 ? c.rcx | kUpperHalf : c.rcx;
      gRecorder.log.clear();
      gRecorder.countingPort = kStringPort;
      gRecorder.counted = 0;
      trap_image::Args args{};
      args.Value = c.form;
      args.Index = kStringPort;
      args.Mmio = pointerIn;
      args.Count = countIn;
      args.Direction = c.down ? 1 : 0;
      const Outcome result = run(trap_image::kPortString, args);
      ASSERT_FALSE(result.crashed) << result.reason;
      ASSERT_EQ(result.status, 1u);

      const std::uint64_t elements = c.repeat ? c.rcx : 1;
      const std::int64_t step = c.down ? -static_cast<std::int64_t>(c.width) : c.width;
      std::vector<Access> expected = {out(0x80, 1, static_cast<std::uint32_t>(c.form))};
      std::array<std::uint8_t, 256> memory = initial;
      for (std::uint64_t n = 0; n < elements; ++n) {
        const std::size_t at = static_cast<std::size_t>(128 + static_cast<std::int64_t>(n) * step);
        if (c.out) {
          std::uint32_t value = 0;
          std::memcpy(&value, initial.data() + at, c.width);
          expected.push_back(out(kStringPort, c.width, value));
        } else {
          const std::uint32_t value = stringPortValue(static_cast<std::uint32_t>(n), c.width);
          expected.push_back(in(kStringPort, c.width, value));
          std::memcpy(memory.data() + at, &value, c.width);
        }
      }
      EXPECT_EQ(gRecorder.log, expected);
      EXPECT_EQ(std::memcmp(buffer, memory.data(), memory.size()), 0) << "the memory the elements went to";
      const std::uint64_t stepped = static_cast<std::uint64_t>(static_cast<std::int64_t>(elements) * step);
      const std::uint64_t moved = c.address32 ? (pointerIn + stepped) & 0xFFFFFFFFu : pointerIn + stepped;
      EXPECT_EQ(args.Out[0], c.repeat ? 0 : countIn) << "RCX";
      EXPECT_EQ(args.Out[1], c.out ? moved : pointerIn) << "RSI";
      EXPECT_EQ(args.Out[2], c.out ? pointerIn : moved) << "RDI";
      EXPECT_EQ(args.Out[3], c.down ? 1u : 0u) << "DF";
    }
  }
  ::munmap(low, page());
}

// A rep of more elements than the trap performs at once goes back to the
// image between two elements, RIP on the instruction, as the processor
// interrupts a rep; the next trap goes on from RCX, RSI and RDI.
TEST_F(TrapTest, PerformsALongRepAcrossTrapsAsTheProcessorResumesIt) {
  constexpr std::uint64_t kCount = 10000;
  for (const bool in : {true, false}) {
    SCOPED_TRACE(in ? "rep insb" : "rep outsb");
    std::vector<std::uint8_t> buffer(kCount);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i * 13);
    const std::vector<std::uint8_t> initial = buffer;
    gRecorder.log.clear();
    gRecorder.countingPort = kStringPort;
    gRecorder.counted = 0;
    const TrapScope scope(*image_, testHooks(), {{mmio_, 2 * page()}}, false);
    trap_image::Args args{};
    args.Value = in ? trap_image::kRepInsb : trap_image::kRepOutsb;
    args.Index = kStringPort;
    args.Mmio = reinterpret_cast<std::uint64_t>(buffer.data());
    args.Count = kCount;
    const Outcome result = run(trap_image::kPortString, args);
    ASSERT_FALSE(result.crashed) << result.reason;
    ASSERT_EQ(gRecorder.log.size(), kCount + 1);
    for (std::uint64_t n = 0; n < kCount; ++n) {
      const Access expected = in ? Access{Access::kPortIn, kStringPort, 1, stringPortValue(static_cast<std::uint32_t>(n), 1)}
                                 : out(kStringPort, 1, initial[n]);
      ASSERT_EQ(gRecorder.log[n + 1], expected) << "element " << n;
      if (in) {
        ASSERT_EQ(buffer[n], expected.value) << "element " << n;
      }
    }
    EXPECT_EQ(args.Out[0], 0u);
    EXPECT_EQ(in ? args.Out[2] : args.Out[1], args.Mmio + kCount);
    // The out before it, then the rep in more than one trap.
    EXPECT_GT(scope.traps(), 2u);
  }
}

struct StringCrashCase {
  const char* name;
  std::uint64_t form;
  bool out;
  bool down;
  std::uint64_t rcx;
  enum Layout { kInaccessibleAbove, kInaccessibleBelow, kReadOnlyAbove, kLowAddress } layout;
  std::int64_t startFromBoundary;  // where RSI/RDI starts, from the page boundary (kLowAddress: the address)
  std::uint64_t elementsDone;      // performed before the faulting element
  std::uint8_t width;
};

// A fault of an element's memory access is a crash of the image at the
// string instruction, with the address of the access; the elements before
// it are performed, the faulting one is not (an ins reads no port for it),
// and RCX, RSI and RDI are as far as the instruction got.
TEST_F(TrapTest, AFaultOfAStringInstructionsMemoryIsACrashOfTheImage) {
  using namespace trap_image;
  const StringCrashCase cases[] = {
      {"rep outsb reading on into an inaccessible page", kRepOutsb, true, false, 5,
       StringCrashCase::kInaccessibleAbove, -2, 2, 1},
      {"rep outsw, DF set, reading down into an inaccessible page", kRepOutsw, true, true, 4,
       StringCrashCase::kInaccessibleBelow, 2, 2, 2},
      {"rep insb storing on into a read-only page", kRepInsb, false, false, 3, StringCrashCase::kReadOnlyAbove, -1,
       1, 1},
      {"rep insd, DF set, storing down into an inaccessible page", kRepInsd, false, true, 9,
       StringCrashCase::kInaccessibleBelow, 4, 2, 4},
      {"insd storing to 0x10", kInsd, false, false, 1, StringCrashCase::kLowAddress, 0x10, 0, 4},
      {"outsb reading 0x20", kOutsb, true, false, 1, StringCrashCase::kLowAddress, 0x20, 0, 1},
  };
  TrapHooks hooks = testHooks();
  hooks.crashContext = onCrashContext;
  const TrapScope scope(*image_, hooks, {{mmio_, 2 * page()}});
  for (const StringCrashCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto* mapping = static_cast<std::uint8_t*>(
        ::mmap(nullptr, 2 * page(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(mapping, MAP_FAILED);
    for (std::size_t i = 0; i < 2 * page(); ++i) mapping[i] = static_cast<std::uint8_t>(i);
    const auto boundary = reinterpret_cast<std::uint64_t>(mapping) + page();
    switch (c.layout) {
      case StringCrashCase::kInaccessibleAbove: ::mprotect(mapping + page(), page(), PROT_NONE); break;
      case StringCrashCase::kInaccessibleBelow: ::mprotect(mapping, page(), PROT_NONE); break;
      case StringCrashCase::kReadOnlyAbove: ::mprotect(mapping + page(), page(), PROT_READ); break;
      case StringCrashCase::kLowAddress: break;
    }
    const std::uint64_t start = c.layout == StringCrashCase::kLowAddress
                                    ? static_cast<std::uint64_t>(c.startFromBoundary)
                                    : boundary + static_cast<std::uint64_t>(c.startFromBoundary);
    const std::int64_t step = c.down ? -static_cast<std::int64_t>(c.width) : c.width;
    const std::uint64_t faultAt = start + static_cast<std::uint64_t>(static_cast<std::int64_t>(c.elementsDone) * step);
    gRecorder.log.clear();
    gRecorder.countingPort = kStringPort;
    gRecorder.counted = 0;
    trap_image::Args args{};
    args.Value = c.form;
    args.Index = kStringPort;
    args.Mmio = start;
    args.Count = c.rcx;
    args.Direction = c.down ? 1 : 0;
    const Outcome result = run(trap_image::kPortString, args);
    ASSERT_TRUE(result.crashed);
    const std::uint64_t offset = gRecorder.crashRip - image_->loadAddress();
    EXPECT_EQ(result.reason, fmt::format("crash of the image at offset {:#x} (SIGSEGV, address {:#x})", offset, faultAt));
    const auto* instruction = reinterpret_cast<const std::uint8_t*>(gRecorder.crashRip);
    while (*instruction == 0xF3 || *instruction == 0x66) ++instruction;
    const std::uint8_t opcode = *instruction;
    EXPECT_TRUE(opcode >= 0x6C && opcode <= 0x6F) << "crashed at " << fmt::format("{:#x}", opcode);
    ASSERT_FALSE(gRecorder.log.empty());
    EXPECT_EQ(gRecorder.log.size(), 1 + c.elementsDone) << "the out before it and the elements before the fault";
    EXPECT_EQ(gRecorder.counted, c.out ? 0u : c.elementsDone) << "no port read for the faulting element";
    const bool repeat = c.form == kRepInsb || c.form == kRepInsw || c.form == kRepInsd || c.form == kRepOutsb ||
                        c.form == kRepOutsw || c.form == kRepOutsd;
    EXPECT_EQ(gRecorder.crashRcx, repeat ? c.rcx - c.elementsDone : c.rcx) << "RCX";
    EXPECT_EQ(c.out ? gRecorder.crashRsi : gRecorder.crashRdi, faultAt) << "the pointer at the faulting element";
    ::munmap(mapping, 2 * page());
  }
  // The trap is whole again after the crashes.
  gRecorder.log.clear();
  trap_image::Args again{};
  again.Value = 0x5A;
  const Outcome next = run(trap_image::kPortOutImm8, again);
  ASSERT_FALSE(next.crashed) << next.reason;
  EXPECT_THAT(gRecorder.log, ElementsAre(out(0x80, 1, 0x5A)));
}

TEST_F(TrapTest, CliAndStiSetTheVirtualInterruptFlag) {
  const auto scope = openScope();
  const Outcome result = run(trap_image::kInterruptFlag);
  ASSERT_FALSE(result.crashed) << result.reason;
  EXPECT_EQ(result.status, 3u);
  EXPECT_THAT(gRecorder.interruptFlags, ElementsAre(0, 1, 0));
  EXPECT_THAT(gRecorder.log, IsEmpty());
}

TEST_F(TrapTest, Int3IsABreakpointAndTheImageGoesOn) {
  const auto scope = openScope();
  trap_image::Args args{};
  args.Value = 5;
  const Outcome result = run(trap_image::kBreakpoints, args);
  ASSERT_FALSE(result.crashed) << result.reason;
  EXPECT_EQ(gRecorder.breakpoints, 2);
  EXPECT_EQ(result.status, (5u + 7u) * 3u);
}

// --- MMIO ----------------------------------------------------------------------

TEST_F(TrapTest, PerformsCompiledVolatileAccessesToATrappedRange) {
  gRecorder.memory = {{mmio_ + 4, 0x41}, {mmio_ + 12, 0x99}};
  const auto scope = openScope();
  trap_image::Args args{};
  args.Mmio = mmio_;
  const Outcome result = run(trap_image::kMmioCompiled, args);
  ASSERT_FALSE(result.crashed) << result.reason;
  EXPECT_THAT(gRecorder.log, ElementsAre(mmioRead(mmio_ + 4, 0x41), mmioWrite(mmio_ + 8, 0x42),
                                         mmioWrite(mmio_ + 0x400, 0xDEADBEEF), mmioRead(mmio_ + 12, 0x99)));
  EXPECT_EQ(result.status, 0x41u);
  EXPECT_EQ(args.Out[0], 0x99u);
}

TEST_F(TrapTest, PerformsRexSibAndImmediateFormsAndZeroExtendsLoads) {
  gRecorder.memory = {{mmio_ + 0x18, 0x80000001}, {mmio_ + 0x200, 0xFEEDF00D}};
  const auto scope = openScope();
  trap_image::Args args{};
  args.Mmio = mmio_;
  const Outcome result = run(trap_image::kMmioForms, args);
  ASSERT_FALSE(result.crashed) << result.reason;
  EXPECT_THAT(gRecorder.log, ElementsAre(mmioRead(mmio_ + 0x18, 0x80000001), mmioWrite(mmio_ + 0x20, 0x80000001),
                                         mmioWrite(mmio_, 0x12345678), mmioRead(mmio_ + 0x200, 0xFEEDF00D)));
  // R10 and R11 held all ones before their loads.
  EXPECT_EQ(result.status, 0x80000001u);
  EXPECT_EQ(args.Out[1], 0xFEEDF00Du);
}

TEST_F(TrapTest, MapsTheRangesWithoutAccessAndUnmapsThem) {
  {
    const auto scope = openScope();
    EXPECT_EQ(permsAt(mmio_), "---");
    EXPECT_EQ(permsAt(mmio_ + page()), "---");
    EXPECT_FALSE(addressRangeFree(mmio_, 2 * page()));
  }
  EXPECT_TRUE(addressRangeFree(mmio_, 2 * page()));
}

TEST_F(TrapTest, TrapsARangeAlreadyReservedWithoutAccessAndLeavesItReserved) {
  // AddressSanitizer reserves the chipset windows below 4 GiB as its shadow
  // gap; the scope traps such a reservation in place.
  void* reserved = ::mmap(nullptr, page(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);
  const auto base = reinterpret_cast<std::uint64_t>(reserved);
  gRecorder.memory = {{base + 4, 7}, {base + 12, 8}};
  {
    const TrapScope scope(*image_, testHooks(), {{base, page()}});
    trap_image::Args args{};
    args.Mmio = base;
    const Outcome result = run(trap_image::kMmioCompiled, args);
    ASSERT_FALSE(result.crashed) << result.reason;
    EXPECT_EQ(result.status, 7u);
    EXPECT_EQ(args.Out[0], 8u);
  }
  EXPECT_EQ(permsAt(base), "---");
  EXPECT_FALSE(addressRangeFree(base, page()));
  ::munmap(reserved, page());
}

TEST_F(TrapTest, TrapsTheChipsetWindowAtItsFixedAddress) {
  // The platform's window base below 4 GiB: free in a plain process, inside
  // AddressSanitizer's shadow gap under the sanitizers; trapped either way.
  constexpr std::uint64_t kWindow = 0xFD000000;
  if (permsAt(kWindow) != "unmapped" && permsAt(kWindow) != "---") {
    GTEST_SKIP() << "this process has memory at the window base";
  }
  gRecorder.memory = {{kWindow + 4, 0x11}, {kWindow + 12, 0x22}};
  {
    const TrapScope scope(*image_, testHooks(), {{kWindow, page()}});
    EXPECT_EQ(permsAt(kWindow), "---");
    trap_image::Args args{};
    args.Mmio = kWindow;
    const Outcome result = run(trap_image::kMmioCompiled, args);
    ASSERT_FALSE(result.crashed) << result.reason;
    EXPECT_THAT(gRecorder.log, ElementsAre(mmioRead(kWindow + 4, 0x11), mmioWrite(kWindow + 8, 0x12),
                                           mmioWrite(kWindow + 0x400, 0xDEADBEEF), mmioRead(kWindow + 12, 0x22)));
  }
}

TEST_F(TrapTest, RefusesARangeTakenByAccessibleMemory) {
  void* taken = ::mmap(nullptr, page(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(taken, MAP_FAILED);
  struct sigaction before {};
  ::sigaction(SIGSEGV, nullptr, &before);
  EXPECT_THROW(TrapScope(*image_, testHooks(), {{reinterpret_cast<std::uint64_t>(taken), page()}}), std::system_error);
  // Nothing of the failed scope stays behind, and another can be opened.
  struct sigaction after {};
  ::sigaction(SIGSEGV, nullptr, &after);
  EXPECT_EQ(after.sa_sigaction, before.sa_sigaction);
  EXPECT_NO_THROW(openScope());
  ::munmap(taken, page());
}

TEST_F(TrapTest, RefusesBadArgumentsAndASecondScope) {
  TrapHooks incomplete = testHooks();
  incomplete.mmioWrite32 = nullptr;
  EXPECT_THROW(TrapScope(*image_, incomplete), std::invalid_argument);
  EXPECT_THROW(TrapScope(*image_, testHooks(), {{mmio_ + 8, page()}}), std::invalid_argument);
  EXPECT_THROW(TrapScope(*image_, testHooks(), {{mmio_, page() / 2}}), std::invalid_argument);
  EXPECT_THROW(TrapScope(*image_, testHooks(), {{mmio_, 2 * page()}, {mmio_ + page(), page()}}),
               std::invalid_argument);
  const auto scope = openScope();
  EXPECT_THROW(TrapScope(*image_, testHooks()), std::logic_error);
}

// --- crashes -------------------------------------------------------------------

struct CrashCase {
  const char* name;
  std::uint64_t site;
  const char* signal;
  enum Address { kZero, kMmio, kUntrapped, kSite, kUnchecked } address;
  std::uint64_t addressOffset;
};

TEST_F(TrapTest, ReportsEveryOtherFaultOfTheImageAsACrashAtItsOffset) {
  void* untrapped = ::mmap(nullptr, page(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(untrapped, MAP_FAILED);
  const CrashCase cases[] = {
      {"store to 0x10", trap_image::kCrashNullStore, "SIGSEGV", CrashCase::kZero, 0x10},
      {"ud2", trap_image::kCrashUd2, "SIGILL", CrashCase::kSite, 0},
      {"hlt", trap_image::kCrashHlt, "SIGSEGV", CrashCase::kZero, 0},
      {"division by zero", trap_image::kCrashDivide, "SIGFPE", CrashCase::kSite, 0},
      {"rdmsr", trap_image::kCrashRdmsr, "SIGSEGV", CrashCase::kZero, 0},
      {"8-bit MMIO store", trap_image::kCrashMmioByte, "SIGSEGV", CrashCase::kMmio, 0},
      {"16-bit MMIO store", trap_image::kCrashMmioWord, "SIGSEGV", CrashCase::kMmio, 4},
      {"64-bit MMIO load", trap_image::kCrashMmioQword, "SIGSEGV", CrashCase::kMmio, 8},
      {"32-bit load outside the trapped ranges", trap_image::kCrashUntrapped, "SIGSEGV", CrashCase::kUntrapped, 0xC},
      {"int 3 in two bytes", trap_image::kCrashIntImm3, "SIGTRAP", CrashCase::kUnchecked, 0},
      {"call into data", trap_image::kCrashJumpToData, "SIGSEGV", CrashCase::kSite, 0},
      {"lock insb", trap_image::kCrashLockIns, "SIGILL", CrashCase::kSite, 0},
  };
  const auto scope = openScope();
  for (const CrashCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t rva = siteRva(c.site);
    ASSERT_NE(rva, 0u);
    gRecorder.log.clear();
    trap_image::Args args{};
    args.Index = c.site;
    args.Mmio = c.address == CrashCase::kUntrapped ? reinterpret_cast<std::uint64_t>(untrapped) : mmio_;
    const Outcome result = run(trap_image::kCrash, args);
    ASSERT_TRUE(result.crashed) << "returned " << result.status;
    EXPECT_THAT(gRecorder.log, IsEmpty());
    const std::string prefix = fmt::format("crash of the image at offset {:#x} ({}, address ", rva, c.signal);
    EXPECT_THAT(result.reason, ::testing::StartsWith(prefix));
    std::optional<std::uint64_t> address;
    switch (c.address) {
      case CrashCase::kZero: address = c.addressOffset; break;
      case CrashCase::kMmio: address = mmio_ + c.addressOffset; break;
      case CrashCase::kUntrapped: address = reinterpret_cast<std::uint64_t>(untrapped) + c.addressOffset; break;
      case CrashCase::kSite: address = image_->loadAddress() + rva; break;
      case CrashCase::kUnchecked: break;
    }
    if (address) {
      EXPECT_EQ(result.reason, prefix + fmt::format("{:#x})", *address));
    }

    // The trap is whole again after the crash hook left the handler.
    gRecorder.log.clear();
    trap_image::Args again{};
    again.Value = 0x5A;
    const Outcome next = run(trap_image::kPortOutImm8, again);
    ASSERT_FALSE(next.crashed) << next.reason;
    EXPECT_THAT(gRecorder.log, ElementsAre(out(0x80, 1, 0x5A)));
  }
  EXPECT_EQ(gRecorder.crashes, static_cast<int>(std::size(cases)));
  ::munmap(untrapped, page());
}

TEST_F(TrapTest, ACrashHookThatDoesNotRestoreTheMaskLeavesTheTrapWorking) {
  const auto scope = openScope();
  for (int round = 0; round < 3; ++round) {
    trap_image::Args args{};
    args.Index = trap_image::kCrashNullStore;
    const Outcome result = run(trap_image::kCrash, args, /*saveMask=*/false);
    ASSERT_TRUE(result.crashed);
    sigset_t blocked;
    ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
    EXPECT_FALSE(sigismember(&blocked, SIGSEGV)) << "round " << round;
  }
  gRecorder.log.clear();
  trap_image::Args args{};
  args.Value = 0x33;
  args.Index = 0x3F8;
  const Outcome result = run(trap_image::kPortOutDx8, args, /*saveMask=*/false);
  ASSERT_FALSE(result.crashed) << result.reason;
  EXPECT_THAT(gRecorder.log, ElementsAre(out(0x3F8, 1, 0x33)));
}

// --- the same site again ---------------------------------------------------------

TEST_F(TrapTest, ASiteRunAgainReadsItsOperandsAfresh) {
  // Each site is decoded once per scope; what it reads from the registers
  // (the port in DX, the value in RAX, the MMIO address) is read anew each
  // time it faults.
  gRecorder.ports = {{0x3FD, 0x60}, {0x71, 0x5A}};
  const auto scope = openScope();
  for (const std::uint16_t port : {0x3FD, 0x71, 0x3FD}) {
    trap_image::Args args{};
    args.Index = port;
    ASSERT_FALSE(run(trap_image::kPortInDx8, args).crashed);
    args.Value = port + 1;
    ASSERT_FALSE(run(trap_image::kPortOutDx8, args).crashed);
  }
  EXPECT_THAT(gRecorder.log, ElementsAre(in(0x3FD, 1, 0x60), out(0x3FD, 1, 0xFE), in(0x71, 1, 0x5A), out(0x71, 1, 0x72),
                                         in(0x3FD, 1, 0x60), out(0x3FD, 1, 0xFE)));

  // An MMIO site performed once is still a crash when it next reaches
  // memory outside the trapped ranges.
  void* untrapped = ::mmap(nullptr, page(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(untrapped, MAP_FAILED);
  gRecorder.log.clear();
  trap_image::Args args{};
  args.Index = trap_image::kCrashUntrapped;
  args.Mmio = mmio_;
  ASSERT_FALSE(run(trap_image::kCrash, args).crashed);
  EXPECT_THAT(gRecorder.log, ElementsAre(mmioRead(mmio_ + 0xC, 0xFFFFFFFF)));
  args.Mmio = reinterpret_cast<std::uint64_t>(untrapped);
  const Outcome result = run(trap_image::kCrash, args);
  EXPECT_TRUE(result.crashed);
  EXPECT_THAT(result.reason, ::testing::HasSubstr(fmt::format("address {:#x})", args.Mmio + 0xC)));
  ::munmap(untrapped, page());
}

// --- the installation ------------------------------------------------------------

constexpr std::array<int, 5> kTrappedSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};

struct Installed {
  std::array<struct sigaction, kTrappedSignals.size()> actions{};
  stack_t stack{};

  static Installed now() {
    Installed installed;
    for (std::size_t i = 0; i < kTrappedSignals.size(); ++i) ::sigaction(kTrappedSignals[i], nullptr, &installed.actions[i]);
    ::sigaltstack(nullptr, &installed.stack);
    return installed;
  }
};

TEST_F(TrapTest, InstallsItsHandlersAndStackOnceAndKeepsThemForTheNextScope) {
  Installed first;
  {
    const auto scope = openScope();
    first = Installed::now();
    for (std::size_t i = 0; i < kTrappedSignals.size(); ++i) {
      SCOPED_TRACE(kTrappedSignals[i]);
      EXPECT_TRUE(first.actions[i].sa_flags & SA_ONSTACK);
      EXPECT_TRUE(first.actions[i].sa_flags & SA_SIGINFO);
      EXPECT_TRUE(first.actions[i].sa_flags & SA_NODEFER);
      EXPECT_EQ(first.actions[i].sa_sigaction, first.actions[0].sa_sigaction) << "one handler for every signal";
    }
    EXPECT_FALSE(first.stack.ss_flags & SS_DISABLE);
    EXPECT_GE(first.stack.ss_size, 64u * 1024u);
  }
  // After the scope, and in the next one, the same handler on the same stack.
  for (const char* when : {"between the scopes", "in the next scope"}) {
    SCOPED_TRACE(when);
    std::unique_ptr<TrapScope> next;
    if (std::string_view(when) == "in the next scope") next = openScope();
    const Installed now = Installed::now();
    for (std::size_t i = 0; i < kTrappedSignals.size(); ++i) {
      SCOPED_TRACE(kTrappedSignals[i]);
      EXPECT_EQ(now.actions[i].sa_sigaction, first.actions[i].sa_sigaction);
      EXPECT_EQ(now.actions[i].sa_flags, first.actions[i].sa_flags);
    }
    EXPECT_EQ(now.stack.ss_sp, first.stack.ss_sp);
    EXPECT_EQ(now.stack.ss_size, first.stack.ss_size);
    EXPECT_EQ(now.stack.ss_flags, first.stack.ss_flags);
  }
  // The image is trapped in a later scope as in the first.
  const auto scope = openScope();
  trap_image::Args args{};
  args.Value = 9;
  ASSERT_FALSE(run(trap_image::kPortOutImm8, args).crashed);
  EXPECT_THAT(gRecorder.log, ElementsAre(out(0x80, 1, 9)));
}

sigjmp_buf gOuterJump;
void* gOuterAddress = nullptr;
int gOuterCalls = 0;
int gOtherCalls = 0;

void outerHandler(int, siginfo_t* info, void*) {
  ++gOuterCalls;
  gOuterAddress = info->si_addr;
  siglongjmp(gOuterJump, 1);
}

void otherHandler(int, siginfo_t* info, void*) {
  ++gOtherCalls;
  gOuterAddress = info->si_addr;
  siglongjmp(gOuterJump, 1);
}

void installHandler(void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction action {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGSEGV, &action, nullptr);
}

// Stores to `target` and reports the address the handler that got the
// fault saw (null when the store did not fault).
void* faultAt(void* target) {
  gOuterAddress = nullptr;
  if (sigsetjmp(gOuterJump, 1) == 0) {
    *static_cast<volatile std::uint32_t*>(target) = 1;
  }
  return gOuterAddress;
}

// Reports a failed check of a test run in a child process on its stderr.
int gChildFailures = 0;
void childCheck(bool ok, const std::string& what) {
  if (!ok) {
    ++gChildFailures;
    fmt::print(stderr, "check failed: {}\n", what);
  }
}

// The handlers the trap hands on to are process state: these run in a
// child process of their own, so the handlers they install stay there.
class TrapHandOnTest : public TrapTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TrapTest::SetUp();
  }
};

TEST_F(TrapHandOnTest, FaultsOutsideTheImageGoToThePreviousHandlerDuringAndAfterTheScope) {
  const auto body = [this] {
    void* guard = ::mmap(nullptr, page(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    installHandler(outerHandler);
    {
      const auto scope = openScope();
      // The test's own faults, one of them on the trapped range itself: the
      // trap performs nothing and hands them on.
      for (void* target : {guard, reinterpret_cast<void*>(mmio_ + 0x10)}) {
        childCheck(faultAt(target) == target, fmt::format("the fault at {} reached the previous handler", target));
      }
      childCheck(gOuterCalls == 2, "two faults handed on in the scope");
      childCheck(gRecorder.log.empty() && gRecorder.crashes == 0, "nothing performed, no crash");
      // And the image is still trapped.
      trap_image::Args args{};
      args.Value = 1;
      childCheck(!run(trap_image::kPortOutImm8, args).crashed && gRecorder.log == std::vector<Access>{out(0x80, 1, 1)},
                 "the image's out is performed");
    }
    // With no scope alive every fault is handed on.
    childCheck(faultAt(guard) == guard && gOuterCalls == 3, "a fault after the scope reached the previous handler");
    std::_Exit(gChildFailures == 0 ? 0 : 1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

TEST_F(TrapHandOnTest, AHandlerInstalledBetweenScopesIsTheOneFaultsGoToInTheNext) {
  const auto body = [this] {
    void* guard = ::mmap(nullptr, page(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    installHandler(outerHandler);
    { const auto scope = openScope(); }
    installHandler(otherHandler);
    childCheck(faultAt(guard) == guard && gOtherCalls == 1 && gOuterCalls == 0, "the new handler has the fault");
    {
      const auto scope = openScope();
      struct sigaction current {};
      ::sigaction(SIGSEGV, nullptr, &current);
      childCheck(current.sa_sigaction != otherHandler, "the scope installed the trap's handler again");
      childCheck(faultAt(guard) == guard && gOtherCalls == 2 && gOuterCalls == 0,
                 "a fault outside the image went to the handler installed between the scopes");
      trap_image::Args args{};
      args.Value = 2;
      childCheck(!run(trap_image::kPortOutImm8, args).crashed && gRecorder.log == std::vector<Access>{out(0x80, 1, 2)},
                 "the image's out is performed");
    }
    std::_Exit(gChildFailures == 0 ? 0 : 1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

// An image the death tests open a scope for without building one: the
// faults they make are outside it either way.
class NoImage final : public LoadedImage {
 public:
  [[nodiscard]] EFI_IMAGE_ENTRY_POINT entry() const override { return nullptr; }
  [[nodiscard]] std::string kind() const override { return "efi"; }
  [[nodiscard]] std::filesystem::path path() const override { return {}; }
  [[nodiscard]] std::uintptr_t loadAddress() const override { return 0x10000; }
  [[nodiscard]] std::size_t imageSize() const override { return 0x1000; }
  [[nodiscard]] std::size_t relocationsApplied() const override { return 0; }
  [[nodiscard]] bool containsCode(std::uintptr_t) const override { return false; }
  [[nodiscard]] std::vector<CodeRange> codeRanges() const override { return {}; }
};

void dieWithDefaultHandling(int signal) {
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  ::signal(signal, SIG_DFL);
  void* guard = ::mmap(nullptr, page(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  const NoImage image;
  const TrapScope scope(image, testHooks());
  if (signal == SIGTRAP) {
    asm volatile("int3");
  } else {
    *static_cast<volatile int*>(guard) = 1;
  }
  std::_Exit(0);
}

TEST(TrapDeathTest, AFaultOutsideTheImageStillKillsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(dieWithDefaultHandling(SIGSEGV), ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EXIT(dieWithDefaultHandling(SIGTRAP), ::testing::KilledBySignal(SIGTRAP), "");
}

}  // namespace
}  // namespace qor::emu
