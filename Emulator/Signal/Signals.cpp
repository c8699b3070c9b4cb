// The one owner of the process's signal handling (see Signals.h).
//
// Each signal has a chain of a few handlers in two stages, kept in plain
// arrays: a registration writes the handler before it publishes the new
// count, and the dispatcher reads no further than the count it sees, so a
// signal that comes while a handler registers sees the chain before or
// after it, never half of it.
#include "Signal/Signals.h"

#include "Signal/GuardedAccess.h"
#include "Signal/Sanitizer.h"

#include <fmt/format.h>

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>

#if defined(QOR_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace qor::emu {
namespace {

constexpr std::size_t kAltStackSize = 1u << 20;
constexpr std::size_t kChainLength = 4;
constexpr int kFlags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;

struct Stage {
  std::array<SignalHandler, kChainLength> handlers{};
  std::atomic<std::size_t> count{0};
};

struct Chain {
  std::array<Stage, 2> stages{};  // by SignalStage
  int extraFlags = 0;
  // The handler installed before the dispatcher: signals no handler takes
  // go to it. Written only while a handler registers.
  struct sigaction previous {};
};

constinit std::array<Chain, NSIG> gChains{};

// The thread's alternate signal stack, for the dispatcher: plain data, so
// reading it in a signal handler runs no initialisation.
constinit thread_local std::uint8_t* tSignalStackBase = nullptr;

}  // namespace

void raiseWithDefaultAction(int signal) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
}

namespace {

// Hands a signal no handler took to whoever had it before the dispatcher.
void passOn(int signal, siginfo_t* info, void* context) {
  const struct sigaction& previous = gChains[static_cast<std::size_t>(signal)].previous;
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    if (previous.sa_sigaction != nullptr) {
      previous.sa_sigaction(signal, info, context);
      return;
    }
  } else if (previous.sa_handler == SIG_IGN) {
    // An ignored signal stays ignored, but a fault of an instruction
    // cannot be ignored: it would fault again forever.
    if (info->si_code <= 0 || signal == SIGTRAP) return;
  } else if (previous.sa_handler != SIG_DFL) {
    previous.sa_handler(signal);
    return;
  }
  raiseWithDefaultAction(signal);
}

// The installed handler of every registered signal. Under AddressSanitizer
// a handler that left an earlier signal with siglongjmp leaves the poisoned
// frames of that signal on the alternate stack; they are cleared before
// anything reads the new frame, whoever the signal goes to.
QOR_NO_SANITIZE_ADDRESS
void dispatch(int signal, siginfo_t* info, void* context) {
#if defined(QOR_ASAN)
  if (tSignalStackBase != nullptr) {
    __asan_unpoison_memory_region(tSignalStackBase, kAltStackSize);
  } else {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp != nullptr && (current.ss_flags & SS_DISABLE) == 0) {
      __asan_unpoison_memory_region(current.ss_sp, current.ss_size);
    }
  }
#endif
  if (signal <= 0 || signal >= NSIG) return;
  auto* uc = static_cast<ucontext_t*>(context);
  // A fault of a guarded access is the access's to report, nobody else's.
  if (recoverGuardedAccess(signal, info, uc)) return;
  Chain& chain = gChains[static_cast<std::size_t>(signal)];
  for (Stage& stage : chain.stages) {
    const std::size_t count = stage.count.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i) {
      if (stage.handlers[i](signal, info, uc)) return;
    }
  }
  passOn(signal, info, context);
}

// The alternate signal stack of a thread, with a guard page below it.
class ThreadSignalStack {
 public:
  ThreadSignalStack() = default;
  ThreadSignalStack(const ThreadSignalStack&) = delete;
  ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

  ~ThreadSignalStack() {
    if (mapping_ == nullptr) return;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == stack_ && (current.ss_flags & SS_ONSTACK) == 0) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      ::sigaltstack(&off, nullptr);
    }
    tSignalStackBase = nullptr;
    ::munmap(mapping_, mappingSize_);
  }

  // Maps the stack on first use and installs it unless it is the thread's
  // alternate stack already; throws std::system_error.
  void install() {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (mapping_ == nullptr) {
      void* mapping = ::mmap(nullptr, kAltStackSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mapping == MAP_FAILED) {
        throw std::system_error(errno, std::generic_category(), "cannot map the signal stack");
      }
      ::mprotect(mapping, page, PROT_NONE);
      mapping_ = mapping;
      mappingSize_ = kAltStackSize + page;
      stack_ = static_cast<std::uint8_t*>(mapping) + page;
      tSignalStackBase = stack_;
    }
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == stack_ && current.ss_size == kAltStackSize &&
        (current.ss_flags & SS_DISABLE) == 0) {
      return;
    }
    stack_t ours{};
    ours.ss_sp = stack_;
    ours.ss_size = kAltStackSize;
    ours.ss_flags = 0;
    if (::sigaltstack(&ours, nullptr) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot install the signal stack");
    }
  }

 private:
  void* mapping_ = nullptr;
  std::size_t mappingSize_ = 0;
  std::uint8_t* stack_ = nullptr;
};

