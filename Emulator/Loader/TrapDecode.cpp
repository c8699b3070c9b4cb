// Decoding of the instructions the trap performs (see Trap.h), on the
// instruction reader the run-ahead interpreter shares.
#include "Loader/InstructionDecoder.h"
#include "Loader/Trap.h"

namespace qor::emu {

TrappedInstruction decodeTrappedInstruction(const std::uint8_t* code, std::size_t available) noexcept {
  InstructionDecoder d(code, available);
  TrappedInstruction none;
  std::uint8_t opcode = 0;
  if (!d.prefixes(InstructionDecoder::kStringPrefixes) || !d.byte(opcode)) return none;
  const bool stringForm = opcode >= 0x6C && opcode <= 0x6F;
  // The repeat prefixes, 67h, the segment overrides and a REX before other
  // prefixes belong to the string forms only.
  if (!stringForm && (d.repeat() || d.repeatNotEqual() || d.address32() || d.discardedRex() ||
                      d.segment() != InstructionDecoder::kNoSegment)) {
    return none;
  }

  TrappedInstruction decoded;
  switch (opcode) {
    case 0x6C:
    case 0x6D:
    case 0x6E:
    case 0x6F:
      // ins/outs of 8, 16 and 32 bits, as the processor performs them in
      // 64-bit mode: REX changes nothing (REX.W gives no 64-bit form, the
      // size stays that of the opcode and 66h); F2h repeats as F3h does;
      // 67h makes ESI/EDI and ECX the registers; a segment override
      // changes the source of outs (FS and GS have bases of their own),
      // while the destination of ins is ES whatever the prefix says.
      decoded.operation = opcode < 0x6E ? TrappedOperation::kPortInString : TrappedOperation::kPortOutString;
      decoded.width = (opcode & 0x01) == 0 ? 1 : (d.operand16() ? 2 : 4);
      decoded.portInDx = true;
      decoded.repeat = d.repeat() || d.repeatNotEqual();
      decoded.address32 = d.address32();
      if (decoded.operation == TrappedOperation::kPortOutString) {
        decoded.segment = d.segment() == InstructionDecoder::kFs   ? kFsSegment
                          : d.segment() == InstructionDecoder::kGs ? kGsSegment
                                                                    : kFlatSegment;
      }
      break;
    case 0xE4:
    case 0xE5:
    case 0xE6:
    case 0xE7:
    case 0xEC:
    case 0xED:
    case 0xEE:
    case 0xEF: {
      if (d.rex()) return none;
      decoded.operation = (opcode & 0x02) != 0 ? TrappedOperation::kPortOut : TrappedOperation::kPortIn;
      decoded.width = (opcode & 0x01) == 0 ? 1 : (d.operand16() ? 2 : 4);
      decoded.portInDx = (opcode & 0x08) != 0;
      if (!decoded.portInDx && !d.byte(decoded.port)) return none;
      break;
    }
    case 0xFA:
    case 0xFB:
      if (d.rex() || d.operand16()) return none;
      decoded.operation = TrappedOperation::kInterruptFlag;
      decoded.value = opcode == 0xFB ? 1 : 0;
      break;
    case 0x8B:
    case 0x89:
    case 0xC7: {
      // 32-bit forms only: 66h would make them 16-bit, REX.W 64-bit.
      if (d.operand16() || d.rexW()) return none;
      if (!d.modrm() || d.registerOperand()) return none;
      if (opcode == 0xC7 && (d.reg() & 7u) != 0) return none;
      decoded.width = 4;
      decoded.reg = static_cast<std::uint8_t>(d.reg());
      if (opcode == 0x8B) {
        decoded.operation = TrappedOperation::kMmioLoad;
      } else if (opcode == 0x89) {
        decoded.operation = TrappedOperation::kMmioStore;
      } else {
        std::uint64_t immediate = 0;
        if (!d.immediate(4, immediate)) return none;
        decoded.operation = TrappedOperation::kMmioStoreImmediate;
        decoded.reg = 0;
        decoded.value = static_cast<std::uint32_t>(immediate);
      }
      break;
    }
    case 0xA1:
    case 0xA3: {
      // mov eax, moffs64 / mov moffs64, eax: the 64-bit absolute form.
      if (d.operand16() || d.rexW()) return none;
      std::uint64_t offset = 0;
      if (!d.immediate64(offset)) return none;
      decoded.operation = opcode == 0xA1 ? TrappedOperation::kMmioLoad : TrappedOperation::kMmioStore;
      decoded.width = 4;
      decoded.reg = 0;
      break;
    }
    default:
      return none;
  }
  decoded.length = static_cast<std::uint8_t>(d.length());
  return decoded;
}

}  // namespace qor::emu
