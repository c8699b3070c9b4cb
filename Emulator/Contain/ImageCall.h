// Calls into an image with its callee-saved registers checked.
//
// Every interface of an image is EFIAPI, the Microsoft x64 convention: the
// callee must hand back RBX, RBP, RDI, RSI, R12-R15, XMM6-XMM15 and RSP as
// it found them, with the direction flag and the alignment-check flag
// clear, and keep the control bits of
// MXCSR (rounding, flush-to-zero, denormals-are-zero, exception masks; the
// status flags are the callee's) and the x87 control word. A native call
// trusts that; checkedImageCall() does not. Its thunk loads a known pattern
// into each of those registers, gives the callee MXCSR and the x87 control
// word as a process starts with them (0x1F80, 0x037F), makes the call with
// the arguments in RCX, RDX, R8, R9 and the 32-byte home area below the
// return address, and on return compares every register with its pattern
// and the control bits with what it gave, then restores the caller's own
// registers, stack pointer, MXCSR and x87 control word whatever the callee
// left in them: the emulator's code never runs with an image's rounding or
// flush-to-zero, and every call starts from the same state. The caller reads
// which registers the image clobbered and decides what that means for the
// boot.
//
// One call at a time per process: the thunk keeps its frame in one static
// save area (it cannot trust the stack pointer the image hands back), and
// an image never calls back into another image.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

namespace qor::emu {

// Bits of ImageCallResult::clobbered.
enum ImageCallRegister : std::uint32_t {
  kClobberRbx = 1u << 0,
  kClobberRbp = 1u << 1,
  kClobberRdi = 1u << 2,
  kClobberRsi = 1u << 3,
  kClobberR12 = 1u << 4,
  kClobberR13 = 1u << 5,
  kClobberR14 = 1u << 6,
  kClobberR15 = 1u << 7,
  kClobberXmm6 = 1u << 8,  // through XMM15 at bit 17
  kClobberRsp = 1u << 18,
  kClobberDirectionFlag = 1u << 19,
  kClobberMxcsr = 1u << 20,       // its control bits
  kClobberFpuControl = 1u << 21,  // the x87 control word
  kClobberAlignmentCheck = 1u << 22,  // EFLAGS.AC left set (the firmware runs with alignment checks off)
  kClobberFsBase = 1u << 23,          // the FS base (the emulator's thread-local storage) moved
};

// What a callee is given: MXCSR with every exception masked and rounding to
// nearest, the x87 control word likewise at double-extended precision.
inline constexpr std::uint32_t kEntryMxcsr = 0x1F80;
inline constexpr std::uint16_t kEntryFpuControl = 0x037F;
// The bits of MXCSR a callee keeps (bits 0-5 are the status flags).
inline constexpr std::uint32_t kMxcsrControlBits = 0xFFC0;

struct ImageCallResult {
  std::uint64_t rax = 0;
  std::uint32_t clobbered = 0;    // ImageCallRegister bits
  std::int64_t stackDelta = 0;    // RSP after the return minus RSP before the call
  std::uint32_t mxcsr = 0;        // MXCSR as the callee handed it back
  std::uint16_t fpuControl = 0;   // the x87 control word as the callee handed it back
};

// The calling thread's MXCSR and x87 control word.
struct FloatingPointControl {
  std::uint32_t mxcsr = kEntryMxcsr;
  std::uint16_t fpuControl = kEntryFpuControl;
};
FloatingPointControl floatingPointControl();
void setFloatingPointControl(const FloatingPointControl& control);

// Calls `function` (an EFIAPI function of the image) with up to four
// integer or pointer arguments and checks the callee-saved registers.
ImageCallResult callImageRaw(const void* function, std::uint64_t a1 = 0, std::uint64_t a2 = 0, std::uint64_t a3 = 0,
                             std::uint64_t a4 = 0);

template <typename Function, typename... Args>
ImageCallResult checkedImageCall(Function function, Args... args) {
  static_assert(sizeof...(Args) <= 4, "an image call takes at most four register arguments");
  [[maybe_unused]] auto widen = [](auto value) -> std::uint64_t {
    if constexpr (std::is_null_pointer_v<decltype(value)>) {
      return 0;
    } else if constexpr (std::is_pointer_v<decltype(value)>) {
      return reinterpret_cast<std::uintptr_t>(value);
    } else {
      return static_cast<std::uint64_t>(value);
    }
  };
  return callImageRaw(reinterpret_cast<const void*>(function), widen(args)...);
}

// "rbx, r12, xmm6, rsp (+8)": the clobbered registers of a call, by name.
std::string describeClobbers(const ImageCallResult& result);

}  // namespace qor::emu
