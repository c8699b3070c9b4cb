// Decoding of the instructions the trap performs: port I/O and its string
// forms (ins, outs, with and without rep), cli/sti and the
// 32-bit MOV forms on memory, with their exact lengths over every ModRM,
// SIB and displacement shape; everything else is refused.
#include "Loader/Trap.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <vector>

namespace qor::emu {
namespace {

using Op = TrappedOperation;

struct Decoded {
  const char* text;
  std::vector<std::uint8_t> bytes;
  TrappedInstruction expected;
};

TrappedInstruction port(Op op, std::uint8_t length, std::uint8_t width, bool dx, std::uint8_t imm = 0) {
  TrappedInstruction i;
  i.operation = op;
  i.length = length;
  i.width = width;
  i.portInDx = dx;
  i.port = imm;
  return i;
}

TrappedInstruction string(Op op, std::uint8_t length, std::uint8_t width, bool repeat) {
  TrappedInstruction i = port(op, length, width, true);
  i.repeat = repeat;
  return i;
}

// A string form with the prefixes the processor takes on it: 67h, and the
// source segment of outs.
TrappedInstruction string(Op op, std::uint8_t length, std::uint8_t width, bool repeat, bool address32,
                          std::uint8_t segment = kFlatSegment) {
  TrappedInstruction i = string(op, length, width, repeat);
  i.address32 = address32;
  i.segment = segment;
  return i;
}

TrappedInstruction flag(std::uint32_t value) {
  TrappedInstruction i;
  i.operation = Op::kInterruptFlag;
  i.length = 1;
  i.value = value;
  return i;
}

TrappedInstruction mov(Op op, std::uint8_t length, std::uint8_t reg, std::uint32_t imm = 0) {
  TrappedInstruction i;
  i.operation = op;
  i.length = length;
  i.width = 4;
  i.reg = reg;
  i.value = imm;
  return i;
}

const std::vector<Decoded>& performed() {
  static const std::vector<Decoded> cases = {
      {"in al, 0x71", {0xE4, 0x71}, port(Op::kPortIn, 2, 1, false, 0x71)},
      {"in ax, 0x72", {0x66, 0xE5, 0x72}, port(Op::kPortIn, 3, 2, false, 0x72)},
      {"in eax, 0x73", {0xE5, 0x73}, port(Op::kPortIn, 2, 4, false, 0x73)},
      {"out 0x80, al", {0xE6, 0x80}, port(Op::kPortOut, 2, 1, false, 0x80)},
      {"out 0x81, ax", {0x66, 0xE7, 0x81}, port(Op::kPortOut, 3, 2, false, 0x81)},
      {"out 0x84, eax", {0xE7, 0x84}, port(Op::kPortOut, 2, 4, false, 0x84)},
      {"in al, dx", {0xEC}, port(Op::kPortIn, 1, 1, true)},
      {"in al, dx (66h has no effect on a byte)", {0x66, 0xEC}, port(Op::kPortIn, 2, 1, true)},
      {"in ax, dx", {0x66, 0xED}, port(Op::kPortIn, 2, 2, true)},
      {"in eax, dx", {0xED}, port(Op::kPortIn, 1, 4, true)},
      {"out dx, al", {0xEE}, port(Op::kPortOut, 1, 1, true)},
      {"out dx, ax", {0x66, 0xEF}, port(Op::kPortOut, 2, 2, true)},
      {"out dx, eax", {0xEF}, port(Op::kPortOut, 1, 4, true)},
      {"insb", {0x6C}, string(Op::kPortInString, 1, 1, false)},
      {"insw", {0x66, 0x6D}, string(Op::kPortInString, 2, 2, false)},
      {"insd", {0x6D}, string(Op::kPortInString, 1, 4, false)},
      {"rep insb", {0xF3, 0x6C}, string(Op::kPortInString, 2, 1, true)},
      {"rep insw (66h first)", {0x66, 0xF3, 0x6D}, string(Op::kPortInString, 3, 2, true)},
      {"rep insw (F3h first)", {0xF3, 0x66, 0x6D}, string(Op::kPortInString, 3, 2, true)},
      {"rep insd", {0xF3, 0x6D}, string(Op::kPortInString, 2, 4, true)},
      {"outsb", {0x6E}, string(Op::kPortOutString, 1, 1, false)},
      {"outsw", {0x66, 0x6F}, string(Op::kPortOutString, 2, 2, false)},
      {"outsd", {0x6F}, string(Op::kPortOutString, 1, 4, false)},
      {"rep outsb", {0xF3, 0x6E}, string(Op::kPortOutString, 2, 1, true)},
      {"rep outsw", {0xF3, 0x66, 0x6F}, string(Op::kPortOutString, 3, 2, true)},
      {"rep outsd", {0xF3, 0x6F}, string(Op::kPortOutString, 2, 4, true)},
      // REX changes nothing on them (REX.W gives no 64-bit form); a REX
      // that another prefix follows is ignored.
      {"REX.W insd", {0x48, 0x6D}, string(Op::kPortInString, 2, 4, false)},
      {"66h REX.W insw", {0x66, 0x48, 0x6D}, string(Op::kPortInString, 3, 2, false)},
      {"rep REX.B outsb", {0xF3, 0x41, 0x6E}, string(Op::kPortOutString, 3, 1, true)},
      {"REX before rep insb", {0x48, 0xF3, 0x6C}, string(Op::kPortInString, 3, 1, true)},
      {"two REX on outsd", {0x48, 0x41, 0x6F}, string(Op::kPortOutString, 3, 4, false)},
      // F2h repeats as F3h does.
      {"repne insb", {0xF2, 0x6C}, string(Op::kPortInString, 2, 1, true)},
      {"repne outsw", {0x66, 0xF2, 0x6F}, string(Op::kPortOutString, 3, 2, true)},
      // 67h: ESI/EDI and ECX.
      {"67h rep insb", {0x67, 0xF3, 0x6C}, string(Op::kPortInString, 3, 1, true, true)},
      {"67h outsd", {0x67, 0x6F}, string(Op::kPortOutString, 2, 4, false, true)},
      {"REX before 67h rep insb", {0x48, 0x67, 0xF3, 0x6C}, string(Op::kPortInString, 4, 1, true, true)},
      // Segment overrides: the source of outs; ins stays on ES:RDI.
      {"fs outsb", {0x64, 0x6E}, string(Op::kPortOutString, 2, 1, false, false, kFsSegment)},
      {"gs rep outsd", {0x65, 0xF3, 0x6F}, string(Op::kPortOutString, 3, 4, true, false, kGsSegment)},
      {"ds outsw", {0x3E, 0x66, 0x6F}, string(Op::kPortOutString, 3, 2, false)},
      {"es, cs and ss outsb (flat, the last counts)", {0x26, 0x2E, 0x36, 0x6E}, string(Op::kPortOutString, 4, 1, false)},
      {"gs then ds outsb (the last counts)", {0x65, 0x3E, 0x6E}, string(Op::kPortOutString, 3, 1, false)},
      {"fs insb", {0x64, 0x6C}, string(Op::kPortInString, 2, 1, false)},
      {"fs 67h rep outsw", {0x64, 0x67, 0xF3, 0x66, 0x6F}, string(Op::kPortOutString, 5, 2, true, true, kFsSegment)},
      {"cli", {0xFA}, flag(0)},
      {"sti", {0xFB}, flag(1)},
      {"mov eax, [rcx]", {0x8B, 0x01}, mov(Op::kMmioLoad, 2, 0)},
      {"mov eax, [rcx+4]", {0x8B, 0x41, 0x04}, mov(Op::kMmioLoad, 3, 0)},
      {"mov edx, [rcx+0x400]", {0x8B, 0x91, 0x00, 0x04, 0x00, 0x00}, mov(Op::kMmioLoad, 6, 2)},
      {"mov eax, [rip+0x2010]", {0x8B, 0x05, 0x10, 0x20, 0x00, 0x00}, mov(Op::kMmioLoad, 6, 0)},
      {"mov eax, [0x10] (SIB, no base)", {0x8B, 0x04, 0x25, 0x10, 0x00, 0x00, 0x00}, mov(Op::kMmioLoad, 7, 0)},
      {"mov eax, [rbp*1+0x1000] (SIB base 101, mod 00)",
       {0x8B, 0x04, 0x2D, 0x00, 0x10, 0x00, 0x00},
       mov(Op::kMmioLoad, 7, 0)},
      {"mov eax, [rsp]", {0x8B, 0x04, 0x24}, mov(Op::kMmioLoad, 3, 0)},
      {"mov eax, [rsp+8]", {0x8B, 0x44, 0x24, 0x08}, mov(Op::kMmioLoad, 4, 0)},
      {"mov eax, [rax+rcx*8+0x100]", {0x8B, 0x84, 0xC8, 0x00, 0x01, 0x00, 0x00}, mov(Op::kMmioLoad, 7, 0)},
      {"mov eax, [rbp+0]", {0x8B, 0x45, 0x00}, mov(Op::kMmioLoad, 3, 0)},
      {"mov eax, [r13+0] (REX.B keeps the disp8)", {0x41, 0x8B, 0x45, 0x00}, mov(Op::kMmioLoad, 4, 0)},
      {"mov eax, [r12] (REX.B keeps the SIB)", {0x41, 0x8B, 0x04, 0x24}, mov(Op::kMmioLoad, 4, 0)},
      {"mov r11d, [rcx+0x200]", {0x44, 0x8B, 0x99, 0x00, 0x02, 0x00, 0x00}, mov(Op::kMmioLoad, 7, 11)},
      {"mov r10d, [r9+r8*4+0x10]", {0x47, 0x8B, 0x54, 0x81, 0x10}, mov(Op::kMmioLoad, 5, 10)},
      {"mov r15d, [rdi]", {0x44, 0x8B, 0x3F}, mov(Op::kMmioLoad, 3, 15)},
      {"mov eax, [rsi+r12*2] (REX.X)", {0x42, 0x8B, 0x04, 0x66}, mov(Op::kMmioLoad, 4, 0)},
      {"mov r12d, [rsi+r12*4+8] (REX.R and REX.X)", {0x46, 0x8B, 0x64, 0xA6, 0x08}, mov(Op::kMmioLoad, 5, 12)},
      {"mov [rcx+8], eax", {0x89, 0x41, 0x08}, mov(Op::kMmioStore, 3, 0)},
      {"mov [r9+0x20], r10d", {0x45, 0x89, 0x51, 0x20}, mov(Op::kMmioStore, 4, 10)},
      {"mov [rip+0], edi", {0x89, 0x3D, 0x00, 0x00, 0x00, 0x00}, mov(Op::kMmioStore, 6, 7)},
      {"mov [rsi+rdx*2], ebx", {0x89, 0x1C, 0x56}, mov(Op::kMmioStore, 3, 3)},
      {"mov dword [rcx+0x400], 0xdeadbeef",
       {0xC7, 0x81, 0x00, 0x04, 0x00, 0x00, 0xEF, 0xBE, 0xAD, 0xDE},
       mov(Op::kMmioStoreImmediate, 10, 0, 0xDEADBEEF)},
      {"mov dword [r9], 0x12345678", {0x41, 0xC7, 0x01, 0x78, 0x56, 0x34, 0x12},
       mov(Op::kMmioStoreImmediate, 7, 0, 0x12345678)},
      {"mov dword [rip+0x10], 5", {0xC7, 0x05, 0x10, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00},
       mov(Op::kMmioStoreImmediate, 10, 0, 5)},
      {"mov dword [rax], 5", {0xC7, 0x00, 0x05, 0x00, 0x00, 0x00}, mov(Op::kMmioStoreImmediate, 6, 0, 5)},
      {"mov eax, [moffs64]", {0xA1, 0x10, 0x00, 0x00, 0xFD, 0x00, 0x00, 0x00, 0x00}, mov(Op::kMmioLoad, 9, 0)},
      {"mov [moffs64], eax", {0xA3, 0x10, 0x00, 0x00, 0xFD, 0x00, 0x00, 0x00, 0x00}, mov(Op::kMmioStore, 9, 0)},
      {"in eax, dx after fourteen 66h (fifteen bytes)",
       {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0xED},
       port(Op::kPortIn, 15, 2, true)},
  };
  return cases;
}

bool same(const TrappedInstruction& a, const TrappedInstruction& b) {
  return a.operation == b.operation && a.length == b.length && a.width == b.width && a.portInDx == b.portInDx &&
         a.port == b.port && a.reg == b.reg && a.value == b.value && a.repeat == b.repeat &&
         a.address32 == b.address32 && a.segment == b.segment;
}

std::string describe(const TrappedInstruction& i) {
  return fmt::format("op {} length {} width {} dx {} port {:#x} reg {} value {:#x} repeat {} address32 {} segment {}",
                     static_cast<int>(i.operation), i.length, i.width, i.portInDx, i.port, i.reg, i.value, i.repeat,
                     i.address32, i.segment);
}

TEST(DecodeTrappedInstructionTest, DecodesWhatTheTrapPerformsWithItsLength) {
  for (const Decoded& c : performed()) {
    // Exactly as many bytes as the instruction has, then with what follows
    // it in the code: the length must not depend on either.
    std::vector<std::uint8_t> exact = c.bytes;
    const TrappedInstruction alone = decodeTrappedInstruction(exact.data(), exact.size());
    EXPECT_TRUE(same(alone, c.expected)) << c.text << ": " << describe(alone);
    std::vector<std::uint8_t> followed = c.bytes;
    followed.insert(followed.end(), {0x90, 0xC3, 0xCC, 0xCC});
    const TrappedInstruction inCode = decodeTrappedInstruction(followed.data(), followed.size());
    EXPECT_TRUE(same(inCode, c.expected)) << c.text << " (followed): " << describe(inCode);
  }
}

TEST(DecodeTrappedInstructionTest, RefusesAnInstructionCutShort) {
  // Every performed form, one byte short of its length (as at the end of
  // the image's code): nothing is read past what is available.
  for (const Decoded& c : performed()) {
    for (std::size_t available = 0; available < c.bytes.size(); ++available) {
      std::vector<std::uint8_t> cut(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(available));
      const TrappedInstruction decoded = decodeTrappedInstruction(cut.data(), cut.size());
      EXPECT_EQ(decoded.operation, Op::kNone) << c.text << " with " << available << " bytes";
    }
  }
}

TEST(DecodeTrappedInstructionTest, RefusesEveryOtherInstruction) {
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> refused = {
      {"mov ax, [rcx] (16-bit)", {0x66, 0x8B, 0x01}},
      {"mov word [rcx+4], 1", {0x66, 0xC7, 0x41, 0x04, 0x01, 0x00}},
      {"mov rax, [rcx+8] (64-bit)", {0x48, 0x8B, 0x41, 0x08}},
      {"mov [rcx], rax (64-bit)", {0x48, 0x89, 0x01}},
      {"mov rax, [moffs64] (64-bit)", {0x48, 0xA1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"mov ax, [moffs64] (16-bit)", {0x66, 0xA1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"mov eax, ecx (register operand)", {0x8B, 0xC1}},
      {"mov ecx, eax (register operand)", {0x89, 0xC1}},
      {"mov eax, 5 (C7 /0 on a register)", {0xC7, 0xC0, 0x05, 0x00, 0x00, 0x00}},
      {"C7 /1 (no such MOV)", {0xC7, 0x48, 0x04, 0x05, 0x00, 0x00, 0x00}},
      {"mov byte [rcx], 1", {0xC6, 0x01, 0x01}},
      {"mov [rcx], al", {0x88, 0x01}},
      {"movzx eax, byte [rcx]", {0x0F, 0xB6, 0x01}},
      {"REX before 66h", {0x48, 0x66, 0x8B, 0x01}},
      {"two REX prefixes", {0x41, 0x41, 0x8B, 0x01}},
      {"REX on in", {0x48, 0xED}},
      {"REX on out imm8", {0x41, 0xE6, 0x80}},
      {"66h cli", {0x66, 0xFA}},
      {"rep movsd", {0xF3, 0xA5}},
      {"rep in al, dx", {0xF3, 0xEC}},
      {"rep mov eax, [rcx]", {0xF3, 0x8B, 0x01}},
      {"rep cli", {0xF3, 0xFA}},
      {"lock prefix", {0xF0, 0x89, 0x01}},
      {"fs segment", {0x64, 0x8B, 0x01}},
      {"hlt", {0xF4}},
      {"ud2", {0x0F, 0x0B}},
      {"int3", {0xCC}},
      {"rdmsr", {0x0F, 0x32}},
      {"lock insb (no lock on a string port instruction)", {0xF0, 0x6C}},
      {"lock rep outsb", {0xF3, 0xF0, 0x6E}},
      {"REX before 66h on mov", {0x48, 0x66, 0x89, 0x01}},
      {"a 32-bit address size on mov", {0x67, 0x8B, 0x01}},
      {"repne on in", {0xF2, 0xEC}},
      {"ds segment on out", {0x3E, 0xEE}},
      {"sixteen bytes", {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0xED}},
      {"nothing", {}},
  };
  for (const auto& [text, bytes] : refused) {
    std::vector<std::uint8_t> exact = bytes;
    const TrappedInstruction decoded = decodeTrappedInstruction(exact.data(), exact.size());
    EXPECT_EQ(decoded.operation, Op::kNone) << text << ": " << describe(decoded);
  }
}

}  // namespace
}  // namespace qor::emu
