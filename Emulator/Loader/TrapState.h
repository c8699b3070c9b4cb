// The trap's own view of an open scope (see Trap.h), shared by the sources
// of the trap's jobs: the state its handler reads, the decoded-site cache,
// and the functions one job calls in another. Not for use outside the trap.
#pragma once

#include "Loader/Image.h"
#include "Loader/Trap.h"
#include "Signal/GuardedAccess.h"

#include <signal.h>
#include <ucontext.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qor::emu {

struct CpuRegisters;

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

namespace trap {

inline constexpr std::size_t kMaxInstructionLength = 15;

// The bytes of image code from `address` to the end of its code range, or 0
// when the address is not in the image's code.
inline std::size_t codeBytesAt(const TrapScope::State* state, std::uintptr_t address) {
  for (const CodeRange& range : state->code) {
    if (address >= range.begin && address < range.end) return range.end - address;
  }
  return 0;
}

// The instruction at pc: from the scope's cache of decoded sites, or
// decoded from the image's code once and cached (TrapSites.cpp). kNone when
// pc is not in the image's code or the instruction is none the trap
// performs.
TrappedInstruction siteAt(TrapScope::State* state, std::uintptr_t pc);

// True when the `length` bytes at `address` lie in one trapped MMIO range
// (TrapPerform.cpp).
bool inTrappedRange(const TrapScope::State* state, std::uint64_t address, std::uint64_t length);

// Performs a port instruction (in or out) on RAX and the port in DX or the
// instruction (TrapPerform.cpp).
void performPort(TrapScope::State* state, const TrappedInstruction& instruction, std::uint64_t& rax,
                 std::uint64_t rdx);

// Performs a trapped MMIO access at `address` on the value of the
// instruction's register (TrapPerform.cpp).
void performMmio(TrapScope::State* state, const TrappedInstruction& instruction, std::uintptr_t address,
                 std::uint64_t& reg);

// Performs a port access, cli/sti or a trapped MMIO access of the image on
// the signal context's registers; false when the instruction is none of
// these (TrapPerform.cpp).
bool perform(TrapScope::State* state, const TrappedInstruction& instruction, int signal, siginfo_t* info,
             greg_t* registers);

// How far a string port instruction got.
enum class StringProgress : std::uint8_t {
  kFinished,     // every element performed: RIP goes past the instruction
  kInterrupted,  // a rep with elements left: RIP stays on the instruction
  kFaulted,      // an element's memory access faulted (the fault says how)
};

// Performs the elements of a string port instruction (ins, outs, rep or
// not) on the signal context's registers, element by element in the
// processor's order: each a port access through the hooks on the port in
// DX and the memory at RDI (ins) or RSI (outs), which then steps by the
// width, down when the direction flag is set; with rep, RCX counts the
// elements down (none when it is 0). An element whose memory access
// faults is not performed; the registers say how far the instruction got,
// as the processor leaves them at the fault (TrapPerform.cpp).
StringProgress performString(TrapScope::State* state, const TrappedInstruction& instruction, greg_t* registers,
                             GuardedFault& fault);

// Goes on executing the image's code after a performed trapped access
// (TrapRunAhead.cpp).
void runAhead(TrapScope::State* state, greg_t* registers);

// The image's registers at the access being performed, for the hooks
// (trappedRegisters): the signal context's, or running ahead the
// interpreter's. Set before each access; only a hook reads them.
extern thread_local const ucontext_t* tTrappedContext;
extern thread_local const CpuRegisters* tRunAheadCpu;

}  // namespace trap
}  // namespace qor::emu
