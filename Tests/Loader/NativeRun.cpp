// The processor's side of the run-ahead checks (see NativeRun.h): the
// entry that loads a CpuRegisters into the processor and jumps to the
// code, and the two exits that store the processor's registers back.
#include "NativeRun.h"

#include <cstddef>

static_assert(offsetof(qor::emu::CpuRegisters, gpr) == 0);
static_assert(offsetof(qor::emu::CpuRegisters, rip) == 128);
static_assert(offsetof(qor::emu::CpuRegisters, rflags) == 136);

// The host's callee-saved registers and `state` are pushed on the host's
// stack, whose pointer is kept while the code runs on its own stack
// pointer; an exit saves the code's RSP and RDI before it needs the two,
// then stores every register and RFLAGS into `state`.
asm(R"(
  .text
  .p2align 4
  .globl qorRunNative
  .type qorRunNative, @function
qorRunNative:
  pushq %rbx
  pushq %rbp
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  pushq %rdi
  movq %rsi, qorNativeCode(%rip)
  movq %rsp, qorNativeHostRsp(%rip)
  pushq 136(%rdi)
  popfq
  movq 0(%rdi), %rax
  movq 8(%rdi), %rcx
  movq 16(%rdi), %rdx
  movq 24(%rdi), %rbx
  movq 32(%rdi), %rsp
  movq 40(%rdi), %rbp
  movq 48(%rdi), %rsi
  movq 64(%rdi), %r8
  movq 72(%rdi), %r9
  movq 80(%rdi), %r10
  movq 88(%rdi), %r11
  movq 96(%rdi), %r12
  movq 104(%rdi), %r13
  movq 112(%rdi), %r14
  movq 120(%rdi), %r15
  movq 56(%rdi), %rdi
  jmp *qorNativeCode(%rip)

  .globl qorNativeFallthrough
qorNativeFallthrough:
  movb $0, qorNativeTakenFlag(%rip)
  jmp 1f
  .globl qorNativeTaken
qorNativeTaken:
  movb $1, qorNativeTakenFlag(%rip)
1:
  movq %rsp, qorNativeRsp(%rip)
  movq qorNativeHostRsp(%rip), %rsp
  movq %rdi, qorNativeRdi(%rip)
  movq (%rsp), %rdi
  pushfq
  popq 136(%rdi)
  movq %rax, 0(%rdi)
  movq %rcx, 8(%rdi)
  movq %rdx, 16(%rdi)
  movq %rbx, 24(%rdi)
  movq %rbp, 40(%rdi)
  movq %rsi, 48(%rdi)
  movq %r8, 64(%rdi)
  movq %r9, 72(%rdi)
  movq %r10, 80(%rdi)
  movq %r11, 88(%rdi)
  movq %r12, 96(%rdi)
  movq %r13, 104(%rdi)
  movq %r14, 112(%rdi)
  movq %r15, 120(%rdi)
  movq qorNativeRsp(%rip), %rax
  movq %rax, 32(%rdi)
  movq qorNativeRdi(%rip), %rax
  movq %rax, 56(%rdi)
  popq %rdi
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbp
  popq %rbx
  ret
  .size qorRunNative, .-qorRunNative

  .data
  .p2align 3
qorNativeCode: .quad 0
qorNativeHostRsp: .quad 0
qorNativeRsp: .quad 0
qorNativeRdi: .quad 0
  .globl qorNativeTakenFlag
qorNativeTakenFlag: .byte 0
  .text
)");
