// A small PE32+ EFI boot-service driver for the loader and trap tests: each
// case runs one kind of instruction the trap must perform (or must report
// as a crash), and a few tables need base relocations.
//
// Built at test time with clang (--target=x86_64-unknown-windows) and
// lld-link; the hand-written functions follow the Microsoft x64 convention
// (arguments in RCX, RDX; result in RAX).
#include "TrapImageAbi.h"

using namespace trap_image;

extern "C" char __ImageBase;

extern "C" {
uint64_t PortInDx8(uint64_t Preset, uint64_t Port);
uint64_t PortInDx16(uint64_t Preset, uint64_t Port);
uint64_t PortInDx32(uint64_t Preset, uint64_t Port);
uint64_t PortInImm8(uint64_t Preset, uint64_t Port);
uint64_t PortInImm16(uint64_t Preset, uint64_t Port);
uint64_t PortInImm32(uint64_t Preset, uint64_t Port);
uint64_t PortOutDx8(uint64_t Value, uint64_t Port);
uint64_t PortOutDx16(uint64_t Value, uint64_t Port);
uint64_t PortOutDx32(uint64_t Value, uint64_t Port);
uint64_t PortOutImm8(uint64_t Value, uint64_t Port);
uint64_t PortOutImm16(uint64_t Value, uint64_t Port);
uint64_t PortOutImm32(uint64_t Value, uint64_t Port);
uint64_t PortBurst(uint64_t Count, uint64_t Port);
uint64_t PortString(Args* A);
uint64_t InterruptFlagSequence(void);
uint64_t Breakpoints(uint64_t Value);
uint64_t MmioForms(uint64_t Mmio, uint64_t* SecondLoad);
void CrashNullStore(uint64_t Mmio);
void CrashUd2(uint64_t Mmio);
void CrashHlt(uint64_t Mmio);
void CrashDivide(uint64_t Mmio);
void CrashRdmsr(uint64_t Mmio);
void CrashMmioByte(uint64_t Mmio);
void CrashMmioWord(uint64_t Mmio);
void CrashMmioQword(uint64_t Mmio);
void CrashUntrapped(uint64_t Mmio);
void CrashIntImm3(uint64_t Mmio);
void CrashLockIns(uint64_t Mmio);
extern char CrashLockInsSite[];
extern char CrashNullStoreSite[], CrashUd2Site[], CrashHltSite[], CrashDivideSite[], CrashRdmsrSite[],
    CrashMmioByteSite[], CrashMmioWordSite[], CrashMmioQwordSite[], CrashUntrappedSite[], CrashIntImm3Site[];
}

