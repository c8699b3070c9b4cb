// fuzz_run_ahead: the trap's run-ahead interpreter against the processor.
//
// Each input is one instruction and the state it starts from. The
// interpreter runs it first, on the memory the trap would give it: the code
// page and a data block readable (the stack too when the input says so), a
// stack range for push, pop, call and ret, the data block writable. Whatever
// it does not execute must leave the registers, RIP, RFLAGS, the data block
// and the stack exactly as they were. What it executes is then run by the
// processor on the same registers, flags and memory, with exits placed where
// the interpreter says the instruction goes, and the two must agree on every
// register, RIP, the arithmetic flags, the data block and the stack; the
// interpreter must leave the other flags alone. A disagreement, or a native
// run that faults or reaches no exit, is a finding: the instruction bytes
// and the registers are printed in hex and the harness aborts.
//
// Input layout (bytes past the end of the input read as zero):
//   [0]        the form: below kRawForms a template of the table below
//              (form modulo its size), whose prefixes, opcode bits, ModRM,
//              SIB, displacement and immediate the next bytes fill in;
//              from kRawForms on, the next 15 bytes are the instruction's
//              bytes as they are
//   [1, 16)    the template's filler, or the raw bytes
//   [16, 20)   two bits per register (RAX first, little-endian): 0 its
//              value as it is, 1 a small signed value (its value's low byte),
//              2 an address in the data block, 3 one in the stack (the
//              value's low 12 bits the offset)
//   [20]       the arithmetic flags: bits 0-5 CF PF AF ZF SF OF
//   [21]       the ranges: bit 0 the stack is readable too (as the trap
//              gives it), bit 1 no writable range, bit 2 no stack range
//   [22]       where a ret is made to return to in the code page
//   [23, 151)  the sixteen register values, 8 bytes each
//   [151, 212) the data block's pattern, [212, 273) the stack's: each page
//              is its pattern over and over, mixed with a fixed noise
//
// The memory is one mapping, each page between inaccessible ones: the code
// page, the data block (a page) and the stack (a page); an access the
// interpreter accepts that straddles a range's end faults natively. The
// instruction sits in the middle of the code page. A template's RIP-relative
// or absolute displacement points at the data block, the stack or the code
// page (the mapping is placed in the low 2 GiB where it can be), and its
// 32-bit displacements and branch offsets stay within a page, so most inputs
// are executed; raw inputs reach every other encoding.
//
// Native execution: the length of the instruction is the fewest of its
// bytes the interpreter executes it with (fewer bytes must be refused
// untouched). An exit to qorNativeFallthrough is placed after them; one to
// qorNativeTaken at the interpreter's new RIP when that is elsewhere (a
// taken branch, a call's target), when it lies in the code page clear of the
// instruction and the first exit; for a conditional branch the interpreter
// did not take, at the RIP it gives under other flags, so a processor that
// takes it reaches an exit too. A ret's slot is made to hold an address in
// the code page with the taken exit there. Any other new RIP skips the
// input. The interpreter then runs again on the code page as it now is (the
// exits placed) with every byte it may read, and that is what the processor
// must match. Faults of the native run (a wrong address, a wrong length, a
// branch the interpreter did not foresee onto the page's int3 filler) are
// caught on an alternate stack and reported; every other handler of the
// process is moved to that stack too, as the instruction may leave RSP
// anywhere.
#include "Loader/RunAhead.h"
#include "NativeRun.h"

