// The run-ahead interpreter of the trap.
//
// After the trap performs a port access (or cli/sti, or a chipset-window
// MMIO access) of the firmware image, the code that follows it up to the
// next such access is mostly plain register
// arithmetic, compares and short branches (a serial console's loop over a
// FIFO's worth of bytes). Returning to native execution there only to take
// the next trap costs a signal round trip per access. The trap instead goes
// on executing that code itself, on the registers of the signal context,
// as long as each next instruction is one of a small closed set of forms
// this interpreter models exactly: the general registers, RIP and the
// arithmetic flags (CF, PF, AF, ZF, SF, OF) as the processor leaves them;
// the other RFLAGS bits are left alone.
//
// The interpreter reads memory only inside the ranges it is given as
// readable, and writes only the stack slots of push and call inside the
// stack range it is given (the thread's stack the image runs on) and the
// bytes of a mov to memory inside the ranges it is given as writable (the
// image's writable sections); an
// instruction outside the set, a memory operand outside those ranges, or
// code bytes running out end the interpretation before the instruction,
// with the registers and memory as they were before it, so the processor
// executes it natively (and faults natively where it would).
//
// Safe in a signal handler: no allocation, no locks, no library calls.
#pragma once

#include "Loader/Image.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qor::emu {

// The registers the interpreter reads and writes: the general registers by
// x86 register number (RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8-R15),
// RIP and RFLAGS.
struct CpuRegisters {
  std::array<std::uint64_t, 16> gpr{};
  std::uint64_t rip = 0;
  std::uint64_t rflags = 0;
};

// The arithmetic flags the interpreter models.
inline constexpr std::uint64_t kArithmeticFlags = 0x8D5;  // CF PF AF ZF SF OF

enum class StepResult : std::uint8_t {
  kExecuted,     // the instruction was executed; the registers and RIP are past it
  kNotModelled,  // not one of the modelled forms; the registers are unchanged
  kMemory,       // a memory operand outside the readable ranges; unchanged
};

// Executes the instruction at regs.rip, whose bytes are `code` (at most
// `available` of them are read). `readable` are the address ranges the
// interpreter may read memory from; `stack` the range push, pop, call and
// ret may write and read their slots in (empty: none); `writable` the
// ranges a mov to memory may store into (empty: none).
[[nodiscard]] StepResult interpretInstruction(const std::uint8_t* code, std::size_t available, CpuRegisters& regs,
                                              std::span<const CodeRange> readable, CodeRange stack = {},
                                              std::span<const CodeRange> writable = {}) noexcept;

// The effective address of the memory operand of the mov to or from memory
// (89, 8B, C7) at regs.rip whose `length` bytes are `code`, as the
// processor computes it; false for another instruction or one without a
// memory operand.
[[nodiscard]] bool memoryOperandAddress(const std::uint8_t* code, std::size_t length, const CpuRegisters& regs,
                                        std::uint64_t& address) noexcept;

}  // namespace qor::emu
