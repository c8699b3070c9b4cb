// The trap's run-ahead loop (see TrapState.h and RunAhead.h): after a
// performed access, the image's code executed on the signal context's
// registers by the interpreter, and the further trapped accesses it reaches
// performed as their traps would.
#include "Loader/RunAhead.h"
#include "Loader/TrapState.h"
#include "Signal/Registers.h"

#include <algorithm>
#include <array>
#include <span>

namespace qor::emu::trap {
namespace {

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

}  // namespace

void runAhead(TrapScope::State* state, greg_t* registers) {
  CpuRegisters cpu;
  tRunAheadCpu = &cpu;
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
      case TrappedOperation::kPortInString:
      case TrappedOperation::kPortOutString:
        // Performed by their own trap, from the processor's registers.
      case TrappedOperation::kNone:
        return finishRunAhead(cpu, registers);
    }
    cpu.rip += instruction.length;
  }
  finishRunAhead(cpu, registers);
}


}  // namespace qor::emu::trap
