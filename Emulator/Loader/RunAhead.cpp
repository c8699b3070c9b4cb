// The run-ahead interpreter of the trap (see RunAhead.h).
//
// Modelled forms (64-bit mode; a 66h operand-size prefix and one REX prefix
// allowed, any other prefix is not modelled):
//  - the eight ALU operations add/or/adc/sbb/and/sub/xor/cmp in their
//    register and immediate forms (00-3D, 80, 81, 83), with a memory
//    operand only as a source (cmp with a memory first operand included);
//  - test (84, 85, A8, A9, F6 /0, F7 /0), inc and dec of a register
//    (FE, FF /0 /1);
//  - mov between registers, from memory, to memory inside the writable
//    ranges or the stack, and of immediates into registers and such memory
//    (88-8B,
//    B0-BF, C6 /0, C7 /0), lea (8D), movzx/movsx (0F B6, B7, BE, BF),
//    movsxd (REX.W 63);
//  - cmovcc and setcc with a register destination (0F 40-4F, 0F 90-9F);
//  - jcc and jmp with 8- and 32-bit displacements (70-7F, 0F 80-8F, EB, E9);
//  - nop (90, 0F 1F /0);
//  - shl/shr/sar of a register by 1, by an immediate and by CL (D0, D1,
//    C0, C1, D2, D3 /4 /5 /7), not and neg of a register (F6, F7 /2 /3);
//  - div of EDX:EAX and RDX:RAX by a register or memory (F7 /6), when it
//    cannot fault (a divisor above the dividend's upper half);
//  - bt of a register by an immediate or a register (0F BA /4, 0F A3).
// Flags follow the processor's definitions, the ones it leaves undefined
// as this family of processors leaves them (AF cleared by the logical
// operations); the shifts, div and bt, whose undefined flags (OF past a
// count of one and AF; all six of div; all but CF and ZF of bt) differ
// between processor families, are
// executed by the processor itself on copies of the operands, so they leave
// what the image's own instruction would. The tests check every form against the processor.
#include "Loader/RunAhead.h"

#include "Loader/InstructionDecoder.h"
#include "Signal/Sanitizer.h"

#include <cstring>

