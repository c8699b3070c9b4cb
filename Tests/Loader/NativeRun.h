// The processor's side of the run-ahead checks (the loader tests and the
// run-ahead fuzzer): runs one instruction natively on the registers and
// flags of a CpuRegisters and hands back what the processor left in them.
//
// qorRunNative loads every general register (the stack pointer included)
// and RFLAGS from `state`, jumps to `code`, and stores them back into
// `state` when the code reaches qorNativeFallthrough or qorNativeTaken,
// recording in qorNativeTakenFlag which of the two it was (0: fall-through,
// 1: taken). RIP in `state` is left as it was: the caller knows where each
// exit sits. The code reaches an exit through an absolute jump placed by
// placeJump, which changes no register and no flag.
#pragma once

#include "Loader/RunAhead.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" {
void qorRunNative(qor::emu::CpuRegisters* state, const void* code);
void qorNativeFallthrough();
void qorNativeTaken();
extern std::uint8_t qorNativeTakenFlag;
}

namespace qor::emu::native_run {

// The bytes of the jump placeJump writes.
inline constexpr std::size_t kJumpLength = 14;

// An absolute jump (jmp [rip+0]; .quad target) of kJumpLength bytes at `at`.
inline void placeJump(std::uint8_t* at, void (*target)()) {
  const std::uint8_t jump[6] = {0xFF, 0x25, 0, 0, 0, 0};
  std::memcpy(at, jump, sizeof(jump));
  const auto address = reinterpret_cast<std::uint64_t>(target);
  std::memcpy(at + sizeof(jump), &address, 8);
}

}  // namespace qor::emu::native_run