asm(R"(
  .text
  .globl PortInDx8
PortInDx8:
  movq %rcx, %rax
  inb %dx, %al
  ret
  .globl PortInDx16
PortInDx16:
  movq %rcx, %rax
  inw %dx, %ax
  ret
  .globl PortInDx32
PortInDx32:
  movq %rcx, %rax
  inl %dx, %eax
  ret
  .globl PortInImm8
PortInImm8:
  movq %rcx, %rax
  inb $0x71, %al
  ret
  .globl PortInImm16
PortInImm16:
  movq %rcx, %rax
  inw $0x72, %ax
  ret
  .globl PortInImm32
PortInImm32:
  movq %rcx, %rax
  inl $0x73, %eax
  ret
  .globl PortOutDx8
PortOutDx8:
  movq %rcx, %rax
  outb %al, %dx
  ret
  .globl PortOutDx16
PortOutDx16:
  movq %rcx, %rax
  outw %ax, %dx
  ret
  .globl PortOutDx32
PortOutDx32:
  movq %rcx, %rax
  outl %eax, %dx
  ret
  .globl PortOutImm8
PortOutImm8:
  movq %rcx, %rax
  outb %al, $0x80
  ret
  .globl PortOutImm16
PortOutImm16:
  movq %rcx, %rax
  outw %ax, $0x81
  ret
  .globl PortOutImm32
PortOutImm32:
  movq %rcx, %rax
  outl %eax, $0x84
  ret

  .globl InterruptFlagSequence
InterruptFlagSequence:
  cli
  sti
  cli
  movl $3, %eax
  ret

  .globl Breakpoints
Breakpoints:
  movq %rcx, %rax
  int3
  addq $7, %rax
  int3
  imulq $3, %rax, %rax
  ret

  # Loads and stores of 32-bit registers through REX-extended registers,
  # SIB with a scaled index, disp8, disp32 and an immediate store. The
  # destinations start all ones so the loads must zero-extend them.
  .globl MmioForms
MmioForms:
  movq %rcx, %r9
  movq $2, %r8
  movq $-1, %r10
  movq $-1, %r11
  movl 0x10(%r9,%r8,4), %r10d
  movl %r10d, 0x20(%r9)
  movl $0x12345678, (%r9)
  movl 0x200(%rcx), %r11d
  movq %r11, (%rdx)
  movq %r10, %rax
  ret

  .globl CrashNullStore
CrashNullStore:
  .globl CrashNullStoreSite
CrashNullStoreSite:
  movl $1, 0x10
  ret
  .globl CrashUd2
CrashUd2:
  nop
  .globl CrashUd2Site
CrashUd2Site:
  ud2
  ret
  .globl CrashHlt
CrashHlt:
  nop
  .globl CrashHltSite
CrashHltSite:
  hlt
  ret
  .globl CrashDivide
CrashDivide:
  xorl %ecx, %ecx
  movl $1, %eax
  xorl %edx, %edx
  .globl CrashDivideSite
CrashDivideSite:
  divl %ecx
  ret
  .globl CrashRdmsr
CrashRdmsr:
  movl $0x1B, %ecx
  .globl CrashRdmsrSite
CrashRdmsrSite:
  rdmsr
  ret
  .globl CrashMmioByte
CrashMmioByte:
  .globl CrashMmioByteSite
CrashMmioByteSite:
  movb $1, (%rcx)
  ret
  .globl CrashMmioWord
CrashMmioWord:
  .globl CrashMmioWordSite
CrashMmioWordSite:
  movw $1, 4(%rcx)
  ret
  .globl CrashMmioQword
CrashMmioQword:
  .globl CrashMmioQwordSite
CrashMmioQwordSite:
  movq 8(%rcx), %rax
  ret
  .globl CrashUntrapped
CrashUntrapped:
  .globl CrashUntrappedSite
CrashUntrappedSite:
  movl 0xC(%rcx), %eax
  ret
  .globl PortBurst
PortBurst:
  # Count reads of the port in a loop of plain register code, as a
  # console's poll or burst loop: their sum in RAX.
  movq %rcx, %r8
  xorl %r9d, %r9d
1:
  inb %dx, %al
  movzbl %al, %r10d
  addq %r10, %r9
  decq %r8
  jne 1b
  movq %r9, %rax
  ret
  .globl PortString
PortString:
  # Args in RCX (offsets: Mmio 0, Value 8, Index 16, Out 24, Count 56,
  # Direction 64). RSI and RDI are callee-saved in this convention.
  pushq %rsi
  pushq %rdi
  pushq %rbx
  movq %rcx, %rbx
  movq 8(%rbx), %rax
  movq 16(%rbx), %rdx
  movq 0(%rbx), %rsi
  movq %rsi, %rdi
  movq 56(%rbx), %rcx
  cmpq $0, 64(%rbx)
  je PortStringUp
  std
PortStringUp:
  # A port access first, so the trap runs ahead over the form's selection
  # and reaches the string instruction.
  outb %al, $0x80
  cmpq $0, %rax
  je PortStringInsb
  cmpq $1, %rax
  je PortStringInsw
  cmpq $2, %rax
  je PortStringInsd
  cmpq $3, %rax
  je PortStringRepInsb
  cmpq $4, %rax
  je PortStringRepInsw
  cmpq $5, %rax
  je PortStringRepInsd
  cmpq $6, %rax
  je PortStringOutsb
  cmpq $7, %rax
  je PortStringOutsw
  cmpq $8, %rax
  je PortStringOutsd
  cmpq $9, %rax
  je PortStringRepOutsb
  cmpq $10, %rax
  je PortStringRepOutsw
  cmpq $11, %rax
  je PortStringRepOutsd
  # The prefixed forms: each 16 bytes from PortStringPrefixed, padded
  # after its jump to the end.
  leaq PortStringPrefixed(%rip), %r8
  subq $12, %rax
  shlq $4, %rax
  addq %rax, %r8
  movq 8(%rbx), %rax
  jmp *%r8
PortStringInsb:
  insb
  jmp PortStringDone
PortStringInsw:
  insw
  jmp PortStringDone
PortStringInsd:
  insl
  jmp PortStringDone
PortStringRepInsb:
  rep insb
  jmp PortStringDone
PortStringRepInsw:
  rep insw
  jmp PortStringDone
PortStringRepInsd:
  rep insl
  jmp PortStringDone
PortStringOutsb:
  outsb
  jmp PortStringDone
PortStringOutsw:
  outsw
  jmp PortStringDone
PortStringOutsd:
  outsl
  jmp PortStringDone
PortStringRepOutsb:
  rep outsb
  jmp PortStringDone
PortStringRepOutsw:
  rep outsw
  jmp PortStringDone
PortStringRepOutsd:
  rep outsl
  jmp PortStringDone
  .p2align 4
PortStringPrefixed:
  .p2align 4
  .byte 0x48, 0x6D
  jmp PortStringDone
  .p2align 4
  .byte 0x66, 0x48, 0x6D
  jmp PortStringDone
  .p2align 4
  .byte 0xF3, 0x41, 0x6E
  jmp PortStringDone
  .p2align 4
  .byte 0x66, 0xF2, 0x6D
  jmp PortStringDone
  .p2align 4
  .byte 0xF2, 0x6F
  jmp PortStringDone
  .p2align 4
  .byte 0x3E, 0x66, 0x6F
  jmp PortStringDone
  .p2align 4
  .byte 0x2E, 0xF3, 0x6E
  jmp PortStringDone
  .p2align 4
  .byte 0x64, 0x6C
  jmp PortStringDone
  .p2align 4
  .byte 0x64, 0x6E
  jmp PortStringDone
  .p2align 4
  .byte 0x65, 0xF3, 0x6F
  jmp PortStringDone
  .p2align 4
  .byte 0x67, 0x6C
  jmp PortStringDone
  .p2align 4
  .byte 0x66, 0x67, 0xF3, 0x6F
  jmp PortStringDone
  .p2align 4
  .byte 0x67, 0xF2, 0x6D
  jmp PortStringDone
  .p2align 4
  .byte 0x48, 0x67, 0xF3, 0x6C
  jmp PortStringDone
PortStringDone:
  pushfq
  popq %rax
  cld
  shrq $10, %rax
  andq $1, %rax
  movq %rcx, 24(%rbx)
  movq %rsi, 32(%rbx)
  movq %rdi, 40(%rbx)
  movq %rax, 48(%rbx)
  popq %rbx
  popq %rdi
  popq %rsi
  movl $1, %eax
  ret

  .globl CrashLockIns
CrashLockIns:
  nop
  .globl CrashLockInsSite
CrashLockInsSite:
  .byte 0xF0, 0x6C
  ret

  .globl CrashIntImm3
CrashIntImm3:
  # int 3 in its two-byte form (the assembler would pick the one-byte int3).
  .byte 0xCD, 0x03
  .globl CrashIntImm3Site
CrashIntImm3Site:
  ret
)");

