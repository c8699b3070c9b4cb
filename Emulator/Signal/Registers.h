// The general registers of a signal context by x86 register number.
#pragma once

#include <ucontext.h>

#include <array>
#include <cstdint>

namespace qor::emu {

// The signal context's slot of each general register, by x86 register
// number (RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8-R15).
inline constexpr std::array<int, 16> kRegisterSlots = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP,
                                                       REG_RSI, REG_RDI, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                                       REG_R12, REG_R13, REG_R14, REG_R15};

// The x86 number of each register the code names.
inline constexpr unsigned kRax = 0;
inline constexpr unsigned kRcx = 1;
inline constexpr unsigned kRdx = 2;
inline constexpr unsigned kRbx = 3;
inline constexpr unsigned kRsp = 4;
inline constexpr unsigned kRbp = 5;
inline constexpr unsigned kRsi = 6;
inline constexpr unsigned kRdi = 7;

// General register `number` (0-15) of a signal context.
inline std::uint64_t contextRegister(const ucontext_t& context, unsigned number) {
  return static_cast<std::uint64_t>(context.uc_mcontext.gregs[kRegisterSlots[number]]);
}

}  // namespace qor::emu
