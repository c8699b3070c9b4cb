// What the trap performs of the image's instructions (see TrapState.h):
// port accesses, cli/sti, accesses to the trapped MMIO ranges and string
// port instructions, through the hooks, on the signal context's registers.
#include "Loader/TrapState.h"
#include "Signal/GuardedAccess.h"
#include "Signal/Registers.h"

#include <algorithm>

namespace qor::emu::trap {

bool inTrappedRange(const TrapScope::State* state, std::uint64_t address, std::uint64_t length) {
  for (const auto& trapped : state->ranges) {
    const MmioRange& range = trapped.range;
    if (address >= range.base && address - range.base <= range.length && length <= range.length - (address - range.base)) {
      return true;
    }
  }
  return false;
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
    case TrappedOperation::kPortInString:
    case TrappedOperation::kPortOutString:
      break;  // performString
    case TrappedOperation::kNone:
      break;
  }
  return false;
}

namespace {

constexpr std::uint64_t kDirectionFlag = 1u << 10;

// Elements of a repeated string instruction performed per trap, at most. A
// longer count goes back to the image between two elements, as the
// processor interrupts a rep (RIP stays on the instruction; RCX, RSI and RDI
// say how far it got) and takes the next trap there: the image stays
// within the watchdog's reach.
constexpr std::uint64_t kStringElementsPerTrap = 4096;

}  // namespace

StringProgress performString(TrapScope::State* state, const TrappedInstruction& instruction, greg_t* registers,
                             GuardedFault& fault) {
  const bool in = instruction.operation == TrappedOperation::kPortInString;
  const unsigned width = instruction.width;
  const auto port = static_cast<std::uint16_t>(registers[REG_RDX] & 0xFFFF);
  const bool down = (static_cast<std::uint64_t>(registers[REG_EFL]) & kDirectionFlag) != 0;
  const std::uint64_t step = down ? 0 - static_cast<std::uint64_t>(width) : width;
  // With 67h the instruction works on ESI/EDI and ECX: their upper halves
  // take no part, and a write of them clears the upper halves, as every
  // write of a 32-bit register does.
  const std::uint64_t sizeMask = instruction.address32 ? 0xFFFFFFFFull : ~0ull;
  const GuardedSegment source = instruction.segment == kFsSegment   ? GuardedSegment::kFs
                                : instruction.segment == kGsSegment ? GuardedSegment::kGs
                                                                    : GuardedSegment::kFlat;
  greg_t& pointer = registers[in ? REG_RDI : REG_RSI];
  greg_t& count = registers[REG_RCX];
  std::uint64_t remaining = static_cast<std::uint64_t>(count) & sizeMask;
  std::uint64_t elements = 1;
  if (instruction.repeat) {
    elements = std::min(remaining, kStringElementsPerTrap);
  }
  for (std::uint64_t i = 0; i < elements; ++i) {
    const auto address = static_cast<std::uintptr_t>(static_cast<std::uint64_t>(pointer) & sizeMask);
    std::uint32_t value = 0;
    if (in) {
      // The element's memory is checked writable before the port is read:
      // a read that takes something from the device (a receive buffer's
      // byte) is not made for an element that cannot be stored.
      if (!guardedRead(address, width, value, fault) || !guardedWrite(address, width, value, fault)) {
        return StringProgress::kFaulted;
      }
      value = state->hooks.portRead(port, static_cast<std::uint8_t>(width));
      if (!guardedWrite(address, width, value, fault)) return StringProgress::kFaulted;
    } else {
      if (!guardedRead(address, width, value, fault, source)) return StringProgress::kFaulted;
      state->hooks.portWrite(port, static_cast<std::uint8_t>(width), value);
    }
    pointer = static_cast<greg_t>((address + step) & sizeMask);
    if (instruction.repeat) {
      --remaining;
      count = static_cast<greg_t>(remaining);
    }
  }
  return instruction.repeat && remaining != 0 ? StringProgress::kInterrupted : StringProgress::kFinished;
}

}  // namespace qor::emu::trap
