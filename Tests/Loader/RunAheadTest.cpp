// The run-ahead interpreter against the processor: each modelled
// instruction form is run natively on a table of register and flag inputs
// (zero, the 7F/80 sign boundaries of each width, carries, parity) and the
// interpreter must leave every register, RIP, the arithmetic flags and the
// stack and memory exactly as the processor did. Forms it must not execute
// (memory writes outside the memory it may write, reads outside the memory
// it is given, a divide that would fault) leave everything as it was.
#include "Loader/RunAhead.h"
#include "NativeRun.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace qor::emu::run_ahead_test {
namespace {

constexpr std::uint64_t kCF = 0x001, kPF = 0x004, kAF = 0x010, kZF = 0x040, kSF = 0x080, kOF = 0x800;

// Register values: zero, one, the sign boundaries of each width, all ones,
// a nibble pattern (AF, parity) and a mixed word.
constexpr std::array<std::uint64_t, 16> kValues = {
    0, 1, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x7FFFFFFFFFFFFFFF,
    0x8000000000000000, 0xFFFFFFFFFFFFFFFF, 0x0F0F, 0x123456789ABCDEF0};

constexpr std::array<std::uint64_t, 6> kFlagInputs = {0, kCF, kZF | kPF, kSF | kOF, kCF | kPF | kAF | kZF | kSF | kOF,
                                                      kAF | kCF};

// Where the instruction sits in the code page, and fixed places there.
constexpr std::size_t kAt = 0x100;
constexpr std::size_t kRipData = 0x200;      // bytes a RIP-relative operand reads
constexpr std::size_t kReturnTarget = 0x300;  // where the tested ret returns to

// A register set before the instruction: to an address in the data block
// (offset), or to a value.
struct Preset {
  unsigned reg;
  bool data;
  std::uint64_t value;
};

Preset pointsInto(unsigned reg, std::uint64_t offset) { return {reg, true, offset}; }
Preset holds(unsigned reg, std::uint64_t value) { return {reg, false, value}; }

struct Form {
  std::string name;
  std::vector<std::uint8_t> bytes;
  std::vector<Preset> presets;
  int branch = 0;      // a relative branch's displacement from the next instruction (0: none)
  bool ret = false;    // the stack's top slot holds the return target
  bool ripRelative = false;  // ends in a RIP-relative disp32 that must reach the code page's data
};

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  for (auto b : bytes) text += fmt::format("{}{:02x}", text.empty() ? "" : " ", b);
  return text;
}