#include <fmt/format.h>

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace {

using qor::emu::CodeRange;
using qor::emu::CpuRegisters;
using qor::emu::interpretInstruction;
using qor::emu::kArithmeticFlags;
using qor::emu::StepResult;
using qor::emu::native_run::kJumpLength;
using qor::emu::native_run::placeJump;

constexpr std::size_t kMaxLength = 15;
constexpr std::uint8_t kRawForms = 0xC0;
constexpr std::size_t kPatternLength = 61;
constexpr std::uint64_t kFixedFlags = 0x202;  // IF and the always-set bit; DF, TF and AC stay clear for the host
constexpr std::uint64_t kSF = 0x80;
constexpr std::uint64_t kOF = 0x800;

// Where the instruction sits in the code page, and where a ret returns to
// (below it, clear of it and its exit).
constexpr std::size_t kAt = 0x800;
constexpr std::size_t kReturnBase = 0x100;

constexpr std::array<const char*, 16> kRegisterNames = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                                        "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};

std::size_t pageSize() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// ---- the input ----------------------------------------------------------

class Reader {
 public:
  Reader(const std::uint8_t* bytes, std::size_t size, std::size_t from, std::size_t to)
      : bytes_(bytes), size_(size), at_(from), end_(to) {}

  std::uint8_t u8() {
    const std::uint8_t b = at_ < end_ && at_ < size_ ? bytes_[at_] : 0;
    ++at_;
    return b;
  }
  std::uint16_t u16() {
    const std::uint16_t low = u8();
    return static_cast<std::uint16_t>(low | (u8() << 8));
  }
  std::uint64_t u64() {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(u8()) << (8 * i);
    return value;
  }

 private:
  const std::uint8_t* bytes_;
  std::size_t size_;
  std::size_t at_;
  std::size_t end_;
};

constexpr std::size_t kFillerBegin = 1;
constexpr std::size_t kKindsAt = 16;
constexpr std::size_t kFlagsAt = 20;
constexpr std::size_t kRangesAt = 21;
constexpr std::size_t kReturnAt = 22;
constexpr std::size_t kValuesAt = 23;
constexpr std::size_t kDataPatternAt = kValuesAt + 16 * 8;
constexpr std::size_t kStackPatternAt = kDataPatternAt + kPatternLength;

// ---- the memory -----------------------------------------------------------

// One mapping: an inaccessible page, the code page, another, the data
// block, another, the stack, another.
class Memory {
 public:
  Memory() : page_(pageSize()) {
    const std::size_t size = 7 * page_;
    void* mapping = MAP_FAILED;
#ifdef MAP_32BIT
    mapping = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
#endif
    if (mapping == MAP_FAILED) mapping = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
      std::perror("fuzz_run_ahead: mmap");
      std::abort();
    }
    base_ = static_cast<std::uint8_t*>(mapping);
    for (std::uint8_t* page : {code(), data(), stack()}) {
      if (::mprotect(page, page_, PROT_READ | PROT_WRITE) != 0) {
        std::perror("fuzz_run_ahead: mprotect");
        std::abort();
      }
    }
  }
  ~Memory() { ::munmap(base_, 7 * page_); }
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  [[nodiscard]] std::size_t page() const { return page_; }
  [[nodiscard]] std::uint8_t* code() const { return base_ + page_; }
  [[nodiscard]] std::uint8_t* data() const { return base_ + 3 * page_; }
  [[nodiscard]] std::uint8_t* stack() const { return base_ + 5 * page_; }

  // The code page executable (and no longer writable) while the processor
  // runs it.
  void executable(bool on) const {
    if (::mprotect(code(), page_, on ? PROT_READ | PROT_EXEC : PROT_READ | PROT_WRITE) != 0) {
      std::perror("fuzz_run_ahead: mprotect");
      std::abort();
    }
  }

  static CodeRange range(const std::uint8_t* begin, std::size_t size) {
    return {reinterpret_cast<std::uintptr_t>(begin), reinterpret_cast<std::uintptr_t>(begin + size)};
  }

 private:
  std::size_t page_;
  std::uint8_t* base_ = nullptr;
};

// ---- the templates --------------------------------------------------------

enum class Imm : std::uint8_t {
  kNone,
  kByte,
  kWord,        // 16 bits with 66h, else 32 (sign-extended for REX.W)
  kByteOrWord,  // the opcode's bit 0 picks kByte (clear) or kWord (set)
  kFull,        // mov r, imm: 16, 32 or (REX.W) 64 bits
  kRel8,
  kRel32,
};

struct Template {
  std::uint8_t escape;  // 0, or 0F for a two-byte opcode
  std::uint8_t opcode;
  std::uint8_t vary;  // opcode bits the input sets
  bool modrm;
  std::uint8_t regs;  // the ModRM reg fields allowed (bit per value)
  Imm imm;
  bool rexW = false;  // REX.W whatever the input's prefix
};

constexpr std::uint8_t kAny = 0xFF;
constexpr std::uint8_t reg(unsigned r) { return static_cast<std::uint8_t>(1u << r); }