namespace {

uint64_t Twice(uint64_t Value) { return Value * 2; }
uint64_t Thrice(uint64_t Value) { return Value * 3; }
uint64_t Square(uint64_t Value) { return Value * Value; }

// Tables of absolute addresses: each slot is a DIR64 relocation.
uint64_t (*const gFunctions[])(uint64_t) = {Twice, Thrice, Square};
const char* const gNames[] = {"twice", "thrice", "square"};
uint64_t (*gWritableFunctions[])(uint64_t) = {Square, Twice, Thrice};

// Bytes in the image's data, called as if they were code.
unsigned char gNotCode[16] = {0xC3};

typedef uint64_t (*PORT_CASE)(uint64_t, uint64_t);

uint64_t RunPortCase(PORT_CASE Function, Args* A) { return Function(A->Value, A->Index); }

uint64_t Crash(Args* A) {
  switch (A->Index) {
    case kCrashNullStore: CrashNullStore(A->Mmio); break;
    case kCrashUd2: CrashUd2(A->Mmio); break;
    case kCrashHlt: CrashHlt(A->Mmio); break;
    case kCrashDivide: CrashDivide(A->Mmio); break;
    case kCrashRdmsr: CrashRdmsr(A->Mmio); break;
    case kCrashMmioByte: CrashMmioByte(A->Mmio); break;
    case kCrashMmioWord: CrashMmioWord(A->Mmio); break;
    case kCrashMmioQword: CrashMmioQword(A->Mmio); break;
    case kCrashUntrapped: CrashUntrapped(A->Mmio); break;
    case kCrashIntImm3: CrashIntImm3(A->Mmio); break;
    case kCrashLockIns: CrashLockIns(A->Mmio); break;
    case kCrashJumpToData: {
      void (*volatile Target)(void) = reinterpret_cast<void (*)(void)>(gNotCode);
      Target();
      break;
    }
    default: return 0;
  }
  return 1;
}

uint64_t CrashSiteRva(uint64_t Index) {
  const char* Site = nullptr;
  switch (Index) {
    case kCrashNullStore: Site = CrashNullStoreSite; break;
    case kCrashUd2: Site = CrashUd2Site; break;
    case kCrashHlt: Site = CrashHltSite; break;
    case kCrashDivide: Site = CrashDivideSite; break;
    case kCrashRdmsr: Site = CrashRdmsrSite; break;
    case kCrashMmioByte: Site = CrashMmioByteSite; break;
    case kCrashMmioWord: Site = CrashMmioWordSite; break;
    case kCrashMmioQword: Site = CrashMmioQwordSite; break;
    case kCrashUntrapped: Site = CrashUntrappedSite; break;
    case kCrashIntImm3: Site = CrashIntImm3Site; break;
    case kCrashLockIns: Site = CrashLockInsSite; break;
    case kCrashJumpToData: Site = reinterpret_cast<const char*>(gNotCode); break;
    default: return 0;
  }
  return static_cast<uint64_t>(Site - &__ImageBase);
}

}  // namespace

