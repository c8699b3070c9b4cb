// The checking thunk of checkedImageCall() (see ImageCall.h).
#include "Contain/ImageCall.h"

#include <fmt/format.h>

#include <sys/auxv.h>

#include <array>
#include <cstring>

// The thunk's save area; the layout is fixed by the offsets in the thunk.
// Aligned to 16 so that none of the thunk's accesses is unaligned: it makes
// them before it clears an alignment-check flag the image left set.
struct alignas(16) QorEmuImageCallFrame {
  std::uint64_t host[6];       //   0: the caller's RBX, RBP, R12-R15
  std::uint64_t expectedRsp;   //  48: RSP at the call instruction
  std::uint64_t actualRsp;     //  56: RSP after the return
  std::uint64_t rax;           //  64
  std::uint64_t clobbered;     //  72
  std::uint64_t pattern[8];    //  80: RBX, RBP, RDI, RSI, R12-R15 loaded before the call
  std::uint8_t xmm[10][16];    // 144: XMM6-XMM15 loaded before the call
  std::uint32_t hostMxcsr;     // 304: the caller's MXCSR and x87 control word, put back after the call
  std::uint16_t hostFpuControl;    // 308
  std::uint16_t reserved0;         // 310
  std::uint32_t returnedMxcsr;     // 312: what the callee handed back
  std::uint16_t returnedFpuControl;  // 316
  std::uint16_t reserved1;         // 318
  std::uint32_t entryMxcsr;        // 320: what the callee is given
  std::uint16_t entryFpuControl;   // 324
  std::uint16_t reserved2;         // 326
  std::uint64_t hostFsBase;        // 328: the caller's FS base (its thread's TLS), put back after the call
  std::uint32_t checkFsBase;       // 336: nonzero where the processor lets a process read its FS base
  std::uint32_t reserved3;         // 340
};
static_assert(offsetof(QorEmuImageCallFrame, expectedRsp) == 48);
static_assert(offsetof(QorEmuImageCallFrame, clobbered) == 72);
static_assert(offsetof(QorEmuImageCallFrame, pattern) == 80);
static_assert(offsetof(QorEmuImageCallFrame, xmm) == 144);
static_assert(offsetof(QorEmuImageCallFrame, hostMxcsr) == 304);
static_assert(offsetof(QorEmuImageCallFrame, returnedMxcsr) == 312);
static_assert(offsetof(QorEmuImageCallFrame, entryMxcsr) == 320);
static_assert(offsetof(QorEmuImageCallFrame, hostFsBase) == 328);
static_assert(offsetof(QorEmuImageCallFrame, checkFsBase) == 336);

extern "C" {
__attribute__((visibility("hidden"))) QorEmuImageCallFrame gQorEmuImageCall;
// System V: RDI function, RSI, RDX, RCX, R8 the four arguments.
__attribute__((visibility("hidden"))) std::uint64_t QorEmuCallImageThunk(const void* function, std::uint64_t a1,
                                                                         std::uint64_t a2, std::uint64_t a3,
                                                                         std::uint64_t a4);
}

#define QOR_CHECK_GPR(reg, offset, bit) \
  "cmpq " #offset "(%r11), %" #reg "\n\tje 1f\n\torl $" #bit ", %ecx\n1:\n\t"
#define QOR_CHECK_XMM(reg, offset, bit)                                                        \
  "movdqu " #offset "(%r11), %xmm0\n\tpcmpeqb %" #reg ", %xmm0\n\tpmovmskb %xmm0, %edx\n\t" \
  "cmpl $0xFFFF, %edx\n\tje 1f\n\torl $" #bit ", %ecx\n1:\n\t"

