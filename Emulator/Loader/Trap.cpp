// The trap of the firmware image's privileged instructions (see Trap.h):
// the handler's filter of the fault signals, the crash of the image, and
// the scope that maps the MMIO ranges and publishes its state.
//
// In user mode, in/out and cli/sti raise a general-protection fault, which
// Linux delivers as SIGSEGV (si_addr 0); an access to a trapped MMIO page
// is a SIGSEGV with si_addr the address; int3 is a SIGTRAP with RIP past
// the CC byte; hlt and privileged instructions are SIGSEGV, ud2 SIGILL, a
// division fault SIGFPE. The filter sorts these out from the registers in
// the signal context, has what the image asked performed through the hooks,
// and moves RIP past the instruction.
//
// The trap's other jobs each have their source: decoding the instruction
// (TrapDecode.cpp, on the shared InstructionDecoder.h), the cache of
// decoded sites (TrapSites.cpp), performing the access (TrapPerform.cpp),
// the run-ahead loop (TrapRunAhead.cpp, on the interpreter of RunAhead.h),
// the host's memory map (HostMappings.cpp); the alternate signal stack and
// the handler chain belong to the owner of signal handling (Signal/).
//
// Nothing in the handler allocates, locks or formats with the library:
// the scope's state is set up before the scope is published and is not
// changed while it is, but for the table of decoded sites, which only the
// handler writes; the crash reason is formatted by hand into a buffer of
// the state.
#include "Loader/Trap.h"

#include "Loader/HostMappings.h"
#include "Loader/HostPage.h"
#include "Loader/RunAhead.h"
#include "Loader/TrapState.h"
#include "Signal/Sanitizer.h"
#include "Signal/Signals.h"

#include <fmt/format.h>

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qor::emu {
namespace {

// The signals the trap filters: the faults of the image's instructions.
constexpr std::array<int, 5> kSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};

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

[[noreturn]] QOR_LEAVES_SIGNAL_HANDLER void crash(TrapScope::State* state, int signal, siginfo_t* info, void* context, std::uintptr_t pc) {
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

// Performs a string port instruction of the image. A fault of an element's
// memory access is a crash of the image at the instruction, reported as
// the processor would raise it: the signal and address of the access, with
// the registers as far as the instruction got.
QOR_LEAVES_SIGNAL_HANDLER bool performStringInstruction(TrapScope::State* state, const TrappedInstruction& instruction, siginfo_t* info,
                   ucontext_t* context, std::uintptr_t pc) {
  greg_t* registers = context->uc_mcontext.gregs;
  GuardedFault fault;
  switch (trap::performString(state, instruction, registers, fault)) {
    case trap::StringProgress::kFinished:
      ++state->traps;
      registers[REG_RIP] = static_cast<greg_t>(pc + instruction.length);
      if (state->runAhead) trap::runAhead(state, registers);
      return true;
    case trap::StringProgress::kInterrupted:
      ++state->traps;
      return true;
    case trap::StringProgress::kFaulted:
      break;
  }
  siginfo_t memory = *info;
  memory.si_signo = fault.signal;
  memory.si_code = fault.code;
  memory.si_addr = reinterpret_cast<void*>(fault.address);
  crash(state, fault.signal, &memory, context, pc);
}

// The trap's first-chance filter of the fault signals: true when the fault
// was the image's and the trap performed it (or its breakpoint hook
// returned); false to hand the signal on (not the image's, or no scope is
// alive). A fault of the image the trap does not perform is a crash of the
// image: the crash hook leaves the handler.
QOR_LEAVES_SIGNAL_HANDLER bool trapFilter(int signal, siginfo_t* info, ucontext_t* context) {
  TrapScope::State* state = gActiveScope.load(std::memory_order_acquire);
  if (state == nullptr) return false;
  greg_t* registers = context->uc_mcontext.gregs;
  const auto pc = static_cast<std::uintptr_t>(registers[REG_RIP]);
  // int3 reports the address after the breakpoint byte.
  const std::uintptr_t at = signal == SIGTRAP ? pc - 1 : pc;
  const bool fromKernel = info->si_code > 0;
  if (!fromKernel || at < state->imageBegin || at >= state->imageEnd) return false;

  if (signal == SIGTRAP) {
    if (trap::codeBytesAt(state, at) != 0 && *reinterpret_cast<const std::uint8_t*>(at) == 0xCC) {
      state->hooks.breakpoint();
      return true;
    }
    // Another trap inside the image (int 3 in its two-byte form, ...):
    // reported at RIP, past the instruction, as the processor left it.
    crash(state, signal, info, context, pc);
  }
  if (signal == SIGSEGV || signal == SIGBUS) {
    const TrappedInstruction instruction = trap::siteAt(state, pc);
    trap::tTrappedContext = context;
    trap::tRunAheadCpu = nullptr;
    if (instruction.operation == TrappedOperation::kPortInString ||
        instruction.operation == TrappedOperation::kPortOutString) {
      if (signal == SIGSEGV) return performStringInstruction(state, instruction, info, context, pc);
    } else if (trap::perform(state, instruction, signal, info, registers)) {
      ++state->traps;
      registers[REG_RIP] = static_cast<greg_t>(pc + instruction.length);
      if (state->runAhead) trap::runAhead(state, registers);
      trap::tTrappedContext = nullptr;
      trap::tRunAheadCpu = nullptr;
      return true;
    }
    trap::tTrappedContext = nullptr;
  }
  crash(state, signal, info, context, pc);
}

// Registers the trap's filter first in the chain of every signal it
// filters, and the thread's alternate signal stack; throws
// std::system_error.
void installFilter() {
  useAlternateSignalStack();
  for (const int signal : kSignals) addSignalHandler(signal, SignalStage::kFirstChance, trapFilter);
}

}  // namespace

namespace trap {
constinit thread_local const ucontext_t* tTrappedContext = nullptr;
constinit thread_local const CpuRegisters* tRunAheadCpu = nullptr;
}  // namespace trap

bool trappedRegisters(std::uintptr_t& rip, std::uintptr_t& rsp) {
  if (trap::tRunAheadCpu != nullptr) {
    rip = static_cast<std::uintptr_t>(trap::tRunAheadCpu->rip);
    rsp = static_cast<std::uintptr_t>(trap::tRunAheadCpu->gpr[4]);
    return true;
  }
  if (trap::tTrappedContext == nullptr) return false;
  rip = static_cast<std::uintptr_t>(trap::tTrappedContext->uc_mcontext.gregs[REG_RIP]);
  rsp = static_cast<std::uintptr_t>(trap::tTrappedContext->uc_mcontext.gregs[REG_RSP]);
  return true;
}

void prepareTrapThread() {
  static_cast<void>(threadStack());
  keepReservationsWithoutAccess();
}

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