// The modelled forms (see RunAhead.cpp) with the encodings around them: the
// input's reg field and opcode bits reach the unmodelled neighbours too.
constexpr Template kTemplates[] = {
    {0, 0x00, 0x3B, true, kAny, Imm::kNone},                      // ALU r/m, r and r, r/m (00-3B)
    {0, 0x04, 0x39, false, kAny, Imm::kByteOrWord},               // ALU al/eax, imm
    {0, 0x80, 0x00, true, kAny, Imm::kByte},                      // ALU r/m8, imm8
    {0, 0x81, 0x00, true, kAny, Imm::kWord},                      // ALU r/m, imm32
    {0, 0x83, 0x00, true, kAny, Imm::kByte},                      // ALU r/m, imm8
    {0, 0x84, 0x01, true, kAny, Imm::kNone},                      // test r/m, r
    {0, 0xA8, 0x01, false, kAny, Imm::kByteOrWord},               // test al/eax, imm
    {0, 0xF6, 0x01, true, reg(0), Imm::kByteOrWord},              // test r/m, imm
    {0, 0xF6, 0x01, true, reg(2) | reg(3) | reg(6), Imm::kNone},  // not, neg, div
    {0, 0xF7, 0x00, true, reg(6), Imm::kNone},                    // div
    {0, 0xFE, 0x01, true, reg(0) | reg(1), Imm::kNone},           // inc, dec
    {0, 0x88, 0x03, true, kAny, Imm::kNone},                      // mov r/m, r and r, r/m
    {0, 0x89, 0x02, true, kAny, Imm::kNone},                      // mov, once more for the stores
    {0, 0xB0, 0x07, false, kAny, Imm::kByte},                     // mov r8, imm8
    {0, 0xB8, 0x07, false, kAny, Imm::kFull},                     // mov r, imm
    {0, 0xC6, 0x01, true, reg(0), Imm::kByteOrWord},              // mov r/m, imm
    {0, 0x8D, 0x00, true, kAny, Imm::kNone},                      // lea
    {0x0F, 0xB6, 0x09, true, kAny, Imm::kNone},                   // movzx, movsx
    {0, 0x63, 0x00, true, kAny, Imm::kNone, true},                // movsxd
    {0x0F, 0x40, 0x0F, true, kAny, Imm::kNone},                   // cmovcc
    {0x0F, 0x90, 0x0F, true, kAny, Imm::kNone},                   // setcc
    {0, 0x70, 0x0F, false, kAny, Imm::kRel8},                     // jcc rel8
    {0x0F, 0x80, 0x0F, false, kAny, Imm::kRel32},                 // jcc rel32
    {0, 0xEB, 0x00, false, kAny, Imm::kRel8},                     // jmp rel8
    {0, 0xE9, 0x00, false, kAny, Imm::kRel32},                    // jmp rel32
    {0, 0xE8, 0x00, false, kAny, Imm::kRel32},                    // call
    {0, 0xC3, 0x00, false, kAny, Imm::kNone},                     // ret
    {0, 0x50, 0x0F, false, kAny, Imm::kNone},                     // push, pop
    {0, 0x90, 0x00, false, kAny, Imm::kNone},                     // nop
    {0x0F, 0x1F, 0x00, true, reg(0), Imm::kNone},                 // nop r/m
    {0, 0xC0, 0x01, true, reg(4) | reg(5) | reg(7), Imm::kByte},  // shl, shr, sar by imm8
    {0, 0xD0, 0x03, true, reg(4) | reg(5) | reg(7), Imm::kNone},  // by 1 and by cl
    {0x0F, 0xBA, 0x00, true, reg(4), Imm::kByte},                 // bt r, imm8
    {0x0F, 0xA3, 0x00, true, kAny, Imm::kNone},                   // bt r, r
};
constexpr std::size_t kTemplateCount = sizeof(kTemplates) / sizeof(kTemplates[0]);

// A signed offset within a page either way, from 16 input bits.
std::int32_t withinPage(std::uint16_t bits) { return static_cast<std::int32_t>(bits & 0xFFF) - 0x800; }

