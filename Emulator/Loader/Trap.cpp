// The trap of the firmware image's privileged instructions (see Trap.h).
//
// In user mode, in/out and cli/sti raise a general-protection fault, which
// Linux delivers as SIGSEGV (si_addr 0); an access to a trapped MMIO page
// is a SIGSEGV with si_addr the address; int3 is a SIGTRAP with RIP past
// the CC byte; hlt and privileged instructions are SIGSEGV, ud2 SIGILL, a
// division fault SIGFPE. The handler sorts these out from the registers in
// the signal context, performs what the image asked through the hooks, and
// moves RIP past the instruction.
//
// A boot polls a few dozen instruction sites thousands of times, so each
// site is decoded once per scope: the handler keeps the decoded instruction
// in a fixed table of the scope's state keyed by its address (the image's
// code is read-only and the scope's image does not change), and checks the
// image's code ranges only when it decodes. The signal stack and the
// handlers stay installed from the first scope on (per thread for the
// stack); between scopes the handler hands every signal on.
//
// Nothing in the handler allocates, locks or formats with the library:
// the scope's state is set up before the scope is published and is not
// changed while it is, but for the table of decoded sites, which only the
// handler writes; the crash reason is formatted by hand into a buffer of
// the state.
#include "Loader/Trap.h"
#include "Loader/HostPage.h"

#include "Loader/RunAhead.h"
#include "Signal/Registers.h"
#include "Signal/Signals.h"