extern "C" uint64_t TrapImageEntry(uint64_t Selected, Args* A) {
  switch (Selected) {
    case kPortInDx8: return RunPortCase(PortInDx8, A);
    case kPortInDx16: return RunPortCase(PortInDx16, A);
    case kPortInDx32: return RunPortCase(PortInDx32, A);
    case kPortInImm8: return RunPortCase(PortInImm8, A);
    case kPortInImm16: return RunPortCase(PortInImm16, A);
    case kPortInImm32: return RunPortCase(PortInImm32, A);
    case kPortOutDx8: return RunPortCase(PortOutDx8, A);
    case kPortOutDx16: return RunPortCase(PortOutDx16, A);
    case kPortOutDx32: return RunPortCase(PortOutDx32, A);
    case kPortOutImm8: return RunPortCase(PortOutImm8, A);
    case kPortOutImm16: return RunPortCase(PortOutImm16, A);
    case kPortOutImm32: return RunPortCase(PortOutImm32, A);
    case kPortBurst: return RunPortCase(PortBurst, A);
    case kPortString: return PortString(A);
    case kInterruptFlag: return InterruptFlagSequence();
    case kBreakpoints: return Breakpoints(A->Value);
    case kMmioCompiled: {
      volatile uint32_t* Registers = reinterpret_cast<volatile uint32_t*>(A->Mmio);
      const uint32_t Status = Registers[1];
      Registers[2] = Status + 1;
      Registers[0x100] = 0xDEADBEEF;
      A->Out[0] = Registers[3];
      return Status;
    }
    case kMmioForms: return MmioForms(A->Mmio, &A->Out[1]);
    case kPointerTable: {
      const uint64_t Index = *static_cast<volatile uint64_t*>(&A->Index);
      A->Out[0] = gFunctions[Index](A->Value);
      A->Out[1] = static_cast<uint64_t>(gNames[Index][0]);
      A->Out[2] = gWritableFunctions[Index](A->Value);
      A->Out[3] = gFunctions[Index] == &Twice || gFunctions[Index] == &Thrice || gFunctions[Index] == &Square;
      return 0;
    }
    case kCrash: return Crash(A);
    case kCrashSiteRva: A->Out[0] = CrashSiteRva(A->Index); return 0;
    default: return ~0ull;
  }
}