// An address in the data block, the stack or the code page, from 16 input
// bits.
std::uint64_t placeIn(const Memory& memory, std::uint16_t bits) {
  std::uint8_t* const regions[] = {memory.data(), memory.stack(), memory.code(), memory.data()};
  return reinterpret_cast<std::uint64_t>(regions[bits & 3]) + ((bits >> 2) & 0xFFF);
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (unsigned i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The template's instruction filled in from the input into `out`, for the
// address `at` (RIP-relative displacements count from its end).
void assemble(const Template& t, Reader& filler, const Memory& memory, std::uint64_t at,
              std::vector<std::uint8_t>& out) {
  out.clear();
  const std::uint8_t prefix = filler.u8();
  const bool operand16 = (prefix & 1) != 0;
  std::uint8_t rex = (prefix & 2) != 0 ? static_cast<std::uint8_t>(0x40 | ((prefix >> 2) & 0x0F)) : 0;
  if (t.rexW) rex |= 0x48;
  const bool rexW = (rex & 0x08) != 0;
  if (operand16) out.push_back(0x66);
  if (rex != 0) out.push_back(rex);
  if (t.escape != 0) out.push_back(t.escape);
  const std::uint8_t opcode = t.vary != 0 ? static_cast<std::uint8_t>(t.opcode | (filler.u8() & t.vary)) : t.opcode;
  out.push_back(opcode);

  std::size_t relativeAt = 0;  // where a RIP-relative displacement goes
  if (t.modrm) {
    std::uint8_t modrm = filler.u8();
    unsigned field = (modrm >> 3) & 7u;
    if ((t.regs & (1u << field)) == 0) {
      const unsigned allowed = static_cast<unsigned>(__builtin_popcount(t.regs));
      unsigned nth = field % allowed;
      for (field = 0; field < 8; ++field) {
        if ((t.regs & (1u << field)) != 0 && nth-- == 0) break;
      }
    }
    modrm = static_cast<std::uint8_t>((modrm & 0xC7) | (field << 3));
    out.push_back(modrm);
    const unsigned mod = modrm >> 6;
    const unsigned rm = modrm & 7u;
    if (mod != 3 && rm == 4) {
      const std::uint8_t sib = filler.u8();
      out.push_back(sib);
      if (mod == 0 && (sib & 7u) == 5) put32(out, static_cast<std::uint32_t>(placeIn(memory, filler.u16())));
    }
    if (mod == 0 && rm == 5) {
      relativeAt = out.size();
      put32(out, 0);
    } else if (mod == 1) {
      out.push_back(filler.u8());
    } else if (mod == 2) {
      put32(out, static_cast<std::uint32_t>(withinPage(filler.u16())));
    }
  }
  const unsigned word = operand16 && !rexW ? 2 : 4;
  unsigned immediate = 0;
  switch (t.imm) {
    case Imm::kNone: break;
    case Imm::kByte:
    case Imm::kRel8: immediate = 1; break;
    case Imm::kWord: immediate = word; break;
    case Imm::kByteOrWord: immediate = (opcode & 1u) != 0 ? word : 1; break;
    case Imm::kFull: immediate = rexW ? 8 : word; break;
    case Imm::kRel32: immediate = 4; break;
  }
  if (t.imm == Imm::kRel32) {
    put32(out, static_cast<std::uint32_t>(withinPage(filler.u16())));
  } else {
    for (unsigned i = 0; i < immediate; ++i) out.push_back(filler.u8());
  }
  if (relativeAt != 0) {
    const auto displacement = static_cast<std::uint32_t>(placeIn(memory, filler.u16()) - (at + out.size()));
    std::memcpy(out.data() + relativeAt, &displacement, 4);
  }
}

// ---- faults of the native run -------------------------------------------

struct Case;
std::atomic<const Case*> gRunning{nullptr};  // the case the processor is running
[[noreturn]] void finding(const Case& c, const std::string& what);

constexpr std::array<int, 5> kFaultSignals = {SIGSEGV, SIGBUS, SIGILL, SIGTRAP, SIGFPE};
std::array<struct sigaction, NSIG> gPrevious{};

void onFault(int number, siginfo_t* info, void* context) {
  const Case* running = gRunning.load();
  if (running == nullptr) {
    // Not the native run's: the handler before ours takes it when the
    // instruction faults again.
    ::sigaction(number, &gPrevious[static_cast<std::size_t>(number)], nullptr);
    return;
  }
  gRunning.store(nullptr);
  const auto* registers = static_cast<const ucontext_t*>(context)->uc_mcontext.gregs;
  finding(*running,
          fmt::format("the native run took signal {} at rip {:#x} (fault address {:#x})", number,
                      static_cast<std::uint64_t>(registers[REG_RIP]), reinterpret_cast<std::uint64_t>(info->si_addr)));
}

// Installs the fault handler on an alternate stack, and moves every other
// handler of the process (libFuzzer's timer and exits) to that stack.
class FaultHandlers {
 public:
  FaultHandlers() {
    constexpr std::size_t kStackSize = 1u << 20;
    void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED) {
      std::perror("fuzz_run_ahead: mmap");
      std::abort();
    }
    stack_t alternate{};
    alternate.ss_sp = stack;
    alternate.ss_size = kStackSize;
    ::sigaltstack(&alternate, nullptr);
    for (int number = 1; number < NSIG; ++number) {
      if (number == SIGKILL || number == SIGSTOP) continue;
      struct sigaction current {};
      if (::sigaction(number, nullptr, &current) != 0) continue;
      gPrevious[static_cast<std::size_t>(number)] = current;
      bool fault = false;
      for (int s : kFaultSignals) fault = fault || s == number;
      if (fault) {
        struct sigaction ours {};
        ours.sa_sigaction = onFault;
        ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&ours.sa_mask);
        ::sigaction(number, &ours, nullptr);
      } else if ((current.sa_flags & SA_SIGINFO) != 0 ||
                 (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)) {
        current.sa_flags |= SA_ONSTACK;
        ::sigaction(number, &current, nullptr);
      }
    }
  }
};

