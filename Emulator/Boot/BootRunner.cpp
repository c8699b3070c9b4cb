// The boot runner: loads the image (or puts the kept one back as its load
// left it), enters it on the emulated firmware with the firmware's context
// installed, lets the consumer read what the image installed, and turns
// everything into the boot record.
#include "Boot/Boot.h"
#include "Coverage/LineProbe.h"
#include "Boot/LiveBoot.h"

#include "Boot/BootAbort.h"
#include "Boot/Bridge.h"
#include "Boot/Consumer.h"
#include "Boot/ImageChoice.h"
#include "Boot/ImageCall.h"
#include "Contain/Contain.h"
#include "Contain/SystemCallFilter.h"
#include "Contain/Watchdog.h"
#include "Boot/DebuggerStop.h"
#include "Loader/HostMappings.h"
#include "Loader/Image.h"
#include "Loader/Trap.h"
#include "Signal/Sanitizer.h"
#include "Signal/Signals.h"
#include "Symbols/ImageSymbols.h"
#include "Symbols/Unwind.h"
#include "Text/Printable.h"

#include <EmulatorBridge.h>

#include <fmt/format.h>

#include <malloc.h>
#include <pthread.h>
#include <sys/syscall.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <map>
#include <cstdio>
#include <filesystem>
#include <set>
#include <utility>

