// The x86-64 instruction reader the trap and its run-ahead interpreter
// share: prefixes, REX, the opcode bytes, ModRM with SIB and displacement,
// immediates, and the effective address of a memory operand as the
// processor computes it.
//
// The prefixes read are those the trap and the interpreter model: the
// operand-size prefix 66h (any number of times), the repeat prefix F3h and
// one REX prefix, which must come last. Any other byte ends the prefixes
// and is the opcode: a lock, segment, address-size or F2h prefix, a second
// REX or a prefix after REX is then an opcode no caller models, and the
// instruction is refused as such. Each caller refuses the prefixes read
// that it does not model (repeat() above all). The string port
// instructions take more: prefixes(kStringPrefixes) also reads the
// address-size prefix 67h, F2h and the six segment overrides (the last
// one read counts, as the processor takes it), and ignores a REX that is
// not the last prefix, as the processor does.
//
// The reader reads no byte past the `available` it is given, nor past the
// longest instruction (15 bytes). Safe in a signal handler: no allocation,
// no locks, no library calls; inline, for the interpreter's loop.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qor::emu {

class InstructionDecoder {
 public:
  static constexpr std::size_t kMaxLength = 15;

  InstructionDecoder(const std::uint8_t* code, std::size_t available)
      : code_(code), limit_(available < kMaxLength ? available : kMaxLength) {}

  // A segment override prefix; kNoSegment without one.
  enum Segment : std::uint8_t { kNoSegment, kEs, kCs, kSs, kDs, kFs, kGs };

  // Which prefixes prefixes() reads.
  enum PrefixSet : std::uint8_t { kModelledPrefixes, kStringPrefixes };

  // Reads the prefixes; false when the bytes run out before the opcode.
  bool prefixes(PrefixSet set = kModelledPrefixes) {
    for (; at_ < limit_; ++at_) {
      const std::uint8_t b = code_[at_];
      // Among the string prefixes, a REX that a prefix follows is not the
      // one right before the opcode: the processor ignores it.
      if (set == kStringPrefixes && rex_ != 0 &&
          (b == 0x66 || b == 0xF2 || b == 0xF3 || b == 0x67 || segmentOf(b) != kNoSegment || (b & 0xF0) == 0x40)) {
        rex_ = 0;
        discardedRex_ = true;
      }
      const bool string = set == kStringPrefixes && rex_ == 0;
      if (b == 0x66 && rex_ == 0) {
        operand16_ = true;
      } else if (b == 0xF3 && rex_ == 0) {
        repeat_ = true;
      } else if (b == 0xF2 && string) {
        repeatNotEqual_ = true;
      } else if (b == 0x67 && string) {
        address32_ = true;
      } else if (string && segmentOf(b) != kNoSegment) {
        segment_ = segmentOf(b);
      } else if ((b & 0xF0) == 0x40 && rex_ == 0) {
        rex_ = b;
      } else {
        return true;
      }
    }
    return false;
  }

  // The next byte (an opcode byte); false when the bytes run out.
  bool byte(std::uint8_t& out) {
    if (at_ >= limit_) return false;
    out = code_[at_++];
    return true;
  }