#include <fmt/format.h>

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qor::emu {
namespace {

// The signals the trap filters: the faults of the image's instructions.
constexpr std::array<int, 5> kSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
constexpr std::size_t kMaxInstructionLength = 15;

}  // namespace

// A decoded instruction the trap performs, by its address.
struct DecodedSite {
  std::uintptr_t pc = 0;  // 0: free
  TrappedInstruction instruction;
};

// Sites decoded per scope; the firmware image has a few dozen.
constexpr std::size_t kSiteCacheSize = 512;
constexpr std::size_t kSiteProbes = 8;

struct TrapScope::State {
  struct TrappedRange {
    MmioRange range;
    bool mapped = false;  // mapped by the scope (false: found reserved)
  };

  std::uintptr_t imageBegin = 0;
  std::uintptr_t imageEnd = 0;
  std::vector<CodeRange> code;
  std::vector<CodeRange> writable;  // the image's writable sections (see runAhead)
  TrapHooks hooks;
  std::vector<TrappedRange> ranges;
  bool active = false;
  bool runAhead = false;
  std::uint64_t traps = 0;  // written by the handler only
  // The opening thread's stack (see runAhead).
  std::uintptr_t stackLow = 0;
  std::uintptr_t stackTop = 0;

  std::array<DecodedSite, kSiteCacheSize> sites{};
  char reason[192] = {};

  ~State();
};

namespace {

std::atomic<TrapScope::State*> gActiveScope{nullptr};

// Appends text to the reason buffer; always leaves it NUL-terminated.
class ReasonWriter {
 public:
  ReasonWriter(char* buffer, std::size_t size) : buffer_(buffer), size_(size) { buffer_[0] = '\0'; }

  ReasonWriter& text(const char* s) {
    while (*s != '\0' && used_ + 1 < size_) buffer_[used_++] = *s++;
    buffer_[used_] = '\0';
    return *this;
  }

  ReasonWriter& hex(std::uint64_t value) {
    char digits[17];
    std::size_t count = 0;
    do {
      digits[count++] = "0123456789abcdef"[value & 0xF];
      value >>= 4;
    } while (value != 0);
    text("0x");
    while (count > 0 && used_ + 1 < size_) buffer_[used_++] = digits[--count];
    buffer_[used_] = '\0';
    return *this;
  }

 private:
  char* buffer_;
  std::size_t size_;
  std::size_t used_ = 0;
};

[[noreturn]] void crash(TrapScope::State* state, int signal, siginfo_t* info, void* context, std::uintptr_t pc) {
  ReasonWriter(state->reason, sizeof(state->reason))
      .text("crash of the image at offset ")
      .hex(pc - state->imageBegin)
      .text(" (")
      .text(knownSignalName(signal))
      .text(", address ")
      .hex(reinterpret_cast<std::uintptr_t>(info->si_addr))
      .text(")");
  if (state->hooks.crashContext != nullptr) {
    state->hooks.crashContext(signal, info, static_cast<const ucontext_t*>(context));
  }
  state->hooks.crash(state->reason);
  // The crash hook must not return; if it does, the process dies of the
  // signal as it would have without the trap.
  raiseWithDefaultAction(signal);
  ::_exit(128 + signal);
}

bool inTrappedRange(const TrapScope::State* state, std::uint64_t address, std::uint64_t length) {
  for (const auto& trapped : state->ranges) {
    const MmioRange& range = trapped.range;
    if (address >= range.base && address - range.base <= range.length && length <= range.length - (address - range.base)) {
      return true;
    }
  }
  return false;
}

// The bytes of image code from `address` to the end of its code range, or 0
// when the address is not in the image's code.
std::size_t codeBytesAt(const TrapScope::State* state, std::uintptr_t address) {
  for (const CodeRange& range : state->code) {
    if (address >= range.begin && address < range.end) return range.end - address;
  }
  return 0;
}

std::size_t siteSlot(std::uintptr_t pc) { return (pc ^ (pc >> 10)) & (kSiteCacheSize - 1); }

const TrappedInstruction* cachedSite(const TrapScope::State* state, std::uintptr_t pc) {
  for (std::size_t probe = 0, slot = siteSlot(pc); probe < kSiteProbes; ++probe, slot = (slot + 1) & (kSiteCacheSize - 1)) {
    const DecodedSite& site = state->sites[slot];
    if (site.pc == pc) return &site.instruction;
    if (site.pc == 0) return nullptr;
  }
  return nullptr;
}

// Remembers a decoded site; a full neighbourhood just leaves it uncached.
void cacheSite(TrapScope::State* state, std::uintptr_t pc, const TrappedInstruction& instruction) {
  for (std::size_t probe = 0, slot = siteSlot(pc); probe < kSiteProbes; ++probe, slot = (slot + 1) & (kSiteCacheSize - 1)) {
    DecodedSite& site = state->sites[slot];
    if (site.pc == 0) {
      site.instruction = instruction;
      std::atomic_signal_fence(std::memory_order_release);
      site.pc = pc;
      return;
    }
  }
}

// The instruction at pc: from the cache, or decoded from the image's code
// once and cached. kNone when pc is not in the image's code or the
// instruction is none the trap performs.
TrappedInstruction siteAt(TrapScope::State* state, std::uintptr_t pc) {
  if (const TrappedInstruction* cached = cachedSite(state, pc)) return *cached;
  const std::size_t available = std::min(codeBytesAt(state, pc), kMaxInstructionLength);
  if (available == 0) return {};
  const TrappedInstruction decoded = decodeTrappedInstruction(reinterpret_cast<const std::uint8_t*>(pc), available);
  if (decoded.operation != TrappedOperation::kNone) cacheSite(state, pc, decoded);
  return decoded;
}

// Performs a port instruction (in or out) on RAX and the port in DX or the
// instruction.
void performPort(TrapScope::State* state, const TrappedInstruction& instruction, std::uint64_t& rax,
                 std::uint64_t rdx) {
  const auto port = instruction.portInDx ? static_cast<std::uint16_t>(rdx & 0xFFFF)
                                         : static_cast<std::uint16_t>(instruction.port);
  if (instruction.operation == TrappedOperation::kPortIn) {
    const std::uint32_t value = state->hooks.portRead(port, instruction.width);
    if (instruction.width == 1) {
      rax = (rax & ~0xFFull) | (value & 0xFFu);
    } else if (instruction.width == 2) {
      rax = (rax & ~0xFFFFull) | (value & 0xFFFFu);
    } else {
      rax = value;
    }
  } else {
    const std::uint64_t mask = instruction.width == 1 ? 0xFFu : instruction.width == 2 ? 0xFFFFu : 0xFFFFFFFFu;
    state->hooks.portWrite(port, instruction.width, static_cast<std::uint32_t>(rax & mask));
  }
}

// Performs a trapped MMIO access (mov r32, m32; mov m32, r32; mov m32,
// imm32) at `address` on the value of the instruction's register.
void performMmio(TrapScope::State* state, const TrappedInstruction& instruction, std::uintptr_t address,
                 std::uint64_t& reg) {
  if (instruction.operation == TrappedOperation::kMmioLoad) {
    reg = state->hooks.mmioRead32(address);
  } else if (instruction.operation == TrappedOperation::kMmioStore) {
    state->hooks.mmioWrite32(address, static_cast<std::uint32_t>(reg));
  } else {
    state->hooks.mmioWrite32(address, instruction.value);
  }
}

// Performs a port access, cli/sti or a trapped MMIO access of the image;
// false when the instruction is none of these.
bool perform(TrapScope::State* state, const TrappedInstruction& instruction, int signal, siginfo_t* info,
             greg_t* registers) {
  auto& rax = registers[REG_RAX];
  switch (instruction.operation) {
    case TrappedOperation::kPortIn:
    case TrappedOperation::kPortOut: {
      auto raw = static_cast<std::uint64_t>(rax);
      performPort(state, instruction, raw, static_cast<std::uint64_t>(registers[REG_RDX]));
      rax = static_cast<greg_t>(raw);
      return true;
    }
    case TrappedOperation::kInterruptFlag:
      state->hooks.setInterruptFlag(static_cast<std::uint8_t>(instruction.value));
      return true;
    case TrappedOperation::kMmioLoad:
    case TrappedOperation::kMmioStore:
    case TrappedOperation::kMmioStoreImmediate: {
      const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
      if (signal != SIGSEGV || !inTrappedRange(state, address, instruction.width)) return false;
      auto& slot = registers[kRegisterSlots[instruction.reg]];
      auto raw = static_cast<std::uint64_t>(slot);
      performMmio(state, instruction, address, raw);
      slot = static_cast<greg_t>(raw);
      return true;
    }
    case TrappedOperation::kNone:
      break;
  }
  return false;
}

// Instructions the trap executes itself after a trapped access before it
// returns to the image, at most: an image spinning in code the interpreter
// models gets back to native execution (and so within the watchdog's
// reach) after this many.
constexpr std::size_t kRunAheadLimit = 16384;

// Goes on executing the image's code after a performed trapped access, on the
// signal context's registers: the instructions the interpreter models and
// further port accesses, cli/sti and trapped MMIO accesses, performed
// through the hooks as their traps would.
// Stops before the first instruction that is neither, that lies outside
// the image's code, that reads memory outside the image and the stack,
// pushes outside the stack or stores outside the image's writable sections,
// and after kRunAheadLimit instructions; the image then resumes natively
// there.
//
// The stack is the thread's own from kStackReach below the image's stack
// pointer up to its top, and nothing when the stack pointer is not in the
// thread's stack. A thread's stack is mapped whole; the process's first
// stack grows on access, for the handler's access as for the image's own,
// and is mapped from the stack pointer up.
constexpr std::uintptr_t kStackReach = 64 * 1024;

// Hands the interpreted registers back to the signal context.
void finishRunAhead(const CpuRegisters& cpu, greg_t* registers) {
  for (std::size_t i = 0; i < kRegisterSlots.size(); ++i) {
    registers[kRegisterSlots[i]] = static_cast<greg_t>(cpu.gpr[i]);
  }
  registers[REG_RIP] = static_cast<greg_t>(cpu.rip);
  registers[REG_EFL] = static_cast<greg_t>(cpu.rflags);
}

void runAhead(TrapScope::State* state, greg_t* registers) {
  CpuRegisters cpu;
  for (std::size_t i = 0; i < kRegisterSlots.size(); ++i) {
    cpu.gpr[i] = static_cast<std::uint64_t>(registers[kRegisterSlots[i]]);
  }
  cpu.rip = static_cast<std::uint64_t>(registers[REG_RIP]);
  cpu.rflags = static_cast<std::uint64_t>(registers[REG_EFL]);
  const std::uint64_t stackPointer = cpu.gpr[4];
  std::array<CodeRange, 2> readable{};
  std::size_t readableCount = 0;
  readable[readableCount++] = {state->imageBegin, state->imageEnd};
  CodeRange stack{};
  if (stackPointer >= state->stackLow && stackPointer <= state->stackTop) {
    stack = {std::max(state->stackLow, stackPointer > kStackReach ? stackPointer - kStackReach : 0), state->stackTop};
    readable[readableCount++] = stack;
  }
  const std::span<const CodeRange> memory(readable.data(), readableCount);

  for (std::size_t count = 0; count < kRunAheadLimit; ++count) {
    const auto at = static_cast<std::uintptr_t>(cpu.rip);
    const std::size_t available = std::min(codeBytesAt(state, at), kMaxInstructionLength);
    if (available == 0) break;
    const auto* code = reinterpret_cast<const std::uint8_t*>(at);
    if (interpretInstruction(code, available, cpu, memory, stack, state->writable) == StepResult::kExecuted) continue;
    // The hooks may leave the image (a hang, a crash): nothing of the
    // signal context is needed after that.
    const TrappedInstruction instruction = siteAt(state, at);
    switch (instruction.operation) {
      case TrappedOperation::kPortIn:
      case TrappedOperation::kPortOut:
        performPort(state, instruction, cpu.gpr[0], cpu.gpr[2]);
        break;
      case TrappedOperation::kInterruptFlag:
        state->hooks.setInterruptFlag(static_cast<std::uint8_t>(instruction.value));
        break;
      case TrappedOperation::kMmioLoad:
      case TrappedOperation::kMmioStore:
      case TrappedOperation::kMmioStoreImmediate: {
        // The access the processor would fault on: its address computed as
        // the processor computes it, and inside a trapped range.
        std::uint64_t address = 0;
        if (!memoryOperandAddress(code, instruction.length, cpu, address) ||
            !inTrappedRange(state, address, instruction.width)) {
          return finishRunAhead(cpu, registers);
        }
        performMmio(state, instruction, static_cast<std::uintptr_t>(address), cpu.gpr[instruction.reg]);
        break;
      }
      case TrappedOperation::kNone:
        return finishRunAhead(cpu, registers);
    }
    cpu.rip += instruction.length;
  }
  finishRunAhead(cpu, registers);
}

// The trap's first-chance filter of the fault signals: true when the fault
// was the image's and the trap performed it (or its breakpoint hook
// returned); false to hand the signal on (not the image's, or no scope is
// alive). A fault of the image the trap does not perform is a crash of the
// image: the crash hook leaves the handler.
bool trapFilter(int signal, siginfo_t* info, ucontext_t* context) {
  TrapScope::State* state = gActiveScope.load(std::memory_order_acquire);
  if (state == nullptr) return false;
  greg_t* registers = context->uc_mcontext.gregs;
  const auto pc = static_cast<std::uintptr_t>(registers[REG_RIP]);
  // int3 reports the address after the breakpoint byte.
  const std::uintptr_t at = signal == SIGTRAP ? pc - 1 : pc;
  const bool fromKernel = info->si_code > 0;
  if (!fromKernel || at < state->imageBegin || at >= state->imageEnd) return false;

  if (signal == SIGTRAP) {
    if (codeBytesAt(state, at) != 0 && *reinterpret_cast<const std::uint8_t*>(at) == 0xCC) {
      state->hooks.breakpoint();
      return true;
    }
    // Another trap inside the image (int 3 in its two-byte form, ...):
    // reported at RIP, past the instruction, as the processor left it.
    crash(state, signal, info, context, pc);
  }
  if (signal == SIGSEGV || signal == SIGBUS) {
    const TrappedInstruction instruction = siteAt(state, pc);
    if (perform(state, instruction, signal, info, registers)) {
      ++state->traps;
      registers[REG_RIP] = static_cast<greg_t>(pc + instruction.length);
      if (state->runAhead) runAhead(state, registers);
      return true;
    }
  }
  crash(state, signal, info, context, pc);
}

// The bounds of a thread's own stack (not the signal stack), read at its
// first scope: they do not change while the thread runs. Empty when they
// cannot be read; the trap then runs ahead without the stack.
struct ThreadStack {
  std::uintptr_t low = 0;
  std::uintptr_t top = 0;
  bool read = false;
};

constinit thread_local ThreadStack tThreadStack;

ThreadStack threadStack() {
  if (!tThreadStack.read) {
    tThreadStack.read = true;
    pthread_attr_t attributes;
    if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
      void* low = nullptr;
      std::size_t size = 0;
      if (::pthread_attr_getstack(&attributes, &low, &size) == 0) {
        tThreadStack.low = reinterpret_cast<std::uintptr_t>(low);
        tThreadStack.top = tThreadStack.low + size;
      }
      ::pthread_attr_destroy(&attributes);
    }
  }
  return tThreadStack;
}

// Registers the trap's filter first in the chain of every signal it
// filters, and the thread's alternate signal stack; throws
// std::system_error.
void installFilter() {
  useAlternateSignalStack();
  for (const int signal : kSignals) addSignalHandler(signal, SignalStage::kFirstChance, trapFilter);
}

// The ranges of /proc/self/maps that cover [base, base + length) without
// access rights, as a reservation the scope can trap in place.
bool reservedWithoutAccess(std::uint64_t base, std::uint64_t length) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  std::uint64_t cursor = base;
  const std::uint64_t end = base + length;
  while (cursor < end && std::getline(maps, line)) {
    std::istringstream fields(line);
    std::uint64_t begin = 0;
    std::uint64_t stop = 0;
    char dash = 0;
    std::string perms;
    if (!(fields >> std::hex >> begin >> dash >> stop >> perms)) continue;
    if (stop <= cursor || begin > cursor) continue;
    if (perms.rfind("---", 0) != 0) return false;
    cursor = stop;
  }
  return cursor >= end;
}

}  // namespace

