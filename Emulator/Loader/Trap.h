// The trap of the firmware image's privileged instructions.
//
// While a TrapScope is alive, the image's port I/O (in/out), cli/sti and
// int3 fault in user mode; a signal handler on its own stack confirms the
// faulting instruction lies inside the loaded image's code, performs it
// through the hooks (the emulated bus and interrupt flag) and resumes after
// it. The string forms (ins, outs, with or without rep) are performed
// element by element in the processor's order, each element a port access
// through the hooks as a single in or out would make it, on the memory at
// RDI or RSI, stepped by the direction flag; a fault of that memory is a
// crash of the image. Accesses of the image to the trapped MMIO ranges
// (mapped at their fixed addresses without access rights) are performed
// through the hooks too, so the emulated memory map sees and times them as
// it does for the host image. Any other fault inside the image is handed to
// the crash hook.
//
// The trap is a first-chance filter of the fault signals, registered with
// the owner of signal handling (Signal/Signals.h): a fault whose instruction
// lies outside the image is not the image's, and the filter hands it on
// down the chain (containment's handler in a boot process; the handler that
// was installed before, AddressSanitizer's or a test's; or the default
// action, so the process dies of it as it would without the trap).
//
// The first scope registers the filter and installs the thread's alternate
// signal stack, and they stay after it ends, so the boots of one process
// pay for them once; with no scope alive the filter hands every signal on.
// A scope that finds another handler installed over the owner's since the
// last one installs the owner's again, and that handler becomes the one
// faults that are not the image's go to. A thread that opens a scope keeps
// its stack until it ends.
//
// The owner installs its handlers with SA_NODEFER: the signal stays
// unblocked while a hook runs, so a hook may leave the image with siglongjmp
// whether its sigsetjmp saved the signal mask or not, and the next fault of
// the image is trapped again. The scope belongs to the thread that creates
// it (the alternate signal stack is per thread): run the image on that
// thread. Only one scope may be alive at a time in the process.
//
// The scope reads the image's code ranges when it opens; the handler reads
// only its own copy of them.
#pragma once

#include "Loader/Image.h"

#include <signal.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qor::emu {

struct TrapHooks {
  std::uint32_t (*portRead)(std::uint16_t port, std::uint8_t width) = nullptr;
  void (*portWrite)(std::uint16_t port, std::uint8_t width, std::uint32_t value) = nullptr;
  std::uint32_t (*mmioRead32)(std::uint64_t address) = nullptr;
  void (*mmioWrite32)(std::uint64_t address, std::uint32_t value) = nullptr;
  void (*setInterruptFlag)(std::uint8_t enabled) = nullptr;
  void (*breakpoint)() = nullptr;
  // Must not return (it leaves the image with siglongjmp).
  void (*crash)(const char* reason) = nullptr;
  // Optional: sees the signal and its context just before the crash hook
  // (to keep the registers of the fault). Runs in the signal handler.
  void (*crashContext)(int signal, const siginfo_t* info, const ucontext_t* context) = nullptr;
};

// Inside a port or MMIO hook: the image's instruction pointer and stack
// pointer at the access the trap is performing on this thread (running
// ahead, the interpreter's), where a hook stops the boot. False when no
// access is being performed; meaningful only while a hook runs.
bool trappedRegisters(std::uintptr_t& rip, std::uintptr_t& rsp);

struct MmioRange {
  std::uint64_t base = 0;    // page aligned
  std::uint64_t length = 0;  // multiple of the page size
};

class TrapScope {
 public:
  // Maps each MMIO range at its fixed address without access rights, and
  // registers the trap's filter and the thread's alternate stack where they
  // are not registered yet. A range that is already
  // reserved without access rights (AddressSanitizer's shadow gap holds the
  // chipset windows below 4 GiB) is trapped where it is and left reserved
  // afterwards. Throws std::invalid_argument for a missing hook or a range
  // not page aligned, std::logic_error when another scope is alive, and
  // std::system_error when a range is taken or the set-up fails.
  //
  // With runAhead, the handler goes on executing the image's code after a
  // port access itself, as far as it models it exactly, performing further
  // port accesses through the hooks as their traps would (RunAhead.h); the
  // image sees the same accesses, registers and faults as without it.
  TrapScope(const LoadedImage& image, const TrapHooks& hooks, std::vector<MmioRange> mmio = {},
            bool runAhead = true);
  ~TrapScope();
  TrapScope(const TrapScope&) = delete;
  TrapScope& operator=(const TrapScope&) = delete;

  // The faults of the image's instructions the scope performed so far (one
  // signal each; the accesses made while running ahead are not counted).
  [[nodiscard]] std::uint64_t traps() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Reads now what the scopes of this thread would read from the system (the
// bounds of the thread's stack, the process's reservations without access
// rights): for a thread whose process is about to lose the file system (a
// contained boot process).
void prepareTrapThread();

// What the trap does with the instruction at the faulting address.
enum class TrappedOperation : std::uint8_t {
  kNone,                // not one the trap performs
  kPortIn,              // in AL/AX/EAX, imm8 or DX
  kPortOut,             // out imm8 or DX, AL/AX/EAX
  kInterruptFlag,       // cli (value 0) or sti (value 1)
  kMmioLoad,            // mov r32, m32
  kMmioStore,           // mov m32, r32
  kMmioStoreImmediate,  // mov m32, imm32
  kPortInString,        // insb/insw/insd, rep or not: port DX into [RDI]
  kPortOutString,       // outsb/outsw/outsd, rep or not: [RSI] out to port DX
};

struct TrappedInstruction {
  TrappedOperation operation = TrappedOperation::kNone;
  std::uint8_t length = 0;    // bytes, prefixes included
  std::uint8_t width = 0;     // access width in bytes
  bool portInDx = false;      // port in DX rather than an immediate
  std::uint8_t port = 0;      // the imm8 port
  std::uint8_t reg = 0;       // register number 0-15 (RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8-R15)
  std::uint32_t value = 0;    // imm32 of a store, the flag of cli/sti
  bool repeat = false;        // a string instruction with rep (F3h or F2h): RCX elements
  bool address32 = false;     // a string instruction with 67h: ESI/EDI and ECX, 32-bit
  std::uint8_t segment = 0;   // the source segment of outs: kFlatSegment, kFsSegment, kGsSegment
};

// The source segments of outs the trap tells apart: in 64-bit mode ES, CS,
// SS and DS have base 0; FS and GS have the thread's bases.
constexpr std::uint8_t kFlatSegment = 0;
constexpr std::uint8_t kFsSegment = 1;
constexpr std::uint8_t kGsSegment = 2;

// Decodes the instruction the trap performs from the bytes at the faulting
// address (at most `available` of them are read). Safe in a signal handler.
[[nodiscard]] TrappedInstruction decodeTrappedInstruction(const std::uint8_t* code, std::size_t available) noexcept;

}  // namespace qor::emu
