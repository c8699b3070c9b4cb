// One port access of each image, side by side: the firmware image's `in`
// trapped by the signal handler and performed on the emulated machine,
// against the host image's bridge call into the same machine. Both read the
// line-status register of the first UART, the register a transmitting
// serial console polls; identical reads fold into one trace record, so the
// trace stays one record however long the run.
//
// The floor under the trapped access is the kernel's: a general-protection
// fault delivered as SIGSEGV to a handler that only steps over the `in`
// and returns; PortAccessSignalFloor measures it on its own.
//
// The trapped access runs in the loader's test image (built for the
// benchmark by the same toolchain as the firmware image): its entry, called
// with the case "in al, dx", performs exactly one `in` and returns. The
// burst figures run its loop of reads.
#include "Images/TrapImageAbi.h"
#include "Loader/Image.h"
#include "Loader/Trap.h"
#include "Machine/Machine.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/resource.h>
#include <ucontext.h>

#include <csetjmp>
#include <cstdint>
#include <limits>
#include <memory>

namespace {

constexpr std::uint16_t kLineStatus = 0x3FD;

qor::emu::Machine* gBenchMachine = nullptr;
sigjmp_buf gBenchCrash;

std::uint32_t benchPortRead(std::uint16_t port, std::uint8_t width) { return gBenchMachine->portRead(port, width); }
void benchPortWrite(std::uint16_t port, std::uint8_t width, std::uint32_t value) {
  gBenchMachine->portWrite(port, width, value);
}
std::uint32_t benchMmioRead(std::uint64_t address) { return gBenchMachine->mmioRead32(address); }
void benchMmioWrite(std::uint64_t address, std::uint32_t value) { gBenchMachine->mmioWrite32(address, value); }
void benchInterruptFlag(std::uint8_t enabled) { gBenchMachine->setInterruptFlag(enabled != 0); }
void benchBreakpoint() { gBenchMachine->breakpoint(); }
[[noreturn]] void benchCrash(const char*) { siglongjmp(gBenchCrash, 1); }

// Where a trapped access spends its time, from the process's user and
// system times over the run: user_ns is the handler and the hook (and the
// image's few instructions), sys_ns the kernel's delivery and return.
class CpuSplit {
 public:
  CpuSplit() { ::getrusage(RUSAGE_SELF, &start_); }
  void report(benchmark::State& state) const {
    rusage end{};
    ::getrusage(RUSAGE_SELF, &end);
    const auto ns = [](const timeval& a, const timeval& b) {
      return static_cast<double>(b.tv_sec - a.tv_sec) * 1e9 + static_cast<double>(b.tv_usec - a.tv_usec) * 1e3;
    };
    const auto iterations = static_cast<double>(state.iterations());
    if (iterations == 0) return;
    state.counters["user_ns"] = ns(start_.ru_utime, end.ru_utime) / iterations;
    state.counters["sys_ns"] = ns(start_.ru_stime, end.ru_stime) / iterations;
  }

