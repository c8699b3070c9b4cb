// The checking call into an image: arguments arrive where the Microsoft
// x64 convention puts them, the callee may use its home area, and every
// callee-saved register it fails to hand back is named.
#include "Contain/ImageCall.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qor::test {
namespace {

// Machine code in an executable page of its own.
class Code {
 public:
  explicit Code(const std::vector<std::uint8_t>& bytes) {
    page_ = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    std::memcpy(page_, bytes.data(), bytes.size());
    ::mprotect(page_, 4096, PROT_READ | PROT_EXEC);
  }
  ~Code() { ::munmap(page_, 4096); }
  Code(const Code&) = delete;
  Code& operator=(const Code&) = delete;
  [[nodiscard]] const void* entry() const { return page_; }

 private:
  void* page_ = nullptr;
};

TEST(ImageCallTest, ArgumentsInRcxRdxR8R9AndTheHomeAreaIsTheCallees) {
  const Code code({
      0x48, 0x89, 0x4C, 0x24, 0x08,  // mov [rsp+8], rcx   (the home area)
      0x48, 0x89, 0x54, 0x24, 0x10,  // mov [rsp+16], rdx
      0x4C, 0x89, 0x44, 0x24, 0x18,  // mov [rsp+24], r8
      0x4C, 0x89, 0x4C, 0x24, 0x20,  // mov [rsp+32], r9
      0x48, 0x89, 0xC8,              // mov rax, rcx
      0x48, 0x29, 0xD0,              // sub rax, rdx
      0x4C, 0x01, 0xC0,              // add rax, r8
      0x49, 0x0F, 0xAF, 0xC1,        // imul rax, r9
      0xC3,                          // ret
  });
  const emu::ImageCallResult r = emu::callImageRaw(code.entry(), 10, 3, 5, 2);
  EXPECT_EQ(r.rax, 24u);
  EXPECT_EQ(r.clobbered, 0u);
  EXPECT_EQ(emu::describeClobbers(r), "");
}

TEST(ImageCallTest, RegistersSavedAndRestoredByTheCalleeAreNoClobber) {
  const Code code({
      0x53, 0x55, 0x57, 0x56, 0x41, 0x54,  // push rbx, rbp, rdi, rsi, r12
      0x31, 0xDB, 0x31, 0xED, 0x31, 0xFF, 0x31, 0xF6, 0x45, 0x31, 0xE4,  // zero them
      0x41, 0x5C, 0x5E, 0x5F, 0x5D, 0x5B,  // pop in reverse order
      0x31, 0xC0, 0x31, 0xC9, 0x4D, 0x31, 0xDB,  // volatile registers may change
      0xC3,
  });
  const emu::ImageCallResult r = emu::callImageRaw(code.entry());
  EXPECT_EQ(r.clobbered, 0u) << emu::describeClobbers(r);
}

TEST(ImageCallTest, RegistersRestoredInTheWrongOrderAreNamed) {
  const Code code({
      0x53, 0x55,  // push rbx; push rbp
      0x5B, 0x5D,  // pop rbx; pop rbp: swapped
      0xC3,
  });
  const emu::ImageCallResult r = emu::callImageRaw(code.entry());
  EXPECT_EQ(r.clobbered, emu::kClobberRbx | emu::kClobberRbp);
  EXPECT_EQ(emu::describeClobbers(r), "rbx, rbp");
  // The caller's own registers came back: this code still runs.
  volatile int check = 41;
  EXPECT_EQ(check + 1, 42);
}

TEST(ImageCallTest, EveryXmmRegisterOfTheSetIsChecked) {
  for (unsigned reg = 6; reg <= 15; ++reg) {
    // pxor xmmN, xmmN (REX.RB for xmm8-15); ret
    std::vector<std::uint8_t> bytes = {0x66};
    if (reg >= 8) bytes.push_back(0x45);
    const auto low = static_cast<std::uint8_t>(reg & 7);
    bytes.insert(bytes.end(), {0x0F, 0xEF, static_cast<std::uint8_t>(0xC0 | (low << 3) | low), 0xC3});
    const Code code(bytes);
    const emu::ImageCallResult r = emu::callImageRaw(code.entry());
    EXPECT_EQ(r.clobbered, emu::kClobberXmm6 << (reg - 6)) << "xmm" << reg;
    EXPECT_EQ(emu::describeClobbers(r), "xmm" + std::to_string(reg));
  }
  // xmm0-xmm5 are volatile: pxor xmm5, xmm5; ret
  const Code volatileXmm({0x66, 0x0F, 0xEF, 0xED, 0xC3});
  EXPECT_EQ(emu::callImageRaw(volatileXmm.entry()).clobbered, 0u);
}

TEST(ImageCallTest, AStackPointerHandedBackWrongIsMeasured) {
  // pop rcx; pop rdx; push rdx; push rdx; push rcx; ret: 8 bytes lower
  const Code code({0x59, 0x5A, 0x52, 0x52, 0x51, 0xC3});
  const emu::ImageCallResult r = emu::callImageRaw(code.entry());
  EXPECT_EQ(r.clobbered, emu::kClobberRsp);
  EXPECT_EQ(r.stackDelta, -8);
  EXPECT_EQ(emu::describeClobbers(r), "rsp (-8)");
}

}  // namespace
}  // namespace qor::test