// ---- one case -------------------------------------------------------------

struct Case {
  const Memory& memory;
  bool raw = false;
  std::size_t form = 0;
  std::vector<std::uint8_t> bytes;  // the instruction as placed (its first `length` the interpreter's)
  std::size_t length = 0;
  CpuRegisters before;
  std::array<CodeRange, 3> readable{};
  std::size_t readableCount = 2;
  CodeRange stack{};
  std::array<CodeRange, 1> writable{};
  std::size_t writableCount = 1;
  std::vector<std::uint8_t> dataBefore;
  std::vector<std::uint8_t> stackBefore;
  std::vector<std::uint8_t> dataInterpreted;  // the data block and the stack as the interpreter left them
  std::vector<std::uint8_t> stackInterpreted;
  std::uint64_t fallthrough = 0;
  std::uint64_t taken = 0;  // 0: no taken exit
  CpuRegisters interpreted;
  CpuRegisters native;
  bool nativeRan = false;

  explicit Case(const Memory& m) : memory(m) {}

  [[nodiscard]] std::uint64_t at() const { return reinterpret_cast<std::uint64_t>(memory.code() + kAt); }

  void restore() const {
    std::memcpy(memory.data(), dataBefore.data(), memory.page());
    std::memcpy(memory.stack(), stackBefore.data(), memory.page());
  }
  [[nodiscard]] bool memoryAsBefore() const {
    return std::memcmp(memory.data(), dataBefore.data(), memory.page()) == 0 &&
           std::memcmp(memory.stack(), stackBefore.data(), memory.page()) == 0;
  }

  StepResult interpret(std::size_t available, CpuRegisters& regs) const {
    return interpretInstruction(memory.code() + kAt, available, regs,
                                std::span<const CodeRange>(readable.data(), readableCount), stack,
                                std::span<const CodeRange>(writable.data(), writableCount));
  }
};

std::string hexBytes(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (std::uint8_t b : bytes) text += fmt::format("{}{:02x}", text.empty() ? "" : " ", b);
  return text;
}

std::string registerTable(const Case& c) {
  std::string text =
      fmt::format("  {:<6} {:<18} {:<18} {:<18}\n", "", "before", "interpreted", c.nativeRan ? "native" : "");
  auto row = [&](const char* name, std::uint64_t before, std::uint64_t interpreted, std::uint64_t native) {
    const bool differs = c.nativeRan && interpreted != native;
    text += fmt::format("  {:<6} {:#018x} {:#018x} {}{}\n", name, before, interpreted,
                        c.nativeRan ? fmt::format("{:#018x}", native) : std::string(), differs ? "  <--" : "");
  };
  for (std::size_t i = 0; i < 16; ++i) row(kRegisterNames[i], c.before.gpr[i], c.interpreted.gpr[i], c.native.gpr[i]);
  row("rip", c.before.rip, c.interpreted.rip, c.native.rip);
  row("rflags", c.before.rflags, c.interpreted.rflags, c.native.rflags);
  return text;
}