std::vector<std::uint8_t> cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The forms the tests run: every ALU operation in each of its encodings
// and widths, and each other modelled form.
std::vector<Form> modelledForms() {
  std::vector<Form> forms;
  auto add = [&](std::vector<std::uint8_t> bytes, std::vector<Preset> presets = {}) {
    forms.push_back({hex(bytes), std::move(bytes), std::move(presets)});
  };
  auto branch = [&](std::vector<std::uint8_t> bytes, int displacement) {
    forms.push_back({hex(bytes), std::move(bytes), {}, displacement});
  };
  const std::vector<std::vector<std::uint8_t>> widths = {{}, {0x66}, {0x48}, {0x4D}};
  for (std::uint8_t op = 0; op < 8; ++op) {
    const auto base = static_cast<std::uint8_t>(op << 3);
    // r/m8, r8 and r8, r/m8: al/cl, and ah/bh without REX, spl/dil with it.
    for (std::uint8_t form : {0, 2}) {
      add({static_cast<std::uint8_t>(base + form), 0xC8});
      add({static_cast<std::uint8_t>(base + form), 0xE7});
      add({0x40, static_cast<std::uint8_t>(base + form), 0xE7});
      add({0x45, static_cast<std::uint8_t>(base + form), 0xC8});
    }
    for (const auto& prefix : widths) {
      add(cat(prefix, {static_cast<std::uint8_t>(base + 1), 0xC8}));
      add(cat(prefix, {static_cast<std::uint8_t>(base + 3), 0xD9}));
      add(cat(prefix, {0x83, static_cast<std::uint8_t>(0xC0 | (op << 3) | 3), 0x7F}));
      add(cat(prefix, {0x83, static_cast<std::uint8_t>(0xC0 | (op << 3) | 1), 0x80}));
      add(cat(prefix, {0x83, static_cast<std::uint8_t>(0xC0 | (op << 3) | 0), 0x01}));
    }
    add({static_cast<std::uint8_t>(base + 4), 0x80});
    add({static_cast<std::uint8_t>(base + 4), 0x01});
    add({static_cast<std::uint8_t>(base + 5), 0xFF, 0xFF, 0xFF, 0x7F});
    add({0x66, static_cast<std::uint8_t>(base + 5), 0x00, 0x80});
    add({0x48, static_cast<std::uint8_t>(base + 5), 0x00, 0x00, 0x00, 0x80});
    add({0x80, static_cast<std::uint8_t>(0xC0 | (op << 3) | 3), 0x80});
    add({0x80, static_cast<std::uint8_t>(0xC0 | (op << 3) | 4), 0x7F});  // ah
    add({0x81, static_cast<std::uint8_t>(0xC0 | (op << 3) | 2), 0x01, 0x00, 0x00, 0x80});
    add({0x66, 0x81, static_cast<std::uint8_t>(0xC0 | (op << 3) | 2), 0xFF, 0x7F});
    add({0x49, 0x81, static_cast<std::uint8_t>(0xC0 | (op << 3) | 7), 0xFF, 0xFF, 0xFF, 0x7F});
    // A memory source (cmp also with memory as its first operand).
    add({static_cast<std::uint8_t>(base + 2), 0x07}, {pointsInto(7, 3)});
    add({0x48, static_cast<std::uint8_t>(base + 3), 0x47, 0x08}, {pointsInto(7, 0)});
    add({static_cast<std::uint8_t>(base + 3), 0x04, 0x8E}, {pointsInto(6, 4), holds(1, 2)});
  }
  add({0x38, 0x07}, {pointsInto(7, 1)});
  add({0x48, 0x39, 0x07}, {pointsInto(7, 8)});
  add({0x80, 0x3F, 0x7F}, {pointsInto(7, 2)});
  add({0x66, 0x83, 0x7F, 0x02, 0x80}, {pointsInto(7, 8)});
  // test
  for (const auto& prefix : widths) {
    add(cat(prefix, {0x85, 0xC8}));
    add(cat(prefix, prefix == std::vector<std::uint8_t>{0x66} ? std::vector<std::uint8_t>{0xF7, 0xC1, 0x00, 0x80}
                                                              : std::vector<std::uint8_t>{0xF7, 0xC1, 0x00, 0x00, 0x00, 0x80}));
  }
  add({0x84, 0xC8});
  add({0x84, 0xE7});
  add({0xA8, 0x20});
  add({0xA8, 0x80});
  add({0xA9, 0x01, 0x00, 0x00, 0x80});
  add({0x48, 0xA9, 0x00, 0x00, 0x00, 0x80});
  add({0xF6, 0xC3, 0x81});
  add({0xF6, 0xC7, 0x10});  // bh
  add({0x84, 0x07}, {pointsInto(7, 3)});
  // inc and dec
  for (std::uint8_t modrm : {0xC0, 0xC8, 0xC4, 0xCF}) {
    add({0xFE, modrm});
    add({0x40, 0xFE, modrm});
    add({0xFF, modrm});
    add({0x66, 0xFF, modrm});
    add({0x48, 0xFF, modrm});
    add({0x49, 0xFF, modrm});
  }
  // mov
  for (const auto& prefix : widths) {
    add(cat(prefix, {0x89, 0xC3}));
    add(cat(prefix, {0x8B, 0xD8}));
    add(cat(prefix, {0x8B, 0x47, 0x03}), {pointsInto(7, 0), pointsInto(15, 0)});  // REX.B: [r15+3]
    add(cat(prefix, prefix == std::vector<std::uint8_t>{0x66} ? std::vector<std::uint8_t>{0xC7, 0xC1, 0x80, 0xFF}
                                                              : std::vector<std::uint8_t>{0xC7, 0xC1, 0x80, 0xFF, 0xFF, 0xFF}));
  }
  add({0x88, 0xE3});
  add({0x40, 0x88, 0xE3});
  add({0x8A, 0x07}, {pointsInto(7, 5)});
  add({0x8A, 0x27}, {pointsInto(7, 5)});  // ah
  add({0x44, 0x8A, 0x04, 0x4F}, {pointsInto(7, 1), holds(1, 3)});
  forms.push_back({"8b 05 (rip-relative)", {0x8B, 0x05, 0, 0, 0, 0}, {}, 0, false, true});
  // An index register with REX.X: SIB index 100 is R12 then, not "no index".
  add({0x42, 0x8B, 0x04, 0x66}, {pointsInto(6, 0), holds(12, 3)});         // mov eax, [rsi+r12*2]
  add({0x4E, 0x8B, 0x64, 0xA6, 0x08}, {pointsInto(6, 0), holds(12, 2)});   // mov r12, [rsi+r12*4+8]
  add({0x43, 0x0F, 0xB6, 0x04, 0x27}, {pointsInto(15, 0), holds(12, 5)});  // movzx eax, byte [r15+r12]
  add({0x42, 0x3B, 0x04, 0x66}, {pointsInto(6, 0), holds(12, 3)});         // cmp eax, [rsi+r12*2]
  add({0x4A, 0x8D, 0x04, 0x61}, {holds(12, 0x10)});                        // lea rax, [rcx+r12*2]
  add({0x46, 0x89, 0x04, 0x67}, {pointsInto(7, 0), holds(12, 4)});         // mov [rdi+r12*2], r8d
  add({0xC6, 0xC4, 0x80});
  add({0xB0, 0x80});
  add({0xB4, 0x7F});
  add({0x40, 0xB4, 0x7F});
  add({0x41, 0xB7, 0xFF});
  add({0xB9, 0x00, 0x00, 0x00, 0x80});
  add({0x66, 0xBA, 0xF8, 0x03});
  add({0x49, 0xBF, 0xF0, 0xDE, 0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12});
  // lea (no memory access: any register values)
  add({0x8D, 0x04, 0x0E});
  add({0x48, 0x8D, 0x44, 0x8E, 0x10});
  add({0x66, 0x8D, 0x41, 0xFF});
  add({0x4C, 0x8D, 0x3C, 0x24});
  forms.push_back({"48 8d 05 (rip-relative)", {0x48, 0x8D, 0x05, 0, 0, 0, 0}, {}, 0, false, true});
  // movzx, movsx, movsxd
  for (const auto& prefix : widths) {
    for (std::uint8_t second : {0xB6, 0xB7, 0xBE, 0xBF}) add(cat(prefix, {0x0F, second, 0xC3}));
  }
  add({0x0F, 0xB6, 0xC4});
  add({0x0F, 0xBE, 0xC7});
  add({0x0F, 0xB6, 0x07}, {pointsInto(7, 3)});
  add({0x48, 0x0F, 0xBF, 0x07}, {pointsInto(7, 5)});
  add({0x48, 0x63, 0xC3});
  add({0x4C, 0x63, 0x07}, {pointsInto(7, 8)});
  // cmovcc, setcc, jcc
  for (std::uint8_t cc = 0; cc < 16; ++cc) {
    add({0x0F, static_cast<std::uint8_t>(0x40 + cc), 0xC3});
    add({0x48, 0x0F, static_cast<std::uint8_t>(0x40 + cc), 0xC3});
    add({0x0F, static_cast<std::uint8_t>(0x90 + cc), 0xC0});
    add({0x0F, static_cast<std::uint8_t>(0x90 + cc), 0xC4});
    branch({static_cast<std::uint8_t>(0x70 + cc), 0x20}, 0x20);
    branch({static_cast<std::uint8_t>(0x70 + cc), 0xA0}, -0x60);
    branch({0x0F, static_cast<std::uint8_t>(0x80 + cc), 0x40, 0x00, 0x00, 0x00}, 0x40);
  }
  add({0x66, 0x0F, 0x44, 0xC3});
  add({0x0F, 0x45, 0x07}, {pointsInto(7, 4)});
  add({0x41, 0x0F, 0x94, 0xC0});
  add({0x40, 0x0F, 0x94, 0xC7});
  branch({0xEB, 0x30}, 0x30);
  branch({0xEB, 0x90}, -0x70);
  branch({0xE9, 0x50, 0x00, 0x00, 0x00}, 0x50);
  // nop
  add({0x90});
  add({0x48, 0x90});
  add({0x0F, 0x1F, 0x44, 0x00, 0x00});
  // shl, shr, sar by 1, by an immediate (0, 1, past the width, past the
  // mask) and by CL (cl itself shifted among them); not and neg
  for (std::uint8_t op : {4, 5, 7}) {
    const auto reg = [op](std::uint8_t rm) { return static_cast<std::uint8_t>(0xC0 | (op << 3) | rm); };
    for (const auto& prefix : widths) {
      add(cat(prefix, {0xD1, reg(0)}));
      add(cat(prefix, {0xD3, reg(3)}));
      add(cat(prefix, {0xD3, reg(1)}));
      for (std::uint8_t count : {0, 1, 7, 17, 33, 63, 0xFF}) add(cat(prefix, {0xC1, reg(7), count}));
    }
    add({0xD0, reg(0)});
    add({0xD0, reg(7)});        // bh
    add({0x40, 0xD0, reg(7)});  // dil
    add({0xD2, reg(4)});        // ah by cl
    add({0x41, 0xD2, reg(1)});  // r9b by cl
    for (std::uint8_t count : {0, 3, 8, 9, 31}) add({0xC0, reg(3), count});
  }
  for (std::uint8_t op : {2, 3}) {
    const auto reg = [op](std::uint8_t rm) { return static_cast<std::uint8_t>(0xC0 | (op << 3) | rm); };
    for (const auto& prefix : widths) add(cat(prefix, {0xF7, reg(3)}));
    add({0xF6, reg(0)});
    add({0xF6, reg(7)});        // bh
    add({0x40, 0xF6, reg(7)});  // dil
  }
  // div by a register and by memory, with RDX below the divisor
  for (const auto& prefix : std::vector<std::vector<std::uint8_t>>{{}, {0x48}}) {
    add(cat(prefix, {0xF7, 0xF1}), {holds(2, 0), holds(1, 7)});
    add(cat(prefix, {0xF7, 0xF1}), {holds(2, 6), holds(1, 7)});
    add(cat(prefix, {0xF7, 0xF3}), {holds(2, 0x7FFFFFFF), holds(3, 0x80000000)});
    add(cat(prefix, {0xF7, 0xF1}), {holds(2, 0), holds(1, 0xFFFFFFFF)});
    add(cat(prefix, {0xF7, 0x37}), {holds(2, 0), pointsInto(7, 4)});
  }
  add({0x49, 0xF7, 0xF7}, {holds(2, 1), holds(15, 0x8000000000000000)});
  add({0xF7, 0x34, 0x8E}, {holds(2, 0), pointsInto(6, 8), holds(1, 2)});
  // mov to memory the image may write
  for (const auto& prefix : widths) {
    add(cat(prefix, {0x89, 0x07}), {pointsInto(7, 3), pointsInto(15, 3)});
    add(cat(prefix, prefix == std::vector<std::uint8_t>{0x66} ? std::vector<std::uint8_t>{0xC7, 0x47, 0x08, 0x80, 0xFF}
                                                              : std::vector<std::uint8_t>{0xC7, 0x47, 0x08, 0x80, 0xFF, 0xFF, 0xFF}),
        {pointsInto(7, 0), pointsInto(15, 0)});
  }
  add({0x88, 0x27}, {pointsInto(7, 5)});  // ah
  add({0x44, 0x88, 0x04, 0x4F}, {pointsInto(7, 1), holds(1, 3)});
  add({0xC6, 0x07, 0x7F}, {pointsInto(7, 63)});
  // mov to the stack
  add({0x4C, 0x89, 0x44, 0x24, 0x28});
  add({0x89, 0x54, 0x24, 0xF8});
  add({0x66, 0x89, 0x04, 0x24});
  add({0xC6, 0x44, 0x24, 0x10, 0x80});
  add({0x48, 0xC7, 0x44, 0x24, 0x08, 0xFF, 0xFF, 0xFF, 0xFF});
  // bt of a register by an immediate and by a register
  for (const auto& prefix : widths) {
    for (std::uint8_t bit : {0, 9, 31, 63, 0x80}) add(cat(prefix, {0x0F, 0xBA, 0xE5, bit}));
    add(cat(prefix, {0x0F, 0xA3, 0xC8}));
    add(cat(prefix, {0x0F, 0xA3, 0xDB}));
  }
  // the stack: push, pop, call, ret
  add({0x53});
  add({0x41, 0x57});
  add({0x54});
  add({0x5B});
  add({0x41, 0x5F});
  add({0x5C});
  branch({0xE8, 0x40, 0x00, 0x00, 0x00}, 0x40);
  forms.push_back({"c3", {0xC3}, {}, 0, true});
  return forms;
}