asm(R"(
    .text
    .p2align 4
    .type QorEmuCallImageThunk, @function
QorEmuCallImageThunk:
    leaq gQorEmuImageCall(%rip), %r11
    movq %rbx, 0(%r11)
    movq %rbp, 8(%r11)
    movq %r12, 16(%r11)
    movq %r13, 24(%r11)
    movq %r14, 32(%r11)
    movq %r15, 40(%r11)
    stmxcsr 304(%r11)
    fnstcw 308(%r11)
    ldmxcsr 320(%r11)
    fldcw 324(%r11)
    cmpl $0, 336(%r11)
    je 1f
    rdfsbase %rax
    movq %rax, 328(%r11)
1:
    movq %rdi, %rax
    movq %rcx, %r10
    movq %rsi, %rcx
    movq %r8, %r9
    movq %r10, %r8
    subq $40, %rsp
    movq %rsp, 48(%r11)
    movq 80(%r11), %rbx
    movq 88(%r11), %rbp
    movq 96(%r11), %rdi
    movq 104(%r11), %rsi
    movq 112(%r11), %r12
    movq 120(%r11), %r13
    movq 128(%r11), %r14
    movq 136(%r11), %r15
    movdqu 144(%r11), %xmm6
    movdqu 160(%r11), %xmm7
    movdqu 176(%r11), %xmm8
    movdqu 192(%r11), %xmm9
    movdqu 208(%r11), %xmm10
    movdqu 224(%r11), %xmm11
    movdqu 240(%r11), %xmm12
    movdqu 256(%r11), %xmm13
    movdqu 272(%r11), %xmm14
    movdqu 288(%r11), %xmm15
    cld
    callq *%rax
    leaq gQorEmuImageCall(%rip), %r11
    movq %rax, 64(%r11)
    movq %rsp, 56(%r11)
    xorl %ecx, %ecx
    )"
    QOR_CHECK_GPR(rbx, 80, 0x1) QOR_CHECK_GPR(rbp, 88, 0x2) QOR_CHECK_GPR(rdi, 96, 0x4)
    QOR_CHECK_GPR(rsi, 104, 0x8) QOR_CHECK_GPR(r12, 112, 0x10) QOR_CHECK_GPR(r13, 120, 0x20)
    QOR_CHECK_GPR(r14, 128, 0x40) QOR_CHECK_GPR(r15, 136, 0x80)
    QOR_CHECK_XMM(xmm6, 144, 0x100) QOR_CHECK_XMM(xmm7, 160, 0x200) QOR_CHECK_XMM(xmm8, 176, 0x400)
    QOR_CHECK_XMM(xmm9, 192, 0x800) QOR_CHECK_XMM(xmm10, 208, 0x1000) QOR_CHECK_XMM(xmm11, 224, 0x2000)
    QOR_CHECK_XMM(xmm12, 240, 0x4000) QOR_CHECK_XMM(xmm13, 256, 0x8000) QOR_CHECK_XMM(xmm14, 272, 0x10000)
    QOR_CHECK_XMM(xmm15, 288, 0x20000)
    R"(
    stmxcsr 312(%r11)
    fnstcw 316(%r11)
    movl 312(%r11), %edx
    xorl 320(%r11), %edx
    testl $0xFFC0, %edx
    je 1f
    orl $0x100000, %ecx
1:
    movzwl 316(%r11), %edx
    cmpw 324(%r11), %dx
    je 1f
    orl $0x200000, %ecx
1:
    ldmxcsr 304(%r11)
    fldcw 308(%r11)
    cmpl $0, 336(%r11)
    je 1f
    rdfsbase %rdx
    cmpq 328(%r11), %rdx
    je 1f
    orl $0x800000, %ecx
    movq 328(%r11), %rdx
    wrfsbase %rdx
1:
    cmpq 48(%r11), %rsp
    je 1f
    orl $0x40000, %ecx
1:
    movq 48(%r11), %rsp
    pushfq
    popq %rdx
    testl $0x400, %edx
    je 1f
    orl $0x80000, %ecx
    cld
1:
    testl $0x40000, %edx
    je 1f
    orl $0x400000, %ecx
    pushfq
    andq $-0x40001, (%rsp)
    popfq
1:
    movq %rcx, 72(%r11)
    addq $40, %rsp
    movq 0(%r11), %rbx
    movq 8(%r11), %rbp
    movq 16(%r11), %r12
    movq 24(%r11), %r13
    movq 32(%r11), %r14
    movq 40(%r11), %r15
    movq 64(%r11), %rax
    retq
    .size QorEmuCallImageThunk, .-QorEmuCallImageThunk
)");