thread_local ThreadSignalStack tSignalStack;

}  // namespace

void addSignalHandler(int signal, SignalStage stage, SignalHandler handler, int extraFlags) {
  if (signal <= 0 || signal >= NSIG || handler == nullptr) {
    throw std::invalid_argument(fmt::format("no handler can be added for signal {}", signal));
  }
  Chain& chain = gChains[static_cast<std::size_t>(signal)];
  Stage& handlers = chain.stages[static_cast<std::size_t>(stage)];
  bool listed = false;
  const std::size_t count = handlers.count.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < count; ++i) listed = listed || handlers.handlers[i] == handler;
  if (!listed && count == kChainLength) {
    throw std::length_error(fmt::format("the chain of signal {} is full", signal));
  }
  const int flags = kFlags | chain.extraFlags | extraFlags;

  struct sigaction current {};
  if (::sigaction(signal, nullptr, &current) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot read the signal handler");
  }
  const bool isOurs = (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == dispatch;
  if (!isOurs || (current.sa_flags & flags) != flags) {
    // A handler installed over the dispatcher since the last registration
    // is the one signals no handler takes go to from now on.
    const struct sigaction before = chain.previous;
    if (!isOurs) chain.previous = current;
    struct sigaction ours {};
    ours.sa_sigaction = dispatch;
    ours.sa_flags = flags;
    sigemptyset(&ours.sa_mask);
    if (::sigaction(signal, &ours, nullptr) != 0) {
      const int error = errno;
      chain.previous = before;
      throw std::system_error(error, std::generic_category(), "cannot install the signal handler");
    }
    chain.extraFlags |= extraFlags;
  }
  if (!listed) {
    handlers.handlers[count] = handler;
    handlers.count.store(count + 1, std::memory_order_release);
  }
}

void useAlternateSignalStack() { tSignalStack.install(); }

#if defined(QOR_ASAN)
namespace {

// The jump itself, on the thread's stack: the sanitizer resets the shadow
// of the frames it leaves.
[[noreturn]] void jumpFromLanding(void* target) { siglongjmp(static_cast<__jmp_buf_tag*>(target), 1); }

// Calls `landing(argument)` with the stack pointer at `stackTop` (no frame
// above it for an unwinder to follow); it does not return.
[[noreturn]] QOR_LEAVES_SIGNAL_HANDLER void runOnStack(std::uintptr_t stackTop, void (*landing)(void*),
                                                       void* argument) {
  asm volatile(
      "mov %0, %%rsp\n\t"
      "xor %%ebp, %%ebp\n\t"
      "call *%1\n\t"
      "ud2"
      :
      : "r"(stackTop & ~std::uintptr_t{15}), "r"(landing), "D"(argument)
      : "memory");
  __builtin_unreachable();
}

}  // namespace
#endif

__attribute__((noinline)) std::uintptr_t landingBelowCaller() {
  // This function's frame lies below the caller's; the landing lies below
  // this one, with room for what a call leaves under its frame.
  constexpr std::uintptr_t kBelow = 512;
  return (reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) - kBelow) & ~std::uintptr_t{15};
}

QOR_LEAVES_SIGNAL_HANDLER void leaveSignalHandler(sigjmp_buf target, std::uintptr_t landing) {
#if defined(QOR_ASAN)
  stack_t current{};
  if (landing != 0 && ::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_ONSTACK) != 0) {
    runOnStack(landing, jumpFromLanding, target);
  }
#else
  static_cast<void>(landing);
#endif
  siglongjmp(target, 1);
}

std::size_t alternateSignalStackSize() { return kAltStackSize; }

const char* knownSignalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    case SIGABRT: return "SIGABRT";
    case SIGKILL: return "SIGKILL";
    default: return nullptr;
  }
}

std::string signalName(int signal) {
  const char* known = knownSignalName(signal);
  return known != nullptr ? std::string(known) : fmt::format("signal {}", signal);
}

}  // namespace qor::emu