  // An immediate of `size` bytes (1, 2 or 4), sign-extended to 64 bits.
  bool immediate(unsigned size, std::uint64_t& out) {
    if (at_ + size > limit_) return false;
    if (size == 1) {
      out = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(code_[at_])));
    } else if (size == 2) {
      std::int16_t v;
      std::memcpy(&v, code_ + at_, 2);
      out = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    } else {
      std::int32_t v;
      std::memcpy(&v, code_ + at_, 4);
      out = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    }
    at_ += size;
    return true;
  }

  // An immediate (or absolute address) of 8 bytes.
  bool immediate64(std::uint64_t& out) {
    if (at_ + 8 > limit_) return false;
    std::memcpy(&out, code_ + at_, 8);
    at_ += 8;
    return true;
  }

  // Reads ModRM (and SIB, displacement); the effective address is finished
  // by address() once the whole instruction is decoded (RIP-relative
  // addresses count from its end).
  bool modrm() {
    std::uint8_t m = 0;
    if (!byte(m)) return false;
    mod_ = m >> 6;
    reg_ = ((m >> 3) & 7u) | ((rex_ & 0x04) != 0 ? 8u : 0u);
    const unsigned rm = m & 7u;
    if (mod_ == 3) {
      rm_ = rm | ((rex_ & 0x01) != 0 ? 8u : 0u);
      return true;
    }
    base_ = -1;
    index_ = -1;
    if (rm == 4) {
      std::uint8_t sib = 0;
      if (!byte(sib)) return false;
      scale_ = sib >> 6;
      // Index 100 is no index only without REX.X: with it, it is R12.
      const unsigned index = ((sib >> 3) & 7u) | ((rex_ & 0x02) != 0 ? 8u : 0u);
      if (index != 4) index_ = static_cast<int>(index);
      const unsigned base = sib & 7u;
      if (base == 5 && mod_ == 0) {
        base_ = -1;
        if (!immediate(4, displacement_)) return false;
      } else {
        base_ = static_cast<int>(base | ((rex_ & 0x01) != 0 ? 8u : 0u));
      }
    } else if (rm == 5 && mod_ == 0) {
      ripRelative_ = true;
      if (!immediate(4, displacement_)) return false;
    } else {
      base_ = static_cast<int>(rm | ((rex_ & 0x01) != 0 ? 8u : 0u));
    }
    if (mod_ == 1) {
      if (!immediate(1, displacement_)) return false;
    } else if (mod_ == 2) {
      if (!immediate(4, displacement_)) return false;
    }
    return true;
  }

  [[nodiscard]] bool registerOperand() const { return mod_ == 3; }
  // The ModRM reg field with REX.R (a register number, or an opcode
  // extension in its low three bits).
  [[nodiscard]] unsigned reg() const { return reg_; }
  // The register of a register operand, with REX.B.
  [[nodiscard]] unsigned rm() const { return rm_; }
  [[nodiscard]] bool rex() const { return rex_ != 0; }
  [[nodiscard]] bool rexW() const { return (rex_ & 0x08) != 0; }
  [[nodiscard]] bool rexB() const { return (rex_ & 0x01) != 0; }
  [[nodiscard]] bool operand16() const { return operand16_; }
  [[nodiscard]] bool repeat() const { return repeat_; }
  // F2h, 67h and the segment override (read with kStringPrefixes only).
  [[nodiscard]] bool repeatNotEqual() const { return repeatNotEqual_; }
  [[nodiscard]] bool address32() const { return address32_; }
  [[nodiscard]] Segment segment() const { return segment_; }
  // A REX was read and dropped: another prefix followed it.
  [[nodiscard]] bool discardedRex() const { return discardedRex_; }
  [[nodiscard]] unsigned operandSize() const { return rexW() ? 8 : operand16_ ? 2 : 4; }
  // The bytes read so far.
  [[nodiscard]] std::size_t length() const { return at_; }

  // The effective address of the memory operand on the general registers
  // (by x86 register number) and RIP of the instruction (call after the
  // whole instruction is decoded).
  [[nodiscard]] std::uint64_t address(const std::array<std::uint64_t, 16>& gpr, std::uint64_t rip) const {
    return addressWithLength(at_, gpr, rip);
  }

  // The same for an instruction of `length` bytes whose bytes past the
  // memory operand were not decoded.
  [[nodiscard]] std::uint64_t addressWithLength(std::size_t length, const std::array<std::uint64_t, 16>& gpr,
                                                std::uint64_t rip) const {
    std::uint64_t a = displacement_;
    if (ripRelative_) return rip + length + a;
    if (base_ >= 0) a += gpr[static_cast<std::size_t>(base_)];
    if (index_ >= 0) a += gpr[static_cast<std::size_t>(index_)] << scale_;
    return a;
  }

 private:
  static constexpr Segment segmentOf(std::uint8_t b) {
    switch (b) {
      case 0x26: return kEs;
      case 0x2E: return kCs;
      case 0x36: return kSs;
      case 0x3E: return kDs;
      case 0x64: return kFs;
      case 0x65: return kGs;
      default: return kNoSegment;
    }
  }

  const std::uint8_t* code_;
  std::size_t limit_;
  std::size_t at_ = 0;
  std::uint8_t rex_ = 0;
  bool operand16_ = false;
  bool repeat_ = false;
  bool repeatNotEqual_ = false;
  bool address32_ = false;
  bool discardedRex_ = false;
  Segment segment_ = kNoSegment;
  unsigned mod_ = 0;
  unsigned reg_ = 0;
  unsigned rm_ = 0;
  int base_ = -1;
  int index_ = -1;
  unsigned scale_ = 0;
  bool ripRelative_ = false;
  std::uint64_t displacement_ = 0;
};

}  // namespace qor::emu