 private:
  rusage start_{};
};

// A machine that never runs out of virtual time.
std::unique_ptr<qor::emu::Machine> benchMachine() {
  qor::emu::MachineConfig config;
  config.budgetNs = std::numeric_limits<std::uint64_t>::max();
  return std::make_unique<qor::emu::Machine>(config);
}

// The trap's hooks, onto the benchmark machine.
qor::emu::TrapHooks benchHooks() {
  qor::emu::TrapHooks hooks;
  hooks.portRead = benchPortRead;
  hooks.portWrite = benchPortWrite;
  hooks.mmioRead32 = benchMmioRead;
  hooks.mmioWrite32 = benchMmioWrite;
  hooks.setInterruptFlag = benchInterruptFlag;
  hooks.breakpoint = benchBreakpoint;
  hooks.crash = benchCrash;
  return hooks;
}

// The host image's side: IoRead8 is a call through the bridge.
void PortAccessHostBridge(benchmark::State& state) {
  const auto machine = benchMachine();
  gBenchMachine = machine.get();
  std::uint32_t (*volatile read)(std::uint16_t, std::uint8_t) = benchPortRead;
  for (auto _ : state) {
    benchmark::DoNotOptimize(read(kLineStatus, 1));
  }
  gBenchMachine = nullptr;
}

// Enters the loader's test image with a case, over and over, under the
// trap; `accesses` port accesses per entry. Counters: the traps taken per
// access, and (with more than one access per entry) the time per access.
void TrappedCase(benchmark::State& state, std::uint64_t selected, std::uint64_t value, std::uint64_t accesses,
                 bool runAhead) {
  std::unique_ptr<qor::emu::LoadedImage> image;
  try {
    image = qor::emu::loadPeImage(QOR_TRAP_BENCH_IMAGE);
  } catch (const qor::emu::ImageError& error) {
    state.SkipWithError(error.what());
    return;
  }
  const auto machine = benchMachine();
  gBenchMachine = machine.get();
  const qor::emu::TrapHooks hooks = benchHooks();
  {
    const qor::emu::TrapScope scope(*image, hooks, {}, runAhead);
    const auto entry = image->entry();
    trap_image::Args args{};
    args.Value = value;
    args.Index = kLineStatus;
    auto* handle = reinterpret_cast<EFI_HANDLE>(selected);
    auto* table = reinterpret_cast<EFI_SYSTEM_TABLE*>(&args);
    if (sigsetjmp(gBenchCrash, 1) == 0) {
      const CpuSplit split;
      for (auto _ : state) {
        benchmark::DoNotOptimize(entry(handle, table));
      }
      split.report(state);
      const auto total = static_cast<double>(state.iterations() * accesses);
      if (total > 0) state.counters["traps_per_access"] = static_cast<double>(scope.traps()) / total;
      if (accesses > 1) {
        state.counters["per_access"] = benchmark::Counter(static_cast<double>(accesses),
                                                          benchmark::Counter::kIsIterationInvariantRate |
                                                              benchmark::Counter::kInvert);
      }
    } else {
      state.SkipWithError("the test image crashed");
    }
  }
  gBenchMachine = nullptr;
}

// The firmware image's side: `in al, dx` faults and the trap performs it;
// one trap per access (the code after it returns to the host at once, so
// the trap's run-ahead has nothing to run).
void PortAccessTrapped(benchmark::State& state) { TrappedCase(state, trap_image::kPortInDx8, 0, 1, true); }

// 256 reads of the line-status register in a loop of plain register code
// (a console's poll loop): the trap runs ahead over the loop after the
// first read, so one trap serves about 50 reads; per_access is the time of
// one read within the burst. ..._OneTrapEach: the same loop, one trap per
// read.
constexpr std::uint64_t kBurstReads = 256;
void PortAccessInBurst(benchmark::State& state) {
  TrappedCase(state, trap_image::kPortBurst, kBurstReads, kBurstReads, true);
}
void PortAccessInBurst_OneTrapEach(benchmark::State& state) {
  TrappedCase(state, trap_image::kPortBurst, kBurstReads, kBurstReads, false);
}

// The kernel's part alone: `in al, dx` of the benchmark's own code faults,
// and a handler with the trap's flags steps over its one byte.
void stepOverIn(int, siginfo_t*, void* context) {
  static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP] += 1;
}

void PortAccessSignalFloor(benchmark::State& state) {
  struct sigaction floor {};
  floor.sa_sigaction = stepOverIn;
  floor.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&floor.sa_mask);
  struct sigaction saved {};
  ::sigaction(SIGSEGV, &floor, &saved);
  const CpuSplit split;
  for (auto _ : state) {
    std::uint8_t value = 0;
    asm volatile("inb %%dx, %%al" : "=a"(value) : "d"(kLineStatus), "a"(0) : "memory");
    benchmark::DoNotOptimize(value);
  }
  split.report(state);
  ::sigaction(SIGSEGV, &saved, nullptr);
}

// What a boot of the firmware image pays around its accesses: loading a
// fresh copy of the image (read, check, map, relocate, protect, unmap), and
// opening and closing the trap over it.
void LoadEfiImage(benchmark::State& state) {
  for (auto _ : state) {
    auto image = qor::emu::loadPeImage(QOR_DEFAULT_EFI_IMAGE);
    benchmark::DoNotOptimize(image->loadAddress());
  }
}

// The host image's counterpart: dlopen and dlclose of a fresh copy.
void LoadHostImage(benchmark::State& state) {
  for (auto _ : state) {
    auto image = qor::emu::loadHostImage(QOR_DEFAULT_HOST_IMAGE);
    benchmark::DoNotOptimize(image->loadAddress());
  }
}

void TrapScopeOpenClose(benchmark::State& state) {
  const auto image = qor::emu::loadPeImage(QOR_DEFAULT_EFI_IMAGE);
  const qor::emu::TrapHooks hooks = benchHooks();
  for (auto _ : state) {
    const qor::emu::TrapScope scope(*image, hooks);
  }
}

BENCHMARK(LoadEfiImage)->Unit(benchmark::kMicrosecond);
BENCHMARK(LoadHostImage)->Unit(benchmark::kMicrosecond);
BENCHMARK(TrapScopeOpenClose)->Unit(benchmark::kMicrosecond);
BENCHMARK(PortAccessSignalFloor)->Unit(benchmark::kNanosecond);
BENCHMARK(PortAccessHostBridge)->Unit(benchmark::kNanosecond);
BENCHMARK(PortAccessTrapped)->Unit(benchmark::kNanosecond);
BENCHMARK(PortAccessInBurst)->Unit(benchmark::kMicrosecond);
BENCHMARK(PortAccessInBurst_OneTrapEach)->Unit(benchmark::kMicrosecond);

}  // namespace