std::size_t page() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

using native_run::placeJump;

class RunAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    void* mapping = ::mmap(nullptr, page(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    code_ = static_cast<std::uint8_t*>(mapping);
    for (std::size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<std::uint8_t>(kValues[i % kValues.size()] + i);
  }
  void TearDown() override { ::munmap(code_, page()); }

  // Writes the form into the code page with its exits, and makes the page
  // executable. Returns the address of the instruction.
  std::uint8_t* place(Form& form) {
    ::mprotect(code_, page(), PROT_READ | PROT_WRITE);
    std::memset(code_, 0xCC, page());
    std::uint8_t* at = code_ + kAt;
    std::uint8_t* next = at + form.bytes.size();
    // A RIP-relative operand reads the data block of the code page.
    if (form.ripRelative) {
      const auto displacement = static_cast<std::int32_t>(code_ + kRipData - next);
      std::memcpy(form.bytes.data() + form.bytes.size() - 4, &displacement, 4);
    }
    std::memcpy(at, form.bytes.data(), form.bytes.size());
    placeJump(next, qorNativeFallthrough);
    if (form.branch != 0) placeJump(next + form.branch, qorNativeTaken);
    if (form.ret) placeJump(code_ + kReturnTarget, qorNativeTaken);
    for (std::size_t i = 0; i < 64; ++i) code_[kRipData + i] = static_cast<std::uint8_t>(0x80 + i * 37);
    ::mprotect(code_, page(), PROT_READ | PROT_EXEC);
    return at;
  }

  CpuRegisters inputs(const Form& form, std::size_t p, std::size_t q, std::uint64_t flags) {
    CpuRegisters regs;
    for (std::size_t i = 0; i < 16; ++i) regs.gpr[i] = kValues[(p + i * q) % kValues.size()];
    regs.gpr[4] = reinterpret_cast<std::uint64_t>(stack_.data() + stack_.size() / 2);
    for (const Preset& preset : form.presets) {
      regs.gpr[preset.reg] = preset.data ? reinterpret_cast<std::uint64_t>(data_.data()) + preset.value : preset.value;
    }
    regs.rip = reinterpret_cast<std::uint64_t>(code_ + kAt);
    regs.rflags = 0x202 | flags;
    return regs;
  }

  void resetStack(const Form& form) {
    for (std::size_t i = 0; i < stack_.size(); ++i) stack_[i] = static_cast<std::uint8_t>(i * 7);
    if (form.ret) {
      const auto target = reinterpret_cast<std::uint64_t>(code_ + kReturnTarget);
      std::memcpy(stack_.data() + stack_.size() / 2, &target, 8);
    }
  }

  std::array<CodeRange, 2> readable() const {
    return {CodeRange{reinterpret_cast<std::uintptr_t>(data_.data()), reinterpret_cast<std::uintptr_t>(data_.data() + data_.size())},
            CodeRange{reinterpret_cast<std::uintptr_t>(code_), reinterpret_cast<std::uintptr_t>(code_ + page())}};
  }
  CodeRange stackRange() const {
    return {reinterpret_cast<std::uintptr_t>(stack_.data()), reinterpret_cast<std::uintptr_t>(stack_.data() + stack_.size())};
  }

  std::uint8_t* code_ = nullptr;
  alignas(16) std::array<std::uint8_t, 64> data_{};
  alignas(16) std::array<std::uint8_t, 256> stack_{};
};

TEST_F(RunAheadTest, EveryModelledFormLeavesRegistersFlagsAndStackAsTheProcessorDoes) {
  std::vector<Form> forms = modelledForms();
  std::size_t mismatches = 0;
  for (Form& form : forms) {
    std::uint8_t* at = place(form);
    const auto fallthrough = reinterpret_cast<std::uint64_t>(at + form.bytes.size());
    for (std::size_t p = 0; p < kValues.size() && mismatches < 20; ++p) {
      for (std::size_t q = 1; q < kValues.size() && mismatches < 20; q += 2) {
        for (std::uint64_t flags : kFlagInputs) {
          const CpuRegisters before = inputs(form, p, q, flags);

          resetStack(form);
          const auto dataBefore = data_;
          CpuRegisters native = before;
          qorRunNative(&native, at);
          native.rip = qorNativeTakenFlag == 0 ? fallthrough
                       : form.ret              ? reinterpret_cast<std::uint64_t>(code_ + kReturnTarget)
                                               : fallthrough + static_cast<std::uint64_t>(static_cast<std::int64_t>(form.branch));
          const auto nativeStack = stack_;
          const auto nativeData = data_;
          data_ = dataBefore;

          resetStack(form);
          CpuRegisters interpreted = before;
          const auto memory = readable();
          const CodeRange writable[] = {memory[0]};
          const StepResult result =
              interpretInstruction(at, form.bytes.size(), interpreted, memory, stackRange(), writable);

          const std::string where = fmt::format("{} with value pattern ({}, {}), flags {:#x}", form.name, p, q, flags);
          EXPECT_EQ(result, StepResult::kExecuted) << where;
          bool same = result == StepResult::kExecuted && interpreted.rip == native.rip &&
                      (interpreted.rflags & kArithmeticFlags) == (native.rflags & kArithmeticFlags) &&
                      (interpreted.rflags & ~kArithmeticFlags) == (before.rflags & ~kArithmeticFlags) &&
                      stack_ == nativeStack && data_ == nativeData;
          for (std::size_t i = 0; i < 16; ++i) {
            EXPECT_EQ(interpreted.gpr[i], native.gpr[i]) << where << ": register " << i;
            same = same && interpreted.gpr[i] == native.gpr[i];
          }
          EXPECT_EQ(interpreted.rip, native.rip) << where;
          EXPECT_EQ(interpreted.rflags & kArithmeticFlags, native.rflags & kArithmeticFlags) << where;
          EXPECT_EQ(interpreted.rflags & ~kArithmeticFlags, before.rflags & ~kArithmeticFlags) << where;
          EXPECT_TRUE(stack_ == nativeStack) << where << ": the stack differs";
          EXPECT_TRUE(data_ == nativeData) << where << ": the memory differs";
          data_ = dataBefore;
          if (!same) ++mismatches;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// Forms the interpreter must leave to the processor: it returns without
// changing a register, RIP, a flag or the stack.
struct Refusal {
  const char* what;
  std::vector<std::uint8_t> bytes;
  StepResult result;
  bool pointsOutside = false;  // RDI points past the readable data
  std::uint64_t rcx = 1;         // RCX (RDX holds 0x7F, from the value table)
};

TEST_F(RunAheadTest, LeavesWhatItDoesNotModelToTheProcessorUntouched) {
  const std::vector<Refusal> refusals = {
      {"add [rdi], al (a memory write)", {0x00, 0x07}, StepResult::kNotModelled},
      {"mov [rdi], eax outside the writable memory", {0x89, 0x07}, StepResult::kMemory},
      {"mov byte [rdi], 1 outside the writable memory", {0xC6, 0x07, 0x01}, StepResult::kMemory},
      {"div ecx by zero", {0xF7, 0xF1}, StepResult::kNotModelled, false, 0},
      {"div ecx with EDX at the divisor (the quotient overflows)", {0xF7, 0xF1}, StepResult::kNotModelled, false, 2},
      {"div byte (ax by cl)", {0xF6, 0xF1}, StepResult::kNotModelled},
      {"idiv ecx", {0xF7, 0xF9}, StepResult::kNotModelled},
      {"inc dword [rdi] (a memory write)", {0xFF, 0x07}, StepResult::kNotModelled},
      {"mov eax, [rdi] outside the readable memory", {0x8B, 0x07}, StepResult::kMemory, true},
      {"cmp byte [rdi], 0 outside the readable memory", {0x80, 0x3F, 0x00}, StepResult::kMemory, true},
      {"mov eax, [rdi+62] straddling the end of the readable memory", {0x8B, 0x47, 0x3E}, StepResult::kMemory},
      {"shr dword [rdi], 1 (a memory write)", {0xD1, 0x2F}, StepResult::kNotModelled},
      {"rol eax, 1", {0xD1, 0xC0}, StepResult::kNotModelled},
      {"rcr eax, cl", {0xD3, 0xD8}, StepResult::kNotModelled},
      {"shl eax, imm8 with its immediate cut short", {0xC1, 0xE0}, StepResult::kNotModelled},
      {"neg dword [rdi] (a memory write)", {0xF7, 0x1F}, StepResult::kNotModelled},
      {"mul ecx", {0xF7, 0xE1}, StepResult::kNotModelled},
      {"bt dword [rdi], 9 (memory)", {0x0F, 0xBA, 0x27, 0x09}, StepResult::kNotModelled},
      {"bts ebp, 9", {0x0F, 0xBA, 0xED, 0x09}, StepResult::kNotModelled},
      {"mov [rdi+0x200], eax outside the stack and the writable memory", {0x89, 0x87, 0x00, 0x02, 0x00, 0x00},
       StepResult::kMemory},
      {"in al, dx", {0xEC}, StepResult::kNotModelled},
      {"out dx, al", {0xEE}, StepResult::kNotModelled},
      {"cli", {0xFA}, StepResult::kNotModelled},
      {"int3", {0xCC}, StepResult::kNotModelled},
      {"syscall", {0x0F, 0x05}, StepResult::kNotModelled},
      {"an indirect call", {0xFF, 0xD0}, StepResult::kNotModelled},
      {"a segment override (fs:)", {0x64, 0x8B, 0x07}, StepResult::kNotModelled},
      {"a lock prefix", {0xF0, 0x48, 0xFF, 0xC0}, StepResult::kNotModelled},
      {"rep stosb", {0xF3, 0xAA}, StepResult::kNotModelled},
      {"a 32-bit address size", {0x67, 0x8B, 0x07}, StepResult::kNotModelled},
      {"a 16-bit jump", {0x66, 0xEB, 0x10}, StepResult::kNotModelled},
      {"jcc rel32 with its bytes cut short", {0x0F, 0x84, 0x10, 0x00}, StepResult::kNotModelled},
      {"pause (f3 90)", {0xF3, 0x90}, StepResult::kNotModelled},
      {"xchg r8, rax (49 90)", {0x49, 0x90}, StepResult::kNotModelled},
      {"a repeat prefix on an ALU operation (f3 01 c8)", {0xF3, 0x01, 0xC8}, StepResult::kNotModelled},
      {"insb", {0x6C}, StepResult::kNotModelled},
      {"rep outsd", {0xF3, 0x6F}, StepResult::kNotModelled},
  };
  const auto memory = readable();
  for (const Refusal& refusal : refusals) {
    CpuRegisters regs;
    for (std::size_t i = 0; i < 16; ++i) regs.gpr[i] = kValues[i];
    regs.gpr[4] = reinterpret_cast<std::uint64_t>(stack_.data() + 128);
    regs.gpr[7] = reinterpret_cast<std::uint64_t>(data_.data()) + (refusal.pointsOutside ? data_.size() : 0);
    regs.gpr[1] = refusal.rcx;
    regs.rip = 0x1000;
    regs.rflags = 0x202 | kCF | kZF;
    const CpuRegisters before = regs;
    resetStack({});
    const auto stackBefore = stack_;
    EXPECT_EQ(interpretInstruction(refusal.bytes.data(), refusal.bytes.size(), regs, memory, stackRange()), refusal.result)
        << refusal.what;
    EXPECT_EQ(regs.gpr, before.gpr) << refusal.what;
    EXPECT_EQ(regs.rip, before.rip) << refusal.what;
    EXPECT_EQ(regs.rflags, before.rflags) << refusal.what;
    EXPECT_TRUE(stack_ == stackBefore) << refusal.what;
  }
}

TEST_F(RunAheadTest, PushesAndCallsOnlyInsideTheStackItIsGiven) {
  const auto memory = readable();
  for (const std::vector<std::uint8_t>& bytes : {std::vector<std::uint8_t>{0x53}, {0xE8, 0, 0, 0, 0}, {0x5B}, {0xC3}}) {
    CpuRegisters regs;
    // A stack pointer at the low end of the stack range: a push would write
    // below it; and one at its top: a pop or ret would read above it.
    const bool pushes = bytes[0] == 0x53 || bytes[0] == 0xE8;
    regs.gpr[4] = pushes ? stackRange().begin + 4 : stackRange().end - 4;
    regs.rip = 0x1000;
    const CpuRegisters before = regs;
    EXPECT_EQ(interpretInstruction(bytes.data(), bytes.size(), regs, memory, stackRange()), StepResult::kMemory)
        << hex(bytes);
    EXPECT_EQ(regs.gpr, before.gpr) << hex(bytes);
    EXPECT_EQ(regs.rip, before.rip) << hex(bytes);
    // No stack at all: nothing on it either.
    EXPECT_EQ(interpretInstruction(bytes.data(), bytes.size(), regs, memory), StepResult::kMemory) << hex(bytes);
  }
}

}  // namespace
}  // namespace qor::emu::run_ahead_test

namespace qor::emu::run_ahead_test {
namespace {

// The address of the trapped MMIO access the trap performs while it runs
// ahead, for the mov forms the trap performs: base, index and scale,
// displacements, REX-extended registers, and RIP-relative counted from the
// end of the whole instruction (past a store's immediate).
TEST(MemoryOperandAddress, IsTheAddressTheProcessorWouldFaultOn) {
  CpuRegisters regs;
  regs.gpr[1] = 3;           // rcx
  regs.gpr[5] = 0xFD002000;  // rbp
  regs.gpr[6] = 0xFD000000;  // rsi
  regs.gpr[12] = 0x40;        // r12
  regs.gpr[13] = 0xFD003000;  // r13
  regs.rip = 0x10000;
  struct Row {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool found;
    std::uint64_t address;
  };
  const std::vector<Row> rows = {
      {"mov ebx, [rbp+0]", {0x8B, 0x5D, 0x00}, true, 0xFD002000},
      {"mov [rsi+rcx*4+0x10], eax", {0x89, 0x44, 0x8E, 0x10}, true, 0xFD00001C},
      {"mov eax, [r13-4]", {0x41, 0x8B, 0x45, 0xFC}, true, 0xFD002FFC},
      {"mov dword [rsi+0x2770], imm32", {0xC7, 0x86, 0x70, 0x27, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12}, true, 0xFD002770},
      {"mov dword [rip+0x100], imm32", {0xC7, 0x05, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, true, 0x1010A},
      {"mov eax, [rip-0x10]", {0x8B, 0x05, 0xF0, 0xFF, 0xFF, 0xFF}, true, 0xFFF6},
      {"mov eax, [rsi+r12*2] (REX.X: index 100 is r12)", {0x42, 0x8B, 0x04, 0x66}, true, 0xFD000080},
      {"mov [rbp+r12*8-8], r9d (REX.R and REX.X)", {0x46, 0x89, 0x4C, 0xE5, 0xF8}, true, 0xFD0021F8},
      {"mov dword [rsi+r12], imm32 (REX.X)", {0x42, 0xC7, 0x04, 0x26, 0x01, 0x00, 0x00, 0x00}, true, 0xFD000040},
      {"mov eax, [rsi] (index 100 without REX.X: none)", {0x8B, 0x04, 0x26}, true, 0xFD000000},
      {"mov eax, ebx (no memory operand)", {0x89, 0xD8}, false, 0},
      {"add eax, [rsi] (not a mov)", {0x03, 0x06}, false, 0},
  };
  for (const Row& row : rows) {
    std::uint64_t address = 0;
    EXPECT_EQ(memoryOperandAddress(row.bytes.data(), row.bytes.size(), regs, address), row.found) << row.what;
    if (row.found) {
      EXPECT_EQ(address, row.address) << row.what;
    }
  }
}

}  // namespace
}  // namespace qor::emu::run_ahead_test
