// The boot runner: loads the image (or puts the kept one back as its load
// left it), enters it on the emulated firmware with the firmware's context
// installed, lets the consumer read what the image installed, and turns
// everything into the boot record.
#include "Boot/Boot.h"
#include "Coverage/LineProbe.h"
#include "Boot/LiveBoot.h"

#include "Boot/BootAbort.h"
#include "Boot/BootFirmware.h"
#include "Boot/Bridge.h"
#include "Boot/Consumer.h"
#include "Boot/ImageChoice.h"
#include "Boot/ImageCall.h"
#include "Contain/Contain.h"
#include "Contain/Watchdog.h"
#include "Boot/DebuggerStop.h"
#include "Loader/Image.h"
#include "Loader/Trap.h"

#include <EmulatorBridge.h>

#include <fmt/format.h>

#include <malloc.h>
#include <sys/syscall.h>

#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <set>
#include <utility>

namespace qor::emu {

namespace {

// State of the boot in progress; one boot at a time per process.
sigjmp_buf gAbortJump;
bool gInProgress = false;
OutcomeKind gAbortKind = OutcomeKind::Hung;
char gAbortReason[512] = {};
// The image being booted, for the watchdog's and the fatal hook's "is this
// instruction the image's" (both ask in a signal handler).
const LoadedImage* gImage = nullptr;
// What the boot showed of the instruction and registers that ended it.
bool gHaveCrash = false;
CrashFrame gCrash;
std::optional<std::uint64_t> gStopPc;

[[noreturn]] void crashHook(const char* reason) { abortBoot(OutcomeKind::Crashed, reason); }

// The registers of a fault the trap found inside the image's code.
void crashContextHook(int signal, const siginfo_t* info, const ucontext_t* context) {
  CrashFrame frame;
  frame.signal = signal;
  frame.code = info->si_code;
  frame.address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  captureRegisters(*context, frame);
  gCrash = frame;
  gHaveCrash = true;
}

// The watchdog interrupted the image's own code: stop the boot there.
bool watchdogInImage(std::uintptr_t pc) { return gInProgress && gImage != nullptr && gImage->containsCode(pc); }

[[noreturn]] void watchdogStop(std::uintptr_t pc) {
  char reason[sizeof(gAbortReason)];
  {
    const std::string text = fmt::format("the host-time watchdog ({} ms) expired with the image at offset {:#x}",
                                         Watchdog::limitMs(), pc - gImage->loadAddress());
    std::snprintf(reason, sizeof(reason), "%s", text.c_str());
  }
  gStopPc = pc;
  abortBoot(OutcomeKind::Hung, reason);
}

// Where an instruction address lies, for a crash reason.
void describeAddress(char* out, std::size_t size, std::uintptr_t address) {
  if (gImage != nullptr && address >= gImage->loadAddress() && address < gImage->loadAddress() + gImage->imageSize()) {
    std::snprintf(out, size, "image offset 0x%lx", static_cast<unsigned long>(address - gImage->loadAddress()));
  } else {
    std::snprintf(out, size, "0x%lx, outside the image", static_cast<unsigned long>(address));
  }
}

// A fatal signal in a contained boot process. The boot is stopped (and
// reported with everything it did so far) when the signal came from the
// image: a system call of its code, a fault of its code, or a fault at an
// address that is no code of the host (the image jumped there). A fault
// inside the host's own code is left to the containment, which reports it
// and ends the process: the host's state cannot be trusted any more.
void onFatalSignal(int signal, siginfo_t* info, ucontext_t* context) {
  if (!gInProgress || gImage == nullptr) {
    return;
  }
  const auto pc = static_cast<std::uintptr_t>(context->uc_mcontext.gregs[REG_RIP]);
  CrashFrame frame;
  frame.signal = signal;
  frame.code = info->si_code;
  frame.address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  captureRegisters(*context, frame);
  char where[96];
  char reason[sizeof(gAbortReason)];
  if (signal == SIGSYS) {
    const int number = info->si_syscall;
    const auto call = reinterpret_cast<std::uintptr_t>(info->si_call_addr);
    frame.syscall = number;
    frame.address = call;
    describeAddress(where, sizeof(where), call >= 2 ? call - 2 : call);
    const bool leaving = number == SYS_exit || number == SYS_exit_group;
    std::snprintf(reason, sizeof(reason), "the image made system call %d%s at %s; it was not made", number,
                  number == SYS_exit ? " (exit)" : number == SYS_exit_group ? " (exit_group)" : "", where);
    gCrash = frame;
    gHaveCrash = true;
    abortBoot(leaving ? OutcomeKind::Exited : OutcomeKind::Crashed, reason);
  }
  if (gImage->containsCode(pc) || !isHostCode(pc)) {
    describeAddress(where, sizeof(where), pc);
    std::snprintf(reason, sizeof(reason), "crash of the image: %s at address 0x%lx, instruction at %s",
                  signalName(signal).c_str(), static_cast<unsigned long>(frame.address), where);
    gCrash = frame;
    gHaveCrash = true;
    abortBoot(OutcomeKind::Crashed, reason);
  }
}

// A process boots one image after another (a sweep worker, the benchmarks,
// the tests), and each boot allocates and frees the same few hundred KiB: the
// trace, its copy in the record, the firmware's tables and pool. By default
// glibc returns a freed top of the heap past 128 KiB to the kernel and serves
// blocks past its mmap threshold with mmap, so every boot faulted those pages
// in afresh, zero-filled: some 170 page faults per serial-heavy boot, near
// half its host time. The heap of a booting process keeps its freed memory
// for the next boot instead (set once, for the whole process).
void keepFreedHeapForNextBoot() {
  static const bool kept = [] {
    constexpr int kMmapThreshold = 32 << 20;  // glibc's own ceiling for its adaptive threshold
    constexpr int kTrimThreshold = 64 << 20;
    return mallopt(M_MMAP_THRESHOLD, kMmapThreshold) != 0 && mallopt(M_TRIM_THRESHOLD, kTrimThreshold) != 0;
  }();
  static_cast<void>(kept);
}

// Pages of the chipset window the firmware image reaches by MMIO.
std::vector<MmioRange> chipsetWindowPages(const MachineConfig& config) {
  const std::uint32_t base = config.chipset.windowBase & 0xFFFFFF00u;
  if (base == 0 || base == 0xFFFFFF00u) {
    return {};
  }
  std::set<std::uint64_t> pages;
  for (std::uint32_t offset : {ChipsetWindow::kReg2770Offset, ChipsetWindow::kReg2774Offset}) {
    const std::uint32_t address = base + offset;  // a 32-bit sum, as the hook forms it
    pages.insert(address & ~0xFFFull);
  }
  std::vector<MmioRange> ranges;
  for (auto page : pages) {
    ranges.push_back({page, 0x1000});
  }
  return ranges;
}

// The last access of the boot, as the register a hung boot was polling.
std::optional<std::string> lastAccessOf(const Machine& machine) {
  const auto& trace = machine.trace();
  if (trace.empty()) {
    return std::nullopt;
  }
  const auto& t = trace.back();
  return fmt::format("{} {:#x} {} ({})", traceOpName(t.op), t.location,
                     fmt::format("{:#0{}x}", t.value, t.width * 2 + 2), t.device);
}

// The outcome of a finished boot: how it ended, and what it showed of the
// instruction and registers that ended it.
Outcome outcomeOf(OutcomeKind kind, const std::string& abortReason, const std::optional<std::string>& spoiledPointer,
                  const Machine& machine) {
  Outcome outcome;
  outcome.kind = kind;
  if (kind != OutcomeKind::Ran) {
    outcome.reason = abortReason;
  } else if (spoiledPointer) {
    // The entry returned, but the image left the consumer a pointer it could
    // not follow: a fault of the image, as a wild pointer in the image is.
    outcome.kind = OutcomeKind::Crashed;
    outcome.reason = "the image handed the consumer a bad pointer: " + *spoiledPointer;
  }
  if (kind == OutcomeKind::Hung) {
    outcome.lastAccess = lastAccessOf(machine);
    outcome.instructionPointer = gStopPc;
  }
  if (kind != OutcomeKind::Ran && gHaveCrash) {
    outcome.instructionPointer = gCrash.registers[0];
    outcome.signal = gCrash.signal;
    outcome.faultAddress = gCrash.address;
    std::map<std::string, std::uint64_t> registers;
    for (std::size_t i = 0; i < kRegisterNames.size(); ++i) {
      registers[kRegisterNames[i]] = gCrash.registers[i];
    }
    outcome.registers = std::move(registers);
    if (kind == OutcomeKind::Exited && gCrash.syscall >= 0) {
      outcome.exitCode = static_cast<int>(gCrash.registers[7]);  // rdi: the status it asked for
    }
  }
  return outcome;
}

// What a boot keeps across the jump out of the image: plain state only.
struct BootState {
  OutcomeKind outcome = OutcomeKind::Ran;
  EFI_STATUS entryStatus = EFI_SUCCESS;
  bool entryReturned = false;
  ConsumerResult consumer;
};

BootRecord bootImage(const Scenario& scenario, const BootOptions& options, std::shared_ptr<Machine>* keepMachine) {
  keepFreedHeapForNextBoot();
  const ImageChoice choice = chooseImage(options.image);
  const std::string& path = choice.path;
  const bool pe = choice.pe;

  BootState state;
  auto machine = std::make_shared<Machine>(scenario.machine);
  Firmware firmware(firmwareConfigOf(scenario));
  // Load after the machine and firmware exist, so the image is released
  // first (its destructor unmaps the image) when the boot ends.
  std::unique_ptr<LoadedImage> image = pe ? keptPeImage(path) : loadHostImage(path);
  BootRecord rec;
  rec.scenario = scenario.source;
  rec.image = {image->kind(), path, image->loadAddress(), image->imageSize(), image->relocationsApplied()};
  if (std::error_code error; !path.empty()) {
    if (const auto bytes = std::filesystem::file_size(path, error); !error) {
      rec.image.fileSize = bytes;
    }
  }

  Firmware::Activation active(firmware);
  setBridgeMachine(machine.get());
  firmware.events().setClock([m = machine.get()] { return m->nowNs(); });
  gImage = image.get();
  gHaveCrash = false;
  gStopPc.reset();

  std::optional<TrapScope> trap;
  if (pe) {
    TrapHooks hooks;
    hooks.portRead = QorEmuPortRead;
    hooks.portWrite = QorEmuPortWrite;
    hooks.mmioRead32 = QorEmuMmioRead32;
    hooks.mmioWrite32 = QorEmuMmioWrite32;
    hooks.setInterruptFlag = QorEmuSetInterruptFlag;
    hooks.breakpoint = QorEmuBreakpoint;
    hooks.crash = crashHook;
    hooks.crashContext = crashContextHook;
    trap.emplace(*image, hooks, chipsetWindowPages(scenario.machine), scenario.run.runAhead);
  }

  if (contained()) {
    setFatalHook(onFatalSignal);
  }
  WatchdogHooks watchdogHooks;
  watchdogHooks.inImage = watchdogInImage;
  watchdogHooks.stopInImage = watchdogStop;
  std::optional<Watchdog> watchdog;
  if (options.waitForDebugger) {
    debug::waitForDebugger(*image);
  }
  watchdog.emplace(options.watchdogMs.value_or(scenario.run.watchdogMs.value_or(Watchdog::defaultLimitMs())),
                   watchdogHooks);

  // Everything below may be left by siglongjmp from a hang or a crash.
  // Only trivially destructible state is created between here and the
  // landing point.
  // A coverage run's breakpoints go in just before the image runs and come
  // out as soon as it stopped, so between boots its code is the load's.
  coverage::plantLineProbe(*image);
  if (sigsetjmp(gAbortJump, 1) == 0) {
    gInProgress = true;
    firmware.setPhase(Phase::Entry);
    state.entryStatus = callImage(ImageCall::Entry, image->entry(), firmware.imageHandle(), firmware.systemTable());
    state.entryReturned = true;
    firmware.events().add(EntryEvent{.status = state.entryStatus});
    if (options.afterEntry) {
      options.afterEntry(firmware, *image);
    }
    consume(firmware, scenario.consumer, *image, state.consumer);
    gInProgress = false;
  } else {
    state.outcome = gAbortKind;
  }
  coverage::removeLineProbe();
  watchdog.reset();
  setFatalHook(nullptr);

  trap.reset();
  setBridgeMachine(nullptr);
  gImage = nullptr;
  if (state.outcome == OutcomeKind::Ran) {
    machine->checkEndOfBoot();
  } else {
    machine->settle();
  }
  rec.outcome = outcomeOf(state.outcome, gAbortReason, state.consumer.spoiledPointer, *machine);
  if (state.entryReturned) {
    rec.entryStatus = state.entryStatus;
  }
  rec.consumer = std::move(state.consumer.view);
  rec.events = firmware.events().events();
  rec.eventTimesNs = firmware.events().times();
  rec.database = firmware.database();
  rec.pool = firmware.pool();
  rec.finalTpl = firmware.tpl();
  rec.hobList = firmware.hobListInfo();
  rec.calls = firmware.calls();
  rec.faults = firmware.faults();
  for (const auto& f : machine->faults()) {
    rec.faults.push_back(f);
  }
  rec.machine = machine->snapshot();
  if (keepMachine != nullptr) {
    *keepMachine = std::move(machine);
  }
  return rec;
}

}  // namespace

bool bootInProgress() { return gInProgress; }

void abortBoot(OutcomeKind outcome, const char* reason) {
  debug::interceptAbort(outcome, reason);
  gAbortKind = outcome;
  std::snprintf(gAbortReason, sizeof(gAbortReason), "%s", reason);
  gInProgress = false;
  fatalHandlerLeft();
  siglongjmp(gAbortJump, 1);
}

const char* imageCallName(ImageCall call) {
  switch (call) {
    case ImageCall::Entry:
      return "the entry";
    case ImageCall::GetVersion:
      return "GetVersion";
    case ImageCall::GetVrSettingList:
      return "GetVrSettingList";
    case ImageCall::SetDebugMask:
      return "SetDebugMask";
    case ImageCall::GetDebugMask:
      return "GetDebugMask";
  }
  return "a call into the image";
}

void imageBrokeConvention(ImageCall call, const ImageCallResult& result) {
  char reason[sizeof(gAbortReason)];
  {
    const std::string text = fmt::format("{} returned with {} changed (callee-saved in the Microsoft x64 convention)",
                                         imageCallName(call), describeClobbers(result));
    std::snprintf(reason, sizeof(reason), "%s", text.c_str());
  }
  abortBoot(OutcomeKind::Crashed, reason);
}

std::string imagePathFor(const std::string& image) { return chooseImage(image).path; }

BootRecord boot(const Scenario& scenario, const BootOptions& options) { return bootImage(scenario, options, nullptr); }

LiveBoot bootLive(const Scenario& scenario, const BootOptions& options) {
  LiveBoot live;
  live.record = bootImage(scenario, options, &live.machine);
  return live;
}

}  // namespace qor::emu