[[noreturn]] void finding(const Case& c, const std::string& what) {
  const auto code = std::span<const std::uint8_t>(c.bytes).first(c.length != 0 ? c.length : c.bytes.size());
  fmt::print(stderr,
             "FUZZ FINDING: {}\n  instruction: {} ({}, at {:#x} in the code page {:#x})\n"
             "  data block {:#x}, stack {:#x} (range {:#x}-{:#x}), stack readable {}, writable ranges {}\n{}",
             what, hexBytes(code), c.raw ? "raw bytes" : fmt::format("template {}", c.form), c.at(),
             reinterpret_cast<std::uint64_t>(c.memory.code()), reinterpret_cast<std::uint64_t>(c.memory.data()),
             reinterpret_cast<std::uint64_t>(c.memory.stack()), c.stack.begin, c.stack.end, c.readableCount == 3,
             c.writableCount, registerTable(c));
  std::fflush(stderr);
  std::abort();
}

// The first offset at which two pages differ, for the report.
std::string firstDifference(const std::uint8_t* a, const std::uint8_t* b, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (a[i] != b[i]) return fmt::format("offset {:#x}: {:02x} and {:02x}", i, a[i], b[i]);
  }
  return "none";
}

// A refused instruction changed nothing.
void checkUntouched(const Case& c, const CpuRegisters& regs, StepResult result, std::size_t available) {
  if (regs.gpr == c.before.gpr && regs.rip == c.before.rip && regs.rflags == c.before.rflags && c.memoryAsBefore()) {
    return;
  }
  Case shown = c;
  shown.interpreted = regs;
  finding(shown,
          fmt::format("refused (result {}) with {} bytes but changed the registers or memory (data {}; stack {})",
                      static_cast<int>(result), available,
                      firstDifference(c.memory.data(), c.dataBefore.data(), c.memory.page()),
                      firstDifference(c.memory.stack(), c.stackBefore.data(), c.memory.page())));
}

// An executed instruction wrote only memory it was given: with no writable
// range the data block is untouched, with no stack range the stack.
void checkWritesInside(const Case& c, const CpuRegisters& regs) {
  const bool data = std::memcmp(c.memory.data(), c.dataBefore.data(), c.memory.page()) == 0;
  const bool stack = std::memcmp(c.memory.stack(), c.stackBefore.data(), c.memory.page()) == 0;
  if ((c.writableCount == 0 && !data) || (c.stack.begin == c.stack.end && !stack)) {
    Case shown = c;
    shown.interpreted = regs;
    finding(shown, "wrote memory outside the ranges it was given");
  }
}

// True when an exit at `target` lies in the code page clear of the
// instruction and of the fall-through exit.
bool exitFits(const Case& c, std::uint64_t target) {
  const auto page = reinterpret_cast<std::uint64_t>(c.memory.code());
  if (target < page || target > page + c.memory.page() - kJumpLength) return false;
  return target + kJumpLength <= c.at() || target >= c.fallthrough + kJumpLength;
}

// `page` filled with `pattern` over and over, each word mixed with a fixed
// noise word so that no two places repeat one another. Not instrumented for
// coverage: the loops' compares would cost more than the interpreter.
__attribute__((no_sanitize("coverage"))) void tile(const std::array<std::uint8_t, kPatternLength>& pattern,
                                                   std::vector<std::uint8_t>& page) {
  for (std::size_t at = 0; at < page.size(); at += kPatternLength) {
    std::memcpy(page.data() + at, pattern.data(), std::min(kPatternLength, page.size() - at));
  }
  std::uint64_t noise = 0x9E3779B97F4A7C15;
  for (std::size_t at = 0; at + 8 <= page.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, page.data() + at, 8);
    word ^= noise;
    std::memcpy(page.data() + at, &word, 8);
    noise = noise * 0x5851F42D4C957F2D + 0x14057B7EF767814F;
  }
}

