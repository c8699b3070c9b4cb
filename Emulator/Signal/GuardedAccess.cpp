// Memory accesses that may fault (see GuardedAccess.h).
//
// The routines are written in assembly so that each access is one known
// instruction that changes nothing before it: at a fault, RSP is as the
// caller left it, and the failure exit only sets the failure flag and
// returns. Both return a pair of 64-bit words in RAX:RDX, the value read
// and the failure flag (0: done, 1: faulted).
#include "Signal/GuardedAccess.h"

#include <cstdint>

namespace qor::emu {

// What the routines return in RAX:RDX.
struct GuardedResult {
  std::uint64_t value;
  std::uint64_t failed;
};

}  // namespace qor::emu

extern "C" {
qor::emu::GuardedResult qorGuardedRead(std::uintptr_t address, unsigned width);
qor::emu::GuardedResult qorGuardedReadFs(std::uintptr_t address, unsigned width);
qor::emu::GuardedResult qorGuardedReadGs(std::uintptr_t address, unsigned width);
qor::emu::GuardedResult qorGuardedWrite(std::uintptr_t address, unsigned width, std::uint32_t value);
extern const char qorGuardedAccessBegin[];
extern const char qorGuardedAccessEnd[];
extern const char qorGuardedAccessFailed[];
}

// rdi: the address, esi: the width, edx: the value to write.
asm(R"(
  .text
  .p2align 4
  .globl qorGuardedAccessBegin
  .hidden qorGuardedAccessBegin
qorGuardedAccessBegin:
  # One read routine per segment: flat, and through the FS and GS bases.
  .macro QOR_GUARDED_READ name, segment=
  .globl \name
  .hidden \name
  .type \name, @function
\name:
  xorl %edx, %edx
  cmpl $1, %esi
  je 1f
  cmpl $2, %esi
  je 2f
  movl \segment(%rdi), %eax
  ret
1:
  movzbl \segment(%rdi), %eax
  ret
2:
  movzwl \segment(%rdi), %eax
  ret
  .size \name, .-\name
  .endm
  QOR_GUARDED_READ qorGuardedRead
  QOR_GUARDED_READ qorGuardedReadFs, %fs:
  QOR_GUARDED_READ qorGuardedReadGs, %gs:
  .purgem QOR_GUARDED_READ

  .globl qorGuardedWrite
  .hidden qorGuardedWrite
  .type qorGuardedWrite, @function
qorGuardedWrite:
  movl %edx, %eax
  xorl %edx, %edx
  cmpl $1, %esi
  je 1f
  cmpl $2, %esi
  je 2f
  movl %eax, (%rdi)
  ret
1:
  movb %al, (%rdi)
  ret
2:
  movw %ax, (%rdi)
  ret
  .size qorGuardedWrite, .-qorGuardedWrite
  .globl qorGuardedAccessEnd
  .hidden qorGuardedAccessEnd
qorGuardedAccessEnd:

  .globl qorGuardedAccessFailed
  .hidden qorGuardedAccessFailed
  .type qorGuardedAccessFailed, @function
qorGuardedAccessFailed:
  movl $1, %edx
  ret
  .size qorGuardedAccessFailed, .-qorGuardedAccessFailed
)");

namespace qor::emu {
namespace {

// The fault of the thread's last guarded access that faulted: written by
// the dispatcher, read by the access once the failure exit returned.
constinit thread_local GuardedFault tFault{};

}  // namespace

bool guardedRead(std::uintptr_t address, unsigned width, std::uint32_t& value, GuardedFault& fault,
                 GuardedSegment segment) noexcept {
  const GuardedResult result = segment == GuardedSegment::kFs   ? qorGuardedReadFs(address, width)
                               : segment == GuardedSegment::kGs ? qorGuardedReadGs(address, width)
                                                                : qorGuardedRead(address, width);
  if (result.failed != 0) {
    fault = tFault;
    return false;
  }
  value = static_cast<std::uint32_t>(result.value);
  return true;
}

bool guardedWrite(std::uintptr_t address, unsigned width, std::uint32_t value, GuardedFault& fault) noexcept {
  if (qorGuardedWrite(address, width, value).failed != 0) {
    fault = tFault;
    return false;
  }
  return true;
}

bool recoverGuardedAccess(int signal, const siginfo_t* info, ucontext_t* context) noexcept {
  if (signal != SIGSEGV && signal != SIGBUS) return false;
  greg_t* registers = context->uc_mcontext.gregs;
  const auto pc = static_cast<std::uintptr_t>(registers[REG_RIP]);
  if (pc < reinterpret_cast<std::uintptr_t>(qorGuardedAccessBegin) ||
      pc >= reinterpret_cast<std::uintptr_t>(qorGuardedAccessEnd)) {
    return false;
  }
  tFault = {signal, info->si_code, reinterpret_cast<std::uintptr_t>(info->si_addr)};
  registers[REG_RIP] = static_cast<greg_t>(reinterpret_cast<std::uintptr_t>(qorGuardedAccessFailed));
  return true;
}

}  // namespace qor::emu