namespace qor::emu {
namespace {

constexpr std::uint64_t kCF = 1u << 0;
constexpr std::uint64_t kPF = 1u << 2;
constexpr std::uint64_t kAF = 1u << 4;
constexpr std::uint64_t kZF = 1u << 6;
constexpr std::uint64_t kSF = 1u << 7;
constexpr std::uint64_t kOF = 1u << 11;

std::uint64_t widthMask(unsigned size) { return size == 8 ? ~0ull : (1ull << (size * 8)) - 1; }
std::uint64_t signBit(unsigned size) { return 1ull << (size * 8 - 1); }

std::uint64_t signExtend(std::uint64_t value, unsigned size) {
  if (size == 8) return value;
  const std::uint64_t sign = signBit(size);
  value &= widthMask(size);
  return (value ^ sign) - sign;
}

// ZF, SF and PF of a result.
std::uint64_t resultFlags(std::uint64_t result, unsigned size) {
  std::uint64_t flags = 0;
  if ((result & widthMask(size)) == 0) flags |= kZF;
  if ((result & signBit(size)) != 0) flags |= kSF;
  if ((__builtin_popcount(static_cast<unsigned>(result & 0xFF)) & 1) == 0) flags |= kPF;
  return flags;
}

// ALU operation number (the reg field of 80-83, bits 5:3 of 00-3D).
enum AluOp : unsigned { kAdd = 0, kOr, kAdc, kSbb, kAnd, kSub, kXor, kCmp };

// Performs an ALU operation of `size` bytes; returns the result (masked)
// and sets the arithmetic flags in `rflags`.
std::uint64_t alu(unsigned op, std::uint64_t a, std::uint64_t b, unsigned size, std::uint64_t& rflags) {
  const std::uint64_t mask = widthMask(size);
  const std::uint64_t sign = signBit(size);
  a &= mask;
  b &= mask;
  const std::uint64_t carryIn = (rflags & kCF) != 0 ? 1 : 0;
  std::uint64_t r = 0;
  std::uint64_t flags = 0;
  switch (op) {
    case kAdd:
    case kAdc: {
      const std::uint64_t c = op == kAdc ? carryIn : 0;
      r = (a + b + c) & mask;
      if (r < a || (c != 0 && r == a)) flags |= kCF;
      if (((a ^ r) & (b ^ r) & sign) != 0) flags |= kOF;
      if (((a ^ b ^ r) & 0x10) != 0) flags |= kAF;
      break;
    }
    case kSub:
    case kSbb:
    case kCmp: {
      const std::uint64_t c = op == kSbb ? carryIn : 0;
      r = (a - b - c) & mask;
      if (a < b || (c != 0 && a == b)) flags |= kCF;
      if (((a ^ b) & (a ^ r) & sign) != 0) flags |= kOF;
      if (((a ^ b ^ r) & 0x10) != 0) flags |= kAF;
      break;
    }
    case kOr: r = a | b; break;
    case kAnd: r = a & b; break;
    case kXor: r = a ^ b; break;
    default: break;
  }
  flags |= resultFlags(r, size);
  rflags = (rflags & ~kArithmeticFlags) | flags;
  return r;
}

// inc (dec false) or dec: CF is kept.
std::uint64_t incDec(bool dec, std::uint64_t a, unsigned size, std::uint64_t& rflags) {
  const std::uint64_t mask = widthMask(size);
  const std::uint64_t sign = signBit(size);
  a &= mask;
  const std::uint64_t r = (dec ? a - 1 : a + 1) & mask;
  std::uint64_t flags = rflags & kCF;
  if ((dec && a == sign) || (!dec && r == sign)) flags |= kOF;
  if (((a ^ r ^ 1) & 0x10) != 0) flags |= kAF;
  flags |= resultFlags(r, size);
  rflags = (rflags & ~kArithmeticFlags) | flags;
  return r;
}

// The asm around an instruction the processor executes on copies of the
// image's operands: the arithmetic flags loaded from %[in] (the others
// kept as the host has them, %[keep] masking them out), and RFLAGS after
// the instruction in %[out]. It steps below the red zone before it pushes.
#define QOR_FLAGS_IN "sub $128, %%rsp\n\tpushfq\n\tandq %[keep], (%%rsp)\n\torq %[in], (%%rsp)\n\tpopfq\n\t"
#define QOR_FLAGS_OUT "\n\tpushfq\n\tpopq %[out]\n\tadd $128, %%rsp"

// A shift of `size` bytes executed by the processor on a copy of the
// operand: the arithmetic flags go in from `rflags` and come back as the
// shift leaves them (a count the processor masks to zero leaves them as
// they were).
#define QOR_NATIVE_SHIFT(instruction)                                               \
  asm volatile(QOR_FLAGS_IN instruction QOR_FLAGS_OUT                                \
               : [value] "+r"(value), [out] "=&r"(out)                              \
               : [in] "r"(in), [keep] "r"(~kArithmeticFlags), "c"(count)             \
               : "cc", "memory")

enum ShiftOp : unsigned { kShl = 4, kShr = 5, kSar = 7 };

std::uint64_t nativeShift(unsigned op, unsigned size, std::uint64_t value, std::uint8_t count, std::uint64_t& rflags) {
  const std::uint64_t in = rflags & kArithmeticFlags;
  std::uint64_t out = 0;
  switch (size * 8 + op) {
    case 8 + kShl: QOR_NATIVE_SHIFT("shlb %%cl, %b[value]"); break;
    case 8 + kShr: QOR_NATIVE_SHIFT("shrb %%cl, %b[value]"); break;
    case 8 + kSar: QOR_NATIVE_SHIFT("sarb %%cl, %b[value]"); break;
    case 16 + kShl: QOR_NATIVE_SHIFT("shlw %%cl, %w[value]"); break;
    case 16 + kShr: QOR_NATIVE_SHIFT("shrw %%cl, %w[value]"); break;
    case 16 + kSar: QOR_NATIVE_SHIFT("sarw %%cl, %w[value]"); break;
    case 32 + kShl: QOR_NATIVE_SHIFT("shll %%cl, %k[value]"); break;
    case 32 + kShr: QOR_NATIVE_SHIFT("shrl %%cl, %k[value]"); break;
    case 32 + kSar: QOR_NATIVE_SHIFT("sarl %%cl, %k[value]"); break;
    case 64 + kShl: QOR_NATIVE_SHIFT("shlq %%cl, %q[value]"); break;
    case 64 + kShr: QOR_NATIVE_SHIFT("shrq %%cl, %q[value]"); break;
    default: QOR_NATIVE_SHIFT("sarq %%cl, %q[value]"); break;
  }
  rflags = (rflags & ~kArithmeticFlags) | (out & kArithmeticFlags);
  return value;
}

#undef QOR_NATIVE_SHIFT

// bt of a register of `size` (2, 4 or 8) bytes executed by the processor:
// CF is the bit, the other flags as the processor leaves them.
void nativeBitTest(unsigned size, std::uint64_t value, std::uint64_t bit, std::uint64_t& rflags) {
  const std::uint64_t in = rflags & kArithmeticFlags;
  std::uint64_t out = 0;
#define QOR_NATIVE_BT(instruction)                                                                \
  asm volatile(QOR_FLAGS_IN instruction QOR_FLAGS_OUT                                              \
               : [out] "=&r"(out)                                                                 \
               : [value] "r"(value), [bit] "r"(bit), [in] "r"(in), [keep] "r"(~kArithmeticFlags)  \
               : "cc", "memory")
  if (size == 2) {
    QOR_NATIVE_BT("btw %w[bit], %w[value]");
  } else if (size == 4) {
    QOR_NATIVE_BT("btl %k[bit], %k[value]");
  } else {
    QOR_NATIVE_BT("btq %q[bit], %q[value]");
  }
#undef QOR_NATIVE_BT
  rflags = (rflags & ~kArithmeticFlags) | (out & kArithmeticFlags);
}

// An unsigned divide of `size` (4 or 8) bytes executed by the processor on
// copies of RDX:RAX and the divisor, which the caller has checked cannot
// fault; the flags as the processor leaves them.
void nativeDivide(unsigned size, std::uint64_t& low, std::uint64_t& high, std::uint64_t divisor,
                  std::uint64_t& rflags) {
  const std::uint64_t in = rflags & kArithmeticFlags;
  std::uint64_t out = 0;
#define QOR_NATIVE_DIV(instruction)                                                      \
  asm volatile(QOR_FLAGS_IN instruction QOR_FLAGS_OUT                                     \
               : "+a"(low), "+d"(high), [out] "=&r"(out)                                 \
               : [divisor] "r"(divisor), [in] "r"(in), [keep] "r"(~kArithmeticFlags)     \
               : "cc", "memory")
  if (size == 4) {
    QOR_NATIVE_DIV("divl %k[divisor]");
  } else {
    QOR_NATIVE_DIV("divq %q[divisor]");
  }
#undef QOR_NATIVE_DIV
  rflags = (rflags & ~kArithmeticFlags) | (out & kArithmeticFlags);
}

#undef QOR_FLAGS_IN
#undef QOR_FLAGS_OUT

bool condition(unsigned cc, std::uint64_t f) {
  const bool cf = (f & kCF) != 0;
  const bool zf = (f & kZF) != 0;
  const bool sf = (f & kSF) != 0;
  const bool of = (f & kOF) != 0;
  const bool pf = (f & kPF) != 0;
  bool result = false;
  switch (cc >> 1) {
    case 0: result = of; break;
    case 1: result = cf; break;
    case 2: result = zf; break;
    case 3: result = cf || zf; break;
    case 4: result = sf; break;
    case 5: result = pf; break;
    case 6: result = sf != of; break;
    default: result = zf || sf != of; break;
  }
  return (cc & 1) != 0 ? !result : result;
}

// Register n of `size` bytes; without REX, byte registers 4-7 are AH-BH.
std::uint64_t readRegister(const CpuRegisters& regs, unsigned n, unsigned size, bool rex) {
  if (size == 1 && !rex && n >= 4 && n < 8) return (regs.gpr[n - 4] >> 8) & 0xFF;
  return regs.gpr[n] & widthMask(size);
}

// Writes as the processor does: 8- and 16-bit writes merge, 32-bit writes
// zero the upper half.
void writeRegister(CpuRegisters& regs, unsigned n, unsigned size, bool rex, std::uint64_t value) {
  if (size == 1 && !rex && n >= 4 && n < 8) {
    regs.gpr[n - 4] = (regs.gpr[n - 4] & ~0xFF00ull) | ((value & 0xFF) << 8);
    return;
  }
  const std::uint64_t mask = widthMask(size);
  if (size == 4) {
    regs.gpr[n] = value & mask;
  } else {
    regs.gpr[n] = (regs.gpr[n] & ~mask) | (value & mask);
  }
}

bool readableRange(std::span<const CodeRange> readable, std::uint64_t address, unsigned size) {
  for (const CodeRange& range : readable) {
    if (address >= range.begin && address < range.end && size <= range.end - address) return true;
  }
  return false;
}

// The bytes the image's own instruction would read, little-endian. The
// image's memory is not the host's to check: under AddressSanitizer the
// image may read bytes of the host's frames it was handed, as its native
// instruction would.
QOR_NO_SANITIZE_ADDRESS
std::uint64_t loadBytes(std::uint64_t address, unsigned size) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(address);
  std::uint64_t value = 0;
  for (unsigned i = size; i > 0; --i) value = (value << 8) | bytes[i - 1];
  return value;
}

QOR_NO_SANITIZE_ADDRESS
void storeBytes(std::uint64_t address, unsigned size, std::uint64_t value) {
  auto* bytes = reinterpret_cast<std::uint8_t*>(address);
  for (unsigned i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void storeQword(std::uint64_t address, std::uint64_t value) { storeBytes(address, 8, value); }

// True when the `size` bytes at `address` lie in the stack.
bool stackSlot(CodeRange stack, std::uint64_t address, unsigned size = 8) {
  return address >= stack.begin && address < stack.end && stack.end - address >= size;
}

// True when a mov may store the `size` bytes at `address`: in a writable
// range or in the stack.
bool storable(std::span<const CodeRange> writable, CodeRange stack, std::uint64_t address, unsigned size) {
  return readableRange(writable, address, size) || stackSlot(stack, address, size);
}

// The r/m operand of `size` bytes: a register, or memory that must be
// readable.
bool readRm(const InstructionDecoder& d, const CpuRegisters& regs, std::span<const CodeRange> readable, unsigned size,
            std::uint64_t& out, StepResult& failure) {
  if (d.registerOperand()) {
    out = readRegister(regs, d.rm(), size, d.rex());
    return true;
  }
  const std::uint64_t address = d.address(regs.gpr, regs.rip);
  if (!readableRange(readable, address, size)) {
    failure = StepResult::kMemory;
    return false;
  }
  out = loadBytes(address, size);
  return true;
}

}  // namespace

bool memoryOperandAddress(const std::uint8_t* code, std::size_t length, const CpuRegisters& regs,
                          std::uint64_t& address) noexcept {
  InstructionDecoder d(code, length);
  std::uint8_t opcode = 0;
  if (!d.prefixes() || d.repeat() || !d.byte(opcode)) return false;
  if (opcode != 0x89 && opcode != 0x8B && opcode != 0xC7) return false;
  if (!d.modrm() || d.registerOperand()) return false;
  address = d.addressWithLength(length, regs.gpr, regs.rip);
  return true;
}

StepResult interpretInstruction(const std::uint8_t* code, std::size_t available, CpuRegisters& regs,
                                std::span<const CodeRange> readable, CodeRange stack,
                                std::span<const CodeRange> writable) noexcept {
  InstructionDecoder d(code, available);
  if (!d.prefixes() || d.repeat()) return StepResult::kNotModelled;
  std::uint8_t opcode = 0;
  if (!d.byte(opcode)) return StepResult::kNotModelled;
  StepResult failure = StepResult::kNotModelled;
  std::uint64_t rflags = regs.rflags;
  const unsigned size = d.operandSize();

  // Every check that can refuse the instruction comes before the first
  // write of a register or the stack: a refused one leaves them as they were.
  CpuRegisters& next = regs;
  std::uint64_t target = 0;  // a taken branch's displacement
  bool branch = false;

  if (opcode < 0x40 && (opcode & 7u) < 6) {
    const unsigned op = opcode >> 3;
    const unsigned form = opcode & 7u;
    const unsigned width = (form & 1u) == 0 ? 1 : size;
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    if (form < 4) {
      if (!d.modrm()) return StepResult::kNotModelled;
      if (form < 2 && !d.registerOperand() && op != kCmp) return StepResult::kNotModelled;  // a memory write
      std::uint64_t rmValue = 0;
      if (!readRm(d, regs, readable, width, rmValue, failure)) return failure;
      const std::uint64_t regValue = readRegister(regs, d.reg(), width, d.rex());
      a = form < 2 ? rmValue : regValue;
      b = form < 2 ? regValue : rmValue;
      const std::uint64_t r = alu(op, a, b, width, rflags);
      if (op != kCmp) {
        if (form < 2) {
          writeRegister(next, d.rm(), width, d.rex(), r);
        } else {
          writeRegister(next, d.reg(), width, d.rex(), r);
        }
      }
    } else {
      if (!d.immediate(width == 1 ? 1 : width == 2 ? 2 : 4, b)) return StepResult::kNotModelled;
      a = readRegister(regs, 0, width, d.rex());
      const std::uint64_t r = alu(op, a, b, width, rflags);
      if (op != kCmp) writeRegister(next, 0, width, d.rex(), r);
    }
  } else {
    switch (opcode) {
      case 0x80:
      case 0x81:
      case 0x83: {
        if (!d.modrm()) return StepResult::kNotModelled;
        const unsigned width = opcode == 0x80 ? 1 : size;
        const unsigned immediateSize = opcode == 0x81 ? (width == 2 ? 2 : 4) : 1;
        std::uint64_t b = 0;
        if (!d.immediate(immediateSize, b)) return StepResult::kNotModelled;
        const unsigned op = d.reg() & 7u;
        if (!d.registerOperand() && op != kCmp) return StepResult::kNotModelled;
        std::uint64_t a = 0;
        if (!readRm(d, regs, readable, width, a, failure)) return failure;
        const std::uint64_t r = alu(op, a, b, width, rflags);
        if (op != kCmp) writeRegister(next, d.rm(), width, d.rex(), r);
        break;
      }
      case 0x84:
      case 0x85: {
        if (!d.modrm()) return StepResult::kNotModelled;
        const unsigned width = opcode == 0x84 ? 1 : size;
        std::uint64_t a = 0;
        if (!readRm(d, regs, readable, width, a, failure)) return failure;
        alu(kAnd, a, readRegister(regs, d.reg(), width, d.rex()), width, rflags);
        break;
      }
      case 0xA8:
      case 0xA9: {
        const unsigned width = opcode == 0xA8 ? 1 : size;
        std::uint64_t b = 0;
        if (!d.immediate(width == 1 ? 1 : width == 2 ? 2 : 4, b)) return StepResult::kNotModelled;
        alu(kAnd, readRegister(regs, 0, width, d.rex()), b, width, rflags);
        break;
      }
      case 0xF6:
      case 0xF7: {
        if (!d.modrm()) return StepResult::kNotModelled;
        const unsigned width = opcode == 0xF6 ? 1 : size;
        if ((d.reg() & 7u) == 2 || (d.reg() & 7u) == 3) {
          // not (no flag changes) and neg (the flags of 0 - a) of a register.
          if (!d.registerOperand()) return StepResult::kNotModelled;
          const std::uint64_t a = readRegister(regs, d.rm(), width, d.rex());
          const std::uint64_t r = (d.reg() & 7u) == 2 ? ~a : alu(kSub, 0, a, width, rflags);
          writeRegister(next, d.rm(), width, d.rex(), r);
          break;
        }
        if ((d.reg() & 7u) == 6) {
          // div: 32 and 64 bits, and only where the processor would not
          // raise #DE (a zero divisor, a quotient too wide).
          if (width < 4) return StepResult::kNotModelled;
          std::uint64_t divisor = 0;
          if (!readRm(d, regs, readable, width, divisor, failure)) return failure;
          std::uint64_t low = regs.gpr[0] & widthMask(width);
          std::uint64_t high = regs.gpr[2] & widthMask(width);
          if (divisor == 0 || high >= divisor) return StepResult::kNotModelled;
          nativeDivide(width, low, high, divisor, rflags);
          writeRegister(next, 0, width, d.rex(), low);
          writeRegister(next, 2, width, d.rex(), high);
          break;
        }
        if ((d.reg() & 7u) != 0) return StepResult::kNotModelled;
        std::uint64_t b = 0;
        if (!d.immediate(width == 1 ? 1 : width == 2 ? 2 : 4, b)) return StepResult::kNotModelled;
        std::uint64_t a = 0;
        if (!readRm(d, regs, readable, width, a, failure)) return failure;
        alu(kAnd, a, b, width, rflags);
        break;
      }
      case 0xC0:
      case 0xC1:
      case 0xD0:
      case 0xD1:
      case 0xD2:
      case 0xD3: {
        if (!d.modrm() || !d.registerOperand()) return StepResult::kNotModelled;
        const unsigned op = d.reg() & 7u;
        if (op != kShl && op != kShr && op != kSar) return StepResult::kNotModelled;
        const unsigned width = (opcode & 1u) == 0 ? 1 : size;
        std::uint64_t count = 1;
        if (opcode <= 0xC1) {
          if (!d.immediate(1, count)) return StepResult::kNotModelled;
        } else if (opcode >= 0xD2) {
          count = regs.gpr[1];
        }
        const std::uint64_t a = readRegister(regs, d.rm(), width, d.rex());
        const std::uint64_t r = nativeShift(op, width, a, static_cast<std::uint8_t>(count), rflags);
        writeRegister(next, d.rm(), width, d.rex(), r);
        break;
      }
      case 0xFE:
      case 0xFF: {
        if (!d.modrm() || (d.reg() & 7u) > 1 || !d.registerOperand()) return StepResult::kNotModelled;
        const unsigned width = opcode == 0xFE ? 1 : size;
        const std::uint64_t a = readRegister(regs, d.rm(), width, d.rex());
        writeRegister(next, d.rm(), width, d.rex(), incDec((d.reg() & 7u) == 1, a, width, rflags));
        break;
      }
      case 0x88:
      case 0x89:
      case 0x8A:
      case 0x8B: {
        if (!d.modrm()) return StepResult::kNotModelled;
        const unsigned width = (opcode & 1u) == 0 ? 1 : size;
        if (opcode < 0x8A) {
          const std::uint64_t v = readRegister(regs, d.reg(), width, d.rex());
          if (d.registerOperand()) {
            writeRegister(next, d.rm(), width, d.rex(), v);
          } else {
            const std::uint64_t address = d.address(regs.gpr, regs.rip);
            if (!storable(writable, stack, address, width)) return StepResult::kMemory;
            storeBytes(address, width, v);
          }
        } else {
          std::uint64_t v = 0;
          if (!readRm(d, regs, readable, width, v, failure)) return failure;
          writeRegister(next, d.reg(), width, d.rex(), v);
        }
        break;
      }
      case 0xC6:
      case 0xC7: {
        if (!d.modrm() || (d.reg() & 7u) != 0) return StepResult::kNotModelled;
        const unsigned width = opcode == 0xC6 ? 1 : size;
        std::uint64_t v = 0;
        if (!d.immediate(width == 1 ? 1 : width == 2 ? 2 : 4, v)) return StepResult::kNotModelled;
        if (d.registerOperand()) {
          writeRegister(next, d.rm(), width, d.rex(), v);
        } else {
          const std::uint64_t address = d.address(regs.gpr, regs.rip);  // RIP-relative: from the end, past the immediate
          if (!storable(writable, stack, address, width)) return StepResult::kMemory;
          storeBytes(address, width, v);
        }
        break;
      }
      case 0x8D: {
        if (!d.modrm() || d.registerOperand()) return StepResult::kNotModelled;
        writeRegister(next, d.reg(), size, d.rex(), d.address(regs.gpr, regs.rip));
        break;
      }
      case 0x63: {
        if (!d.rexW() || !d.modrm()) return StepResult::kNotModelled;
        std::uint64_t v = 0;
        if (!readRm(d, regs, readable, 4, v, failure)) return failure;
        writeRegister(next, d.reg(), 8, d.rex(), signExtend(v, 4));
        break;
      }
      case 0xE8:
      case 0xC3: {
        if (d.operand16()) return StepResult::kNotModelled;
        const std::uint64_t rsp = regs.gpr[4];
        if (opcode == 0xE8) {
          if (!d.immediate(4, target)) return StepResult::kNotModelled;
          if (!stackSlot(stack, rsp - 8)) return StepResult::kMemory;
          storeQword(rsp - 8, regs.rip + d.length());
          next.gpr[4] = rsp - 8;
          branch = true;
        } else {
          if (!stackSlot(stack, rsp)) return StepResult::kMemory;
          next.gpr[4] = rsp + 8;
          next.rflags = rflags;
          next.rip = loadBytes(rsp, 8);
          return StepResult::kExecuted;
        }
        break;
      }
      case 0x90:
        if (d.rexB() || d.operand16()) return StepResult::kNotModelled;  // xchg r8, rax / xchg ax, ax
        break;
      case 0x70: case 0x71: case 0x72: case 0x73: case 0x74: case 0x75: case 0x76: case 0x77:
      case 0x78: case 0x79: case 0x7A: case 0x7B: case 0x7C: case 0x7D: case 0x7E: case 0x7F:
      case 0xEB: {
        if (d.operand16()) return StepResult::kNotModelled;
        if (!d.immediate(1, target)) return StepResult::kNotModelled;
        branch = opcode == 0xEB || condition(opcode & 0x0Fu, rflags);
        break;
      }
      case 0xE9: {
        if (d.operand16()) return StepResult::kNotModelled;
        if (!d.immediate(4, target)) return StepResult::kNotModelled;
        branch = true;
        break;
      }
      case 0x0F: {
        std::uint8_t second = 0;
        if (!d.byte(second)) return StepResult::kNotModelled;
        if (second >= 0x80 && second <= 0x8F) {
          if (d.operand16()) return StepResult::kNotModelled;
          if (!d.immediate(4, target)) return StepResult::kNotModelled;
          branch = condition(second & 0x0Fu, rflags);
        } else if (second >= 0x40 && second <= 0x4F) {
          if (!d.modrm()) return StepResult::kNotModelled;
          std::uint64_t v = 0;
          if (!readRm(d, regs, readable, size, v, failure)) return failure;
          if (condition(second & 0x0Fu, rflags)) {
            writeRegister(next, d.reg(), size, d.rex(), v);
          } else if (size == 4) {
            writeRegister(next, d.reg(), 4, d.rex(), regs.gpr[d.reg()]);  // zero-extended either way
          }
        } else if (second >= 0x90 && second <= 0x9F) {
          if (!d.modrm() || !d.registerOperand()) return StepResult::kNotModelled;
          writeRegister(next, d.rm(), 1, d.rex(), condition(second & 0x0Fu, rflags) ? 1 : 0);
        } else if (second == 0xB6 || second == 0xB7 || second == 0xBE || second == 0xBF) {
          if (!d.modrm()) return StepResult::kNotModelled;
          const unsigned from = (second & 1u) == 0 ? 1 : 2;
          std::uint64_t v = 0;
          if (!readRm(d, regs, readable, from, v, failure)) return failure;
          if (second >= 0xBE) v = signExtend(v, from);
          writeRegister(next, d.reg(), size, d.rex(), v);
        } else if (second == 0xBA || second == 0xA3) {
          // bt of a register: the bit offset taken modulo the width.
          if (!d.modrm() || !d.registerOperand() || (second == 0xBA && (d.reg() & 7u) != 4)) {
            return StepResult::kNotModelled;
          }
          std::uint64_t bit = 0;
          if (second == 0xBA) {
            if (!d.immediate(1, bit)) return StepResult::kNotModelled;
            bit &= 0xFF;
          } else {
            bit = regs.gpr[d.reg()];
          }
          nativeBitTest(size, readRegister(regs, d.rm(), size, d.rex()), bit, rflags);
        } else if (second == 0x1F) {
          if (!d.modrm() || (d.reg() & 7u) != 0) return StepResult::kNotModelled;
        } else {
          return StepResult::kNotModelled;
        }
        break;
      }
      default:
        if (opcode >= 0x50 && opcode <= 0x5F) {
          // push/pop r64 (66h would make them 16-bit).
          if (d.operand16()) return StepResult::kNotModelled;
          const unsigned n = (opcode & 7u) | (d.rexB() ? 8u : 0u);
          const std::uint64_t rsp = regs.gpr[4];
          if (opcode < 0x58) {
            if (!stackSlot(stack, rsp - 8)) return StepResult::kMemory;
            storeQword(rsp - 8, regs.gpr[n]);
            next.gpr[4] = rsp - 8;
          } else {
            if (!stackSlot(stack, rsp)) return StepResult::kMemory;
            next.gpr[4] = rsp + 8;
            next.gpr[n] = loadBytes(rsp, 8);  // pop rsp: the value read wins
          }
          break;
        }
        if (opcode >= 0xB0 && opcode <= 0xBF) {
          const unsigned n = (opcode & 7u) | (d.rexB() ? 8u : 0u);
          if (opcode < 0xB8) {
            std::uint64_t v = 0;
            if (!d.immediate(1, v)) return StepResult::kNotModelled;
            writeRegister(next, n, 1, d.rex(), v);
          } else {
            std::uint64_t v = 0;
            if (size == 8) {
              if (!d.immediate64(v)) return StepResult::kNotModelled;
            } else if (!d.immediate(size, v)) {
              return StepResult::kNotModelled;
            }
            writeRegister(next, n, size, d.rex(), v);
          }
          break;
        }
        return StepResult::kNotModelled;
    }
  }

  next.rflags = rflags;
  next.rip = regs.rip + d.length() + (branch ? target : 0);
  return StepResult::kExecuted;
}

}  // namespace qor::emu