// Reads the input into `c`, whose buffers are kept from input to input.
void readCase(Case& c, const std::uint8_t* input, std::size_t size) {
  const Memory& memory = c.memory;
  c.form = 0;
  c.length = 0;
  c.before = {};
  c.fallthrough = 0;
  c.taken = 0;
  c.interpreted = {};
  c.native = {};
  c.nativeRan = false;
  Reader head(input, size, 0, 1);
  const std::uint8_t form = head.u8();
  c.raw = form >= kRawForms;
  Reader filler(input, size, kFillerBegin, kFillerBegin + kMaxLength);
  if (c.raw) {
    c.bytes.clear();
    for (std::size_t i = 0; i < kMaxLength; ++i) c.bytes.push_back(filler.u8());
  } else {
    c.form = form % kTemplateCount;
    assemble(kTemplates[c.form], filler, memory, c.at(), c.bytes);
  }

  Reader kinds(input, size, kKindsAt, kKindsAt + 4);
  const std::uint32_t kindBits =
      static_cast<std::uint32_t>(kinds.u16()) | (static_cast<std::uint32_t>(kinds.u16()) << 16);
  Reader values(input, size, kValuesAt, kDataPatternAt);
  for (std::size_t i = 0; i < 16; ++i) {
    const std::uint64_t value = values.u64();
    switch ((kindBits >> (2 * i)) & 3u) {
      case 0: c.before.gpr[i] = value; break;
      case 1:
        c.before.gpr[i] = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(value)));
        break;
      case 2: c.before.gpr[i] = reinterpret_cast<std::uint64_t>(memory.data()) + (value & 0xFFF); break;
      default: c.before.gpr[i] = reinterpret_cast<std::uint64_t>(memory.stack()) + (value & 0xFFF); break;
    }
  }
  Reader flags(input, size, kFlagsAt, kFlagsAt + 1);
  const std::uint8_t flagBits = flags.u8();
  constexpr std::array<std::uint64_t, 6> kFlagBits = {0x001, 0x004, 0x010, 0x040, 0x080, 0x800};
  c.before.rflags = kFixedFlags;
  for (std::size_t i = 0; i < kFlagBits.size(); ++i) {
    if ((flagBits & (1u << i)) != 0) c.before.rflags |= kFlagBits[i];
  }
  c.before.rip = c.at();

  Reader ranges(input, size, kRangesAt, kRangesAt + 1);
  const std::uint8_t rangeBits = ranges.u8();
  const CodeRange data = Memory::range(memory.data(), memory.page());
  const CodeRange stack = Memory::range(memory.stack(), memory.page());
  c.readable = {data, Memory::range(memory.code(), memory.page()), stack};
  c.readableCount = (rangeBits & 1) != 0 ? 3 : 2;
  c.writable = {data};
  c.writableCount = (rangeBits & 2) != 0 ? 0 : 1;
  c.stack = (rangeBits & 4) != 0 ? CodeRange{} : stack;

  auto fill = [&](std::size_t at, std::vector<std::uint8_t>& page) {
    Reader pattern(input, size, at, at + kPatternLength);
    std::array<std::uint8_t, kPatternLength> bytes{};
    for (auto& b : bytes) b = pattern.u8();
    page.resize(memory.page());
    tile(bytes, page);
  };
  fill(kDataPatternAt, c.dataBefore);
  fill(kStackPatternAt, c.stackBefore);
}

void compare(Case& c) {
  std::vector<std::string> differences;
  for (std::size_t i = 0; i < 16; ++i) {
    if (c.interpreted.gpr[i] != c.native.gpr[i]) differences.emplace_back(kRegisterNames[i]);
  }
  if (c.interpreted.rip != c.native.rip) differences.emplace_back("rip");
  if (((c.interpreted.rflags ^ c.native.rflags) & kArithmeticFlags) != 0) {
    differences.push_back(
        fmt::format("arithmetic flags {:#x}", (c.interpreted.rflags ^ c.native.rflags) & kArithmeticFlags));
  }
  if (((c.interpreted.rflags ^ c.before.rflags) & ~kArithmeticFlags) != 0) {
    differences.push_back(
        fmt::format("other flags changed {:#x}", (c.interpreted.rflags ^ c.before.rflags) & ~kArithmeticFlags));
  }
  if (!differences.empty()) {
    std::string list;
    for (const auto& d : differences) list += (list.empty() ? "" : ", ") + d;
    finding(c, fmt::format("the interpreter and the processor disagree: {}", list));
  }
}