namespace qor::emu {

namespace {

// State of the boot in progress; one boot at a time per process.
sigjmp_buf gAbortJump;
std::uintptr_t gAbortLanding = 0;  // where a jump from a signal handler leaves from (leaveSignalHandler)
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

// The image's stack where the boot stopped, kept where it stopped (in the
// signal handler or hook, before the jump back to the boot runner reuses
// it): the words from the stack pointer up to the thread's stack top, at
// most 16 KiB. The frames of the outcome are read from it after the boot.
constexpr std::size_t kStopStackWords = 2048;
std::array<std::uint64_t, kStopStackWords> gStopStack{};
std::size_t gStopStackWords = 0;
std::uintptr_t gStopStackPc = 0;
bool gStopStackPcKnown = false;
bool gStopStackPcIsReturn = false;
bool gHaveStopStack = false;
// The boot thread's stack, read when the boot starts; whether the image is
// the PE image the trap runs.
std::uintptr_t gThreadStackLow = 0;
std::uintptr_t gThreadStackTop = 0;
bool gTrappedImage = false;

// The thread's bounds as the trap read them once (reading them again would
// read /proc/self/maps, which a contained process cannot open).
void readThreadStack() {
  const ThreadStack stack = threadStack();
  gThreadStackLow = stack.low;
  gThreadStackTop = stack.top;
}

// Word by word, outside the sanitizer's view: the words between frames are
// its red zones.
QOR_NO_SANITIZE_ADDRESS void keepStopStack(std::uintptr_t pc, bool pcKnown, std::uintptr_t sp) {
  gHaveStopStack = false;
  if (sp < gThreadStackLow || sp >= gThreadStackTop || (sp & 7) != 0) return;
  const std::size_t words = std::min<std::size_t>(kStopStackWords, (gThreadStackTop - sp) / 8);
  const auto* from = reinterpret_cast<const volatile std::uint64_t*>(sp);
  for (std::size_t i = 0; i < words; ++i) gStopStack[i] = from[i];
  gStopStackWords = words;
  gStopStackPc = pc;
  gStopStackPcKnown = pcKnown;
  gStopStackPcIsReturn = false;
  gHaveStopStack = true;
}

void keepStopStack(const ucontext_t& context, std::uintptr_t pc) {
  keepStopStack(pc, true, static_cast<std::uintptr_t>(context.uc_mcontext.gregs[REG_RSP]));
}

[[noreturn]] QOR_LEAVES_SIGNAL_HANDLER void crashHook(const char* reason) { abortBoot(OutcomeKind::Crashed, reason); }

// The registers of a fault the trap found inside the image's code.
void crashContextHook(int signal, const siginfo_t* info, const ucontext_t* context) {
  CrashFrame frame;
  frame.signal = signal;
  frame.code = info->si_code;
  frame.address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  captureRegisters(*context, frame);
  gCrash = frame;
  gHaveCrash = true;
  keepStopStack(*context, static_cast<std::uintptr_t>(context->uc_mcontext.gregs[REG_RIP]));
}

// The watchdog interrupted the image's own code: stop the boot there.
bool watchdogInImage(std::uintptr_t pc) { return gInProgress && gImage != nullptr && gImage->containsCode(pc); }

[[noreturn]] QOR_LEAVES_SIGNAL_HANDLER void watchdogStop(std::uintptr_t pc, std::uintptr_t sp) {
  char reason[sizeof(gAbortReason)];
  {
    const std::string text = fmt::format("the host-time watchdog ({} ms) expired with the image at offset {:#x}",
                                         Watchdog::limitMs(), pc - gImage->loadAddress());
    std::snprintf(reason, sizeof(reason), "%s", text.c_str());
  }
  gStopPc = pc;
  keepStopStack(pc, true, sp);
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
// image: a system call the filter refused (made by the image's code or by
// host code the image jumped to), a fault of its code, or a fault at an
// address that is no code of the host (the image jumped there). A fault
// inside the host's own code is left to the containment, which reports it
// and ends the process: the host's state cannot be trusted any more.
QOR_LEAVES_SIGNAL_HANDLER void onFatalSignal(int signal, siginfo_t* info, ucontext_t* context) {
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
    // The instruction is the one before the address the kernel reports:
    // the image's own, or one of the host's the image jumped to (the filter
    // does not ask where a call comes from, so that makes no difference).
    keepStopStack(*context, call >= 2 ? call - 2 : call);
    describeAddress(where, sizeof(where), call >= 2 ? call - 2 : call);
    const bool leaving = endsProcess(number, info->si_arch);
    char named[96];
    describeSystemCall(named, sizeof(named), number, info->si_arch);
    std::snprintf(reason, sizeof(reason), "refused system call %s at %s; it was not made", named, where);
    gCrash = frame;
    gHaveCrash = true;
    abortBoot(leaving ? OutcomeKind::Exited : OutcomeKind::Crashed, reason);
  }
  if (gImage->containsCode(pc) || !isHostCode(pc)) {
    describeAddress(where, sizeof(where), pc);
    std::snprintf(reason, sizeof(reason), "crash of the image: %s at address 0x%lx, instruction at %s",
                  signalName(signal).c_str(), static_cast<unsigned long>(frame.address), where);
    keepStopStack(*context, pc);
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

// The symbols of the images a process readied for its contained boots, read
// then (by image file and symbol file; null where there are none).
std::map<std::pair<std::string, std::string>, std::shared_ptr<const symbols::ImageSymbols>>& preparedSymbols() {
  static std::map<std::pair<std::string, std::string>, std::shared_ptr<const symbols::ImageSymbols>> prepared;
  return prepared;
}

// An image's symbols: those read before containment in a process that boots
// only its kept images (it cannot read a file), else from the files.
std::shared_ptr<const symbols::ImageSymbols> symbolsOf(const std::string& image, const std::string& symbolsPath) {
  if (keptImagesOnly()) {
    const auto found = preparedSymbols().find({image, symbolsPath});
    return found != preparedSymbols().end() ? found->second : nullptr;
  }
  return symbols::cachedImageSymbols(image, symbolsPath);
}

// The image's frames where the boot stopped, from the stack kept there.
void addKeptStopFrames(Outcome& outcome, const ImageInfo& image, const std::string& symbolsPath) {
  if (!gHaveStopStack) return;
  StoppedImageStack stack;
  stack.loadAddress = image.loadAddress;
  stack.imageSize = image.size;
  if (gStopStackPcKnown) stack.pc = gStopStackPc;
  stack.pcIsReturn = gStopStackPcIsReturn;
  stack.words = std::span<const std::uint64_t>(gStopStack.data(), gStopStackWords);
  addStopFrames(outcome, image.path, symbolsPath, stack);
}

// The images a process readied for its contained boots, by the name a boot
// gives them.
std::map<std::string, ImageChoice>& preparedImages() {
  static std::map<std::string, ImageChoice> prepared;
  return prepared;
}

// The sizes of their files then (a contained process cannot look at one).
std::map<std::string, std::uint64_t>& preparedFileSizes() {
  static std::map<std::string, std::uint64_t> sizes;
  return sizes;
}

// The image a boot loads: once the process boots only its kept images, the
// one it resolved then (resolving a path again would look at the file
// system, which a contained process cannot).
ImageChoice imageFor(const std::string& image) {
  if (keptImagesOnly()) {
    const auto& prepared = preparedImages();
    const auto found = prepared.find(image);
    if (found == prepared.end()) {
      throw ImageError(fmt::format("{}: this boot process boots only the images it loaded before it was contained",
                                   printable(image, 256)));
    }
    return found->second;
  }
  return chooseImage(image);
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
  const ImageChoice choice = imageFor(options.image);
  const std::string& path = choice.path;
  const bool pe = choice.pe;

  BootState state;
  auto machine = std::make_shared<Machine>(scenario.machine);
  Firmware firmware(scenario.firmware);
  // Load after the machine and firmware exist, so the image is released
  // first (its destructor unmaps the image) when the boot ends.
  std::unique_ptr<LoadedImage> image = pe ? keptPeImage(path) : loadHostImage(path);
  BootRecord rec;
  rec.scenario = scenario.source;
  rec.image = {image->kind(), path, image->loadAddress(), image->imageSize(), image->relocationsApplied()};
  if (const auto prepared = preparedFileSizes().find(path); prepared != preparedFileSizes().end()) {
    rec.image.fileSize = prepared->second;
  } else if (std::error_code error; !path.empty() && !keptImagesOnly()) {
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
  gHaveStopStack = false;
  gTrappedImage = pe;
  static thread_local const bool stackRead = (readThreadStack(), true);
  static_cast<void>(stackRead);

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
    debug::waitForDebugger(*image, gThreadStackTop);
  }
  watchdog.emplace(options.watchdogMs.value_or(scenario.run.watchdogMs.value_or(Watchdog::defaultLimitMs())),
                   watchdogHooks);

  // A boot that is left by siglongjmp hands back MXCSR and the x87 control
  // word as the signal handler had them, not as the caller did: they are put
  // back at the landing point (a call that returns puts them back itself).
  const FloatingPointControl callerControl = floatingPointControl();
  // Everything below may be left by siglongjmp from a hang or a crash.
  // Only trivially destructible state is created between here and the
  // landing point.
  // A coverage run's breakpoints go in just before the image runs and come
  // out as soon as it stopped, so between boots its code is the load's.
  coverage::plantLineProbe(*image);
  gAbortLanding = landingBelowCaller();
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
    setFloatingPointControl(callerControl);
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
  if (state.outcome != OutcomeKind::Ran) {
    addKeptStopFrames(rec.outcome, rec.image, options.symbols);
  }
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

// Of the image's symbols (none: the outcome then names offsets only);
// the reason names the innermost frame.
void addStopFrames(Outcome& outcome, const std::string& imagePath, const std::string& symbolsPath,
                   const StoppedImageStack& stopped) {
  const auto found = symbolsOf(imagePath, symbolsPath);
  if (!found) return;
  symbols::StoppedStack stack;
  stack.loadAddress = stopped.loadAddress;
  stack.pcKnown = stopped.pc && *stopped.pc >= stopped.loadAddress && *stopped.pc - stopped.loadAddress < stopped.imageSize;
  stack.pc = stack.pcKnown ? *stopped.pc - stopped.loadAddress : 0;
  stack.pcIsReturn = stack.pcKnown && stopped.pcIsReturn;
  stack.words = stopped.words;
  const auto addresses = symbols::unwindStack(found->file, found->table, stack, found->entry);
  const auto frames = symbols::sourceFrames(found->table, addresses, !stack.pcKnown || stack.pcIsReturn);
  if (frames.empty()) return;
  std::vector<StopFrame> out;
  out.reserve(frames.size());
  for (const auto& f : frames) out.push_back({f.address, f.where.function, f.where.file, f.where.line});
  const StopFrame& top = out.front();
  if (outcome.reason && (!top.function.empty() || !top.file.empty())) {
    *outcome.reason += fmt::format(" (in {}{})", top.function.empty() ? "?" : top.function,
                                   top.file.empty() ? std::string() : fmt::format(" at {}:{}", top.file, top.line));
  }
  outcome.frames = std::move(out);
}

void keepStackOfStopInEmulator(std::uintptr_t returnAddress) {
  if (gTrappedImage) {
    // The trap performs the image's access: the image's registers are the
    // ones it performs it with.
    std::uintptr_t rip = 0;
    std::uintptr_t rsp = 0;
    if (trappedRegisters(rip, rsp)) keepStopStack(rip, true, rsp);
    return;
  }
  // The host image called the emulator: its call returns to
  // `returnAddress`, and its frames are above this one.
  keepStopStack(returnAddress, returnAddress != 0, reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
  gStopStackPcIsReturn = true;
}

QOR_LEAVES_SIGNAL_HANDLER void abortBoot(OutcomeKind outcome, const char* reason) {
  debug::interceptAbort(outcome, reason);
  gAbortKind = outcome;
  std::snprintf(gAbortReason, sizeof(gAbortReason), "%s", reason);
  gInProgress = false;
  fatalHandlerLeft();
  leaveSignalHandler(gAbortJump, gAbortLanding);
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

namespace {

// Loads an image and releases it (the loaders keep what they loaded last),
// and reads its symbols.
void prepareImage(const std::string& name, const std::string& symbolsPath) {
  const ImageChoice choice = chooseImage(name);
  preparedSymbols()[{choice.path, symbolsPath}] = symbols::cachedImageSymbols(choice.path, symbolsPath);
  if (choice.pe) {
    static_cast<void>(keptPeImage(choice.path));
  } else {
    static_cast<void>(loadHostImage(choice.path));
  }
  preparedImages()[name] = choice;
  std::error_code error;
  if (const auto bytes = std::filesystem::file_size(choice.path, error); !error) {
    preparedFileSizes()[choice.path] = bytes;
  }
}

}  // namespace

void prepareContainedBoots(const std::vector<std::string>& images, const std::vector<std::string>& ifLoadable,
                           const std::string& symbolsPath) {
  keepFreedHeapForNextBoot();
  for (const std::string& name : ifLoadable) {
    try {
      prepareImage(name, {});
    } catch (const ImageError&) {
      // Not booted then: a boot that asks for it is refused, naming it.
    }
  }
  for (const std::string& name : images) {
    prepareImage(name, symbolsPath);
  }
  prepareTrapThread();
  bootKeptImagesOnly();
}

LiveBoot bootLive(const Scenario& scenario, const BootOptions& options) {
  LiveBoot live;
  live.record = bootImage(scenario, options, &live.machine);
  return live;
}

}  // namespace qor::emu