TrapScope::State::~State() {
  if (active) gActiveScope.store(nullptr, std::memory_order_release);
  for (const TrappedRange& trapped : ranges) {
    if (trapped.mapped) ::munmap(reinterpret_cast<void*>(trapped.range.base), trapped.range.length);
  }
}

TrapScope::TrapScope(const LoadedImage& image, const TrapHooks& hooks, std::vector<MmioRange> mmio, bool runAhead)
    : state_(std::make_unique<State>()) {
  if (hooks.portRead == nullptr || hooks.portWrite == nullptr || hooks.mmioRead32 == nullptr ||
      hooks.mmioWrite32 == nullptr || hooks.setInterruptFlag == nullptr || hooks.breakpoint == nullptr ||
      hooks.crash == nullptr) {
    throw std::invalid_argument("the trap needs every hook");
  }
  const std::uint64_t page = hostPageSize();
  std::sort(mmio.begin(), mmio.end(), [](const MmioRange& a, const MmioRange& b) { return a.base < b.base; });
  for (std::size_t i = 0; i < mmio.size(); ++i) {
    const MmioRange& range = mmio[i];
    if (range.length == 0 || range.base % page != 0 || range.length % page != 0 || range.base + range.length < range.base) {
      throw std::invalid_argument(
          fmt::format("MMIO range [{:#x}, +{:#x}) is not whole pages", range.base, range.length));
    }
    if (i > 0 && mmio[i - 1].base + mmio[i - 1].length > range.base) {
      throw std::invalid_argument(fmt::format("MMIO range at {:#x} overlaps the one before it", range.base));
    }
  }

  State& state = *state_;
  state.imageBegin = image.loadAddress();
  state.imageEnd = image.loadAddress() + image.imageSize();
  state.code = image.codeRanges();
  state.writable = image.writableRanges();
  state.hooks = hooks;
  state.runAhead = runAhead;
  const ThreadStack stack = threadStack();
  state.stackLow = stack.low;
  state.stackTop = stack.top;

  // Claimed first: nothing else is touched while another scope is alive.
  // The handler reads the state only once the claim is published, and the
  // state is not changed after that but for the cache of decoded sites,
  // which only the handler writes.
  State* expected = nullptr;
  if (!gActiveScope.compare_exchange_strong(expected, &state, std::memory_order_acq_rel)) {
    throw std::logic_error("another trap scope is alive");
  }
  state.active = true;

  for (const MmioRange& range : mmio) {
    void* address = ::mmap(reinterpret_cast<void*>(range.base), range.length, PROT_NONE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
    if (address == MAP_FAILED) {
      const int error = errno;
      if (error == EEXIST && reservedWithoutAccess(range.base, range.length)) {
        state.ranges.push_back({range, false});
        continue;
      }
      throw std::system_error(error, std::generic_category(),
                              fmt::format("cannot map the MMIO range [{:#x}, +{:#x})", range.base, range.length));
    }
    if (reinterpret_cast<std::uint64_t>(address) != range.base) {
      ::munmap(address, range.length);
      throw std::system_error(EEXIST, std::generic_category(),
                              fmt::format("the MMIO range at {:#x} could not be mapped at its address", range.base));
    }
    state.ranges.push_back({range, true});
  }

  installFilter();
}

TrapScope::~TrapScope() = default;

std::uint64_t TrapScope::traps() const { return state_->traps; }

}  // namespace qor::emu