void run(Case& c, const std::uint8_t* input, std::size_t size) {
  readCase(c, input, size);
  const Memory& memory = c.memory;
  std::uint8_t* const code = memory.code();
  std::memset(code, 0xCC, memory.page());
  std::memcpy(code + kAt, c.bytes.data(), c.bytes.size());
  c.restore();

  // The instruction's length: the fewest bytes the interpreter executes it
  // with; with fewer it must refuse and change nothing.
  CpuRegisters first;
  for (std::size_t available = 1; available <= c.bytes.size(); ++available) {
    CpuRegisters regs = c.before;
    const StepResult result = c.interpret(available, regs);
    if (result != StepResult::kExecuted) {
      checkUntouched(c, regs, result, available);
      continue;
    }
    checkWritesInside(c, regs);
    c.restore();
    c.length = available;
    first = regs;
    break;
  }
  if (c.length == 0) return;
  c.fallthrough = c.at() + c.length;

  if (first.rip != c.fallthrough) {
    if (exitFits(c, first.rip)) {
      c.taken = first.rip;
    } else if (c.stack.begin != c.stack.end && first.gpr[4] == c.before.gpr[4] + 8 &&
               c.before.gpr[4] >= c.stack.begin && c.before.gpr[4] + 8 <= c.stack.end) {
      // A ret: its slot made to hold an address in the code page.
      Reader where(input, size, kReturnAt, kReturnAt + 1);
      c.taken = reinterpret_cast<std::uint64_t>(code + kReturnBase) + 4u * where.u8();
      std::memcpy(c.stackBefore.data() + (c.before.gpr[4] - c.stack.begin), &c.taken, 8);
      c.restore();
    } else {
      return;
    }
  } else {
    // A conditional branch not taken is taken under one of these flags.
    for (std::uint64_t flags : {std::uint64_t{0}, kArithmeticFlags, kSF, kOF}) {
      CpuRegisters regs = c.before;
      regs.rflags = (regs.rflags & ~kArithmeticFlags) | flags;
      const StepResult result = c.interpret(c.length, regs);
      c.restore();
      if (result == StepResult::kExecuted && regs.rip != c.fallthrough && exitFits(c, regs.rip)) {
        c.taken = regs.rip;
        break;
      }
    }
  }
  placeJump(reinterpret_cast<std::uint8_t*>(c.fallthrough), qorNativeFallthrough);
  if (c.taken != 0) placeJump(reinterpret_cast<std::uint8_t*>(c.taken), qorNativeTaken);

  // The interpreter on the code page as the processor runs it. A div may
  // now refuse: its divisor read from the code page where an exit went.
  c.interpreted = c.before;
  const StepResult result = c.interpret(kMaxLength, c.interpreted);
  if (result != StepResult::kExecuted) {
    checkUntouched(c, c.interpreted, result, kMaxLength);
    return;
  }
  checkWritesInside(c, c.interpreted);
  c.dataInterpreted.assign(memory.data(), memory.data() + memory.page());
  c.stackInterpreted.assign(memory.stack(), memory.stack() + memory.page());
  c.restore();

  // The processor.
  c.native = c.before;
  memory.executable(true);
  gRunning.store(&c);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  qorRunNative(&c.native, code + kAt);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  gRunning.store(nullptr);
  memory.executable(false);
  c.nativeRan = true;
  c.native.rip = qorNativeTakenFlag != 0 ? c.taken : c.fallthrough;

  compare(c);
  if (std::memcmp(c.dataInterpreted.data(), memory.data(), memory.page()) != 0) {
    finding(c, fmt::format("the data block differs (interpreted and native at the first {})",
                           firstDifference(c.dataInterpreted.data(), memory.data(), memory.page())));
  }
  if (std::memcmp(c.stackInterpreted.data(), memory.stack(), memory.page()) != 0) {
    finding(c, fmt::format("the stack differs (interpreted and native at the first {})",
                           firstDifference(c.stackInterpreted.data(), memory.stack(), memory.page())));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Both made at the first input, once libFuzzer's handlers are in place.
  static const Memory memory;
  static const FaultHandlers handlers;
  static Case current(memory);
  run(current, data, size);
  return 0;
}
