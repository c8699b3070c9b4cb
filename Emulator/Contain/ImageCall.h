// Calls into an image with its callee-saved registers checked.
//
// Every interface of an image is EFIAPI, the Microsoft x64 convention: the
// callee must hand back RBX, RBP, RDI, RSI, R12-R15, XMM6-XMM15 and RSP as
// it found them, with the direction flag clear. A native call trusts that;
// checkedImageCall() does not. Its thunk loads a known pattern into each of those
// registers, makes the call with the arguments in RCX, RDX, R8, R9 and the
// 32-byte home area below the return address, and on return compares every
// register with its pattern, then restores the caller's own registers and
// stack pointer whatever the callee left in them. The caller reads which
// registers the image clobbered and decides what that means for the boot.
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
};

struct ImageCallResult {
  std::uint64_t rax = 0;
  std::uint32_t clobbered = 0;    // ImageCallRegister bits
  std::int64_t stackDelta = 0;    // RSP after the return minus RSP before the call
};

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