namespace qor::emu {

namespace {

// AT_HWCAP2: the processor lets user code read and write FS and GS bases.
constexpr unsigned long kHwcap2FsGsBase = 1ul << 1;

// Patterns no register holds by accident: a distinct odd constant per
// register, so a callee that zeroes, swaps or pushes and pops them out of
// order is seen.
void loadPatterns() {
  for (std::size_t i = 0; i < 8; ++i) {
    gQorEmuImageCall.pattern[i] = 0x5EED'0000'0000'0001ull ^ (0x0101'0101'0101'0101ull * (i + 1)) ^ (i << 40);
  }
  for (std::size_t i = 0; i < 10; ++i) {
    for (std::size_t b = 0; b < 16; ++b) {
      gQorEmuImageCall.xmm[i][b] = static_cast<std::uint8_t>(0xA5 ^ (i * 17 + b * 3 + 1));
    }
  }
}

}  // namespace

ImageCallResult callImageRaw(const void* function, std::uint64_t a1, std::uint64_t a2, std::uint64_t a3,
                             std::uint64_t a4) {
  loadPatterns();
  gQorEmuImageCall.entryMxcsr = kEntryMxcsr;
  gQorEmuImageCall.entryFpuControl = kEntryFpuControl;
  gQorEmuImageCall.clobbered = 0;
  // FS holds the emulator's thread-local storage (errno, the stack
  // protector's canary): an image that moved it is seen and the base put
  // back, where the processor lets a process read it (FSGSBASE).
  static const bool kFsBaseReadable = (::getauxval(AT_HWCAP2) & kHwcap2FsGsBase) != 0;
  gQorEmuImageCall.checkFsBase = kFsBaseReadable ? 1 : 0;
  ImageCallResult result;
  result.rax = QorEmuCallImageThunk(function, a1, a2, a3, a4);
  result.clobbered = static_cast<std::uint32_t>(gQorEmuImageCall.clobbered);
  result.mxcsr = gQorEmuImageCall.returnedMxcsr;
  result.fpuControl = gQorEmuImageCall.returnedFpuControl;
  result.stackDelta = static_cast<std::int64_t>(gQorEmuImageCall.actualRsp - gQorEmuImageCall.expectedRsp);
  return result;
}

std::string describeClobbers(const ImageCallResult& result) {
  static constexpr std::array<const char*, 8> kNames = {"rbx", "rbp", "rdi", "rsi", "r12", "r13", "r14", "r15"};
  std::string out;
  auto add = [&](const std::string& name) {
    if (!out.empty()) out += ", ";
    out += name;
  };
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if ((result.clobbered & (1u << i)) != 0) add(kNames[i]);
  }
  for (unsigned i = 0; i < 10; ++i) {
    if ((result.clobbered & (kClobberXmm6 << i)) != 0) add(fmt::format("xmm{}", 6 + i));
  }
  if ((result.clobbered & kClobberRsp) != 0) add(fmt::format("rsp ({:+})", result.stackDelta));
  if ((result.clobbered & kClobberDirectionFlag) != 0) add("the direction flag");
  if ((result.clobbered & kClobberAlignmentCheck) != 0) add("the alignment-check flag");
  if ((result.clobbered & kClobberFsBase) != 0) add("the FS base");
  if ((result.clobbered & kClobberMxcsr) != 0) {
    add(fmt::format("the MXCSR control bits ({:#06x}, given {:#06x})", result.mxcsr & kMxcsrControlBits,
                    kEntryMxcsr & kMxcsrControlBits));
  }
  if ((result.clobbered & kClobberFpuControl) != 0) {
    add(fmt::format("the x87 control word ({:#06x}, given {:#06x})", result.fpuControl, kEntryFpuControl));
  }
  return out;
}

FloatingPointControl floatingPointControl() {
  FloatingPointControl control;
  asm volatile("stmxcsr %0\n\tfnstcw %1" : "=m"(control.mxcsr), "=m"(control.fpuControl));
  return control;
}

void setFloatingPointControl(const FloatingPointControl& control) {
  asm volatile("ldmxcsr %0\n\tfldcw %1" : : "m"(control.mxcsr), "m"(control.fpuControl));
}

}  // namespace qor::emu
