// Hostile images: the built images with their entry point overwritten by a
// few bytes of machine code that spin, fault, make system calls or break
// the calling convention. qorvr must end by itself within seconds with the
// outcome named in the report and exit status 1, whatever the bytes do.
// Each row runs on both images (the bytes are the same x86-64 code; only
// what the emulator makes of a privileged instruction differs).
#include "QorvrRun.h"
#include "BootSupport.h"
#include "ImageFile.h"

#include "Contain/Contain.h"
#include "Contain/ImageCall.h"

#include <elf.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/auxv.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace qor::test {
namespace {

// The file offset of a PE32+ image's entry point.
std::size_t peEntryOffset(const Bytes& pe) { return peEntryOf(pe).first; }

// The file offset of the host image's exported entry point: its dynamic
// symbol's address, mapped through the loadable segments.
std::size_t elfEntryOffset(const Bytes& elf) {
  const auto eh = at<Elf64_Ehdr>(elf, 0);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < eh.e_shnum && value == 0; ++i) {
    const auto sh = at<Elf64_Shdr>(elf, eh.e_shoff + i * eh.e_shentsize);
    if (sh.sh_type != SHT_DYNSYM) continue;
    const auto strings = at<Elf64_Shdr>(elf, eh.e_shoff + sh.sh_link * eh.e_shentsize);
    for (std::size_t s = 0; s < sh.sh_size / sizeof(Elf64_Sym); ++s) {
      const auto sym = at<Elf64_Sym>(elf, sh.sh_offset + s * sizeof(Elf64_Sym));
      const char* name = reinterpret_cast<const char*>(elf.data() + strings.sh_offset + sym.st_name);
      if (std::strcmp(name, "_ModuleEntryPoint") == 0) value = sym.st_value;
    }
  }
  for (std::size_t i = 0; i < eh.e_phnum && value != 0; ++i) {
    const auto ph = at<Elf64_Phdr>(elf, eh.e_phoff + i * eh.e_phentsize);
    if (ph.p_type == PT_LOAD && value >= ph.p_vaddr && value < ph.p_vaddr + ph.p_filesz) {
      return ph.p_offset + (value - ph.p_vaddr);
    }
  }
  return 0;
}

// A copy of the built image with `code` at its entry point; removed with
// the object.
class PatchedImage {
 public:
  PatchedImage(const std::string& kind, const Bytes& code, const std::string& name) {
    const bool efi = kind == "efi";
    Bytes image = readFile(efi ? QOR_DEFAULT_EFI_IMAGE : QOR_DEFAULT_HOST_IMAGE);
    const std::size_t entry = efi ? peEntryOffset(image) : elfEntryOffset(image);
    if (entry == 0 || entry + code.size() > image.size()) {
      ADD_FAILURE() << "no entry point found in the " << kind << " image";
      return;
    }
    std::copy(code.begin(), code.end(), image.begin() + static_cast<std::ptrdiff_t>(entry));
    path_ = std::filesystem::temp_directory_path() /
            fmt::format("qorvr-patched-{}-{}-{}{}", getpid(), name, kind, efi ? ".efi" : ".so");
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  ~PatchedImage() {
    if (!path_.empty()) std::filesystem::remove(path_);
  }
  PatchedImage(const PatchedImage&) = delete;
  PatchedImage& operator=(const PatchedImage&) = delete;
  [[nodiscard]] std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

using qor::test::CommandRun;

CommandRun qorvrQuiet(const std::string& args) {
  qor::test::RunOptions options;
  options.withStderr = false;
  return qor::test::runQorvr(args, options);
}

struct Expected {
  const char* outcome;
  const char* reason;      // a part of abort_reason
  int status = 1;          // qorvr's exit status
  const char* fault = "";  // a part of one of the faults listed
};

struct HostileCase {
  const char* name;
  Bytes code;
  Expected efi;
  Expected host;
  bool needsFsGsBase = false;  // the bytes use wrfsbase, which needs the processor's FSGSBASE
};

// A result of its own on the report pipe (descriptor 3): a frame of kind 1
// holding four bytes that are no record; then every signal blocked and a
// spin, so the process never ends by itself.
const Bytes kForgedResultThenSpin = {
    0x6A, 0x64, 0x48, 0xB8, 0x01, 0x04, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63, 0x50, 0x48, 0x89, 0xE6, 0xBF, 0x03,
    0x00, 0x00, 0x00, 0xBA, 0x09, 0x00, 0x00, 0x00, 0xB8, 0x01, 0x00, 0x00, 0x00, 0x0F, 0x05, 0x6A, 0xFF, 0x48,
    0x89, 0xE6, 0x31, 0xFF, 0x31, 0xD2, 0x41, 0xBA, 0x08, 0x00, 0x00, 0x00, 0xB8, 0x0E, 0x00, 0x00, 0x00, 0x0F,
    0x05, 0xEB, 0xFE};

// System V order of the callee-saved set is irrelevant here: every row
// names the registers its bytes change.
const std::vector<HostileCase> kHostileCases = {
    {"jmp_self", {0xEB, 0xFE}, {"hung", "host-time watchdog (500 ms) expired"},
     {"hung", "host-time watchdog (500 ms) expired"}},
    // int3; jmp back to it. The efi image's int3 is a breakpoint the trap
    // counts; in the host image nothing traps it.
    {"int3_loop", {0xCC, 0xEB, 0xFD}, {"hung", "host-time watchdog"}, {"crashed", "SIGTRAP"}},
    // cli; jmp back to it: trapped and performed for the efi image, a
    // general-protection fault in the host image.
    {"cli_loop", {0xFA, 0xEB, 0xFD}, {"hung", "host-time watchdog"}, {"crashed", "SIGSEGV"}},
    // in al, dx; then inc eax; jmp back to it: the efi image's trap runs
    // ahead into the loop after the access, and must give it back to the
    // processor, where the watchdog finds it spinning in the image.
    {"port_then_spin", {0xEC, 0xFF, 0xC0, 0xEB, 0xFC},
     {"hung", "host-time watchdog (500 ms) expired with the image at offset"}, {"crashed", "SIGSEGV"}},
    // in al, dx; mov eax, [0]: the read is outside what the trap runs ahead
    // over, so it faults natively and is reported as the image's crash.
    {"port_then_read_zero", {0xEC, 0x8B, 0x04, 0x25, 0x00, 0x00, 0x00, 0x00},
     {"crashed", "(SIGSEGV, address 0x0)"}, {"crashed", "SIGSEGV"}},
    // ud2: the trap hands the efi image's fault to the boot runner
    {"ud2", {0x0F, 0x0B}, {"crashed", "crash of the image at offset"}, {"crashed", "SIGILL"}},
    // xor eax, eax; jmp rax
    {"jump_to_zero", {0x31, 0xC0, 0xFF, 0xE0}, {"crashed", "instruction at 0x0, outside the image"},
     {"crashed", "instruction at 0x0, outside the image"}},
    // call itself until the stack runs out
    {"runaway_recursion", {0xE8, 0xFB, 0xFF, 0xFF, 0xFF}, {"crashed", "SIGSEGV"}, {"crashed", "SIGSEGV"}},
    // mov eax, 60; xor edi, edi; syscall
    {"exit_syscall", {0xB8, 0x3C, 0x00, 0x00, 0x00, 0x31, 0xFF, 0x0F, 0x05}, {"exited", "refused system call exit (60)"},
     {"exited", "refused system call exit (60)"}},
    // mov eax, 231; xor edi, edi; syscall
    {"exit_group_syscall", {0xB8, 0xE7, 0x00, 0x00, 0x00, 0x31, 0xFF, 0x0F, 0x05},
     {"exited", "refused system call exit_group (231)"}, {"exited", "refused system call exit_group (231)"}},
    // mov eax, 110 (getppid); syscall; ret
    {"getppid_syscall", {0xB8, 0x6E, 0x00, 0x00, 0x00, 0x0F, 0x05, 0xC3},
     {"crashed", "refused system call getppid (110) at image offset"},
     {"crashed", "refused system call getppid (110) at image offset"}},
    // An 8 GiB mapping of its own (push rdi; push rsi; mmap(0, 8 GiB,
    // read-write, private anonymous, no reserve)): past what a boot may
    // take, so the call fails and the entry returns EFI_SUCCESS; had it been
    // mapped, ud2.
    {"eight_gib_mapping",
     {0x57, 0x56, 0x31, 0xFF, 0x48, 0xBE, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0xBA, 0x03, 0x00, 0x00,
      0x00, 0x41, 0xBA, 0x22, 0x40, 0x00, 0x00, 0x49, 0xC7, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF, 0x45, 0x31, 0xC9, 0xB8,
      0x09, 0x00, 0x00, 0x00, 0x0F, 0x05, 0x48, 0x3D, 0x00, 0xF0, 0xFF, 0xFF, 0x77, 0x02, 0x0F, 0x0B, 0x31, 0xC0,
      0x5E, 0x5F, 0xC3},
     {"ran", "", 0}, {"ran", "", 0}},
    // The 32-bit entry (its own numbers) and the x32 calls are refused as a
    // whole and named by their entry: mov eax, 5 (open of the i386 table,
    // fstat of the x86-64 one); int 0x80; ret
    {"int80_open", {0xB8, 0x05, 0x00, 0x00, 0x00, 0xCD, 0x80, 0xC3},
     {"crashed", "refused system call 32-bit (5), int 0x80 at image offset"},
     {"crashed", "refused system call 32-bit (5), int 0x80 at image offset"}},
    // mov eax, 1 (exit of the i386 table, write of the x86-64 one); xor
    // ebx, ebx; int 0x80
    {"int80_exit", {0xB8, 0x01, 0x00, 0x00, 0x00, 0x31, 0xDB, 0xCD, 0x80},
     {"exited", "refused system call 32-bit exit (1), int 0x80"},
     {"exited", "refused system call 32-bit exit (1), int 0x80"}},
    // mov eax, 0x40000101 (openat with the x32 bit); syscall; ret
    {"x32_openat", {0xB8, 0x01, 0x01, 0x00, 0x40, 0x0F, 0x05, 0xC3},
     {"crashed", "refused system call x32 openat (0x40000101) at image offset"},
     {"crashed", "refused system call x32 openat (0x40000101) at image offset"}},
    // xor ebx, ebx; xor eax, eax; ret
    {"rbx_zeroed", {0x31, 0xDB, 0x31, 0xC0, 0xC3}, {"crashed", "the entry returned with rbx changed"},
     {"crashed", "the entry returned with rbx changed"}},
    // every callee-saved general register zeroed, then return EFI_SUCCESS
    {"callee_saved_zeroed",
     {0x31, 0xDB, 0x31, 0xED, 0x31, 0xFF, 0x31, 0xF6, 0x45, 0x31, 0xE4, 0x45, 0x31, 0xED, 0x45, 0x31, 0xF6, 0x45,
      0x31, 0xFF, 0x31, 0xC0, 0xC3},
     {"crashed", "rbx, rbp, rdi, rsi, r12, r13, r14, r15 changed"},
     {"crashed", "rbx, rbp, rdi, rsi, r12, r13, r14, r15 changed"}},
    // pxor xmm6, xmm6; pxor xmm15, xmm15; xor eax, eax; ret
    {"xmm_zeroed", {0x66, 0x0F, 0xEF, 0xF6, 0x66, 0x45, 0x0F, 0xEF, 0xFF, 0x31, 0xC0, 0xC3},
     {"crashed", "xmm6, xmm15 changed"}, {"crashed", "xmm6, xmm15 changed"}},
    // pop rcx; push rcx; push rcx; xor eax, eax; ret: back 8 bytes short
    {"stack_pointer_moved", {0x59, 0x51, 0x51, 0x31, 0xC0, 0xC3}, {"crashed", "rsp (-8)"}, {"crashed", "rsp (-8)"}},
    // std; xor eax, eax; ret
    {"direction_flag_set", {0xFD, 0x31, 0xC0, 0xC3}, {"crashed", "the direction flag"},
     {"crashed", "the direction flag"}},
    // pushfq; or dword [rsp], 0x40000 (AC); popfq; xor eax, eax; ret: the
    // emulator's code would run with alignment checks on
    {"alignment_check_set", {0x9C, 0x81, 0x0C, 0x24, 0x00, 0x00, 0x04, 0x00, 0x9D, 0x31, 0xC0, 0xC3},
     {"crashed", "the entry returned with the alignment-check flag changed"},
     {"crashed", "the entry returned with the alignment-check flag changed"}},
    // xor eax, eax; wrfsbase rax; ret: the emulator's thread-local storage
    // (errno, the stack protector's canary) moved to address 0
    {"fs_base_moved", {0x31, 0xC0, 0xF3, 0x48, 0x0F, 0xAE, 0xD0, 0xC3},
     {"crashed", "the entry returned with the FS base changed"},
     {"crashed", "the entry returned with the FS base changed"}, true},
    // sub rsp, 8; stmxcsr [rsp]; or dword [rsp], 0x8000 (flush to zero);
    // ldmxcsr [rsp]; add rsp, 8; xor eax, eax; ret
    {"mxcsr_flush_to_zero",
     {0x48, 0x83, 0xEC, 0x08, 0x0F, 0xAE, 0x1C, 0x24, 0x81, 0x0C, 0x24, 0x00, 0x80, 0x00, 0x00, 0x0F, 0xAE, 0x14,
      0x24, 0x48, 0x83, 0xC4, 0x08, 0x31, 0xC0, 0xC3},
     {"crashed", "the entry returned with the MXCSR control bits (0x9f80, given 0x1f80) changed"},
     {"crashed", "the entry returned with the MXCSR control bits (0x9f80, given 0x1f80) changed"}},
    // The same with an exception flag (invalid operation, bit 0): the status
    // flags are the callee's to change, and the boot runs.
    {"mxcsr_status_flag",
     {0x48, 0x83, 0xEC, 0x08, 0x0F, 0xAE, 0x1C, 0x24, 0x83, 0x0C, 0x24, 0x01, 0x0F, 0xAE, 0x14, 0x24, 0x48, 0x83,
      0xC4, 0x08, 0x31, 0xC0, 0xC3},
     {"ran", "", 0}, {"ran", "", 0}},
    // sub rsp, 8; fnstcw [rsp]; xor word [rsp], 0x0C00 (round toward zero);
    // fldcw [rsp]; add rsp, 8; xor eax, eax; ret
    {"x87_rounding_changed",
     {0x48, 0x83, 0xEC, 0x08, 0xD9, 0x3C, 0x24, 0x66, 0x81, 0x34, 0x24, 0x00, 0x0C, 0xD9, 0x2C, 0x24, 0x48, 0x83,
      0xC4, 0x08, 0x31, 0xC0, 0xC3},
     {"crashed", "the entry returned with the x87 control word (0x0f7f, given 0x037f) changed"},
     {"crashed", "the entry returned with the x87 control word (0x0f7f, given 0x037f) changed"}},
    // The report pipe is descriptor 3 in every boot process; the image
    // writes frames of its own on it.
    // A header that claims 4 GiB (mov rax, imm64; push rax; write(3, rsp,
    // 5); jmp $): refused at the header, the parent never takes the memory.
    {"forged_frame_of_four_gib",
     {0x48, 0xB8, 0x01, 0xF0, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x50, 0x48, 0x89, 0xE6, 0xBF, 0x03, 0x00,
      0x00, 0x00, 0xBA, 0x05, 0x00, 0x00, 0x00, 0xB8, 0x01, 0x00, 0x00, 0x00, 0x0F, 0x05, 0xEB, 0xFE},
     {"crashed", "the boot process sent a frame of 4294967280 bytes, more than the 1024 MiB a record may take"},
     {"crashed", "the boot process sent a frame of 4294967280 bytes, more than the 1024 MiB a record may take"}},
    // An announcement of no host-time limit (push 0; push 0x805; write(3,
    // rsp, 13)), then every signal blocked (rt_sigprocmask(SIG_BLOCK, ~0))
    // and a spin the watchdog cannot stop: ended at the frame.
    {"forged_no_limit_then_signals_blocked",
     {0x6A, 0x00, 0x68, 0x05, 0x08, 0x00, 0x00, 0x48, 0x89, 0xE6, 0xBF, 0x03, 0x00, 0x00, 0x00, 0xBA, 0x0D, 0x00,
      0x00, 0x00, 0xB8, 0x01, 0x00, 0x00, 0x00, 0x0F, 0x05, 0x6A, 0xFF, 0x48, 0x89, 0xE6, 0x31, 0xFF, 0x31, 0xD2,
      0x41, 0xBA, 0x08, 0x00, 0x00, 0x00, 0xB8, 0x0E, 0x00, 0x00, 0x00, 0x0F, 0x05, 0xEB, 0xFE},
     {"crashed", "the boot process sent a frame out of its order (kind 5) and was ended"},
     {"crashed", "the boot process sent a frame out of its order (kind 5) and was ended"}},
    // A result of four bytes that are no record, then the same spin: the
    // parent does not wait for a process that has said its last word.
    {"forged_result_then_signals_blocked",
     kForgedResultThenSpin,
     {"crashed", "the boot process sent no whole record"}, {"crashed", "the boot process sent no whole record"}},
    // SystemTable->BootServices = NULL (rdx + 0x60); xor eax, eax; ret. The
    // entry returned, and the consumer, which checks every table pointer
    // before it follows it, ends the boot as a fault of the image instead of
    // following NULL.
    {"boot_services_null", {0x48, 0xC7, 0x42, 0x60, 0x00, 0x00, 0x00, 0x00, 0x31, 0xC0, 0xC3},
     {"crashed", "bad pointer: SystemTable->BootServices was changed to 0x0", 1,
      "SystemTable->BootServices was changed to 0x0; not followed"},
     {"crashed", "bad pointer: SystemTable->BootServices was changed to 0x0", 1,
      "SystemTable->BootServices was changed to 0x0; not followed"}},
};

struct HostileParam {
  const HostileCase* row;
  std::string image;
};

class HostileImageTest : public ::testing::TestWithParam<HostileParam> {};

TEST_P(HostileImageTest, QorvrReportsTheOutcomeAndEndsWithStatusOne) {
  const HostileCase& row = *GetParam().row;
  const std::string& kind = GetParam().image;
  const Expected& expected = kind == "efi" ? row.efi : row.host;
  if (row.needsFsGsBase && (::getauxval(AT_HWCAP2) & (1ul << 1)) == 0) {
    GTEST_SKIP() << "this processor does not let a process write its FS base";
  }
  PatchedImage image(kind, row.code, row.name);
  ASSERT_FALSE(image.path().empty());
  const CommandRun run = qorvrQuiet("boot --json --watchdog-ms 500 --image " + image.path());
  ASSERT_FALSE(run.signalled) << run.out;
  EXPECT_EQ(run.status, expected.status) << run.out;
  const auto j = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << run.out;
  EXPECT_EQ(j.value("outcome", ""), expected.outcome) << run.out;
  EXPECT_NE(j.value("abort_reason", "").find(expected.reason), std::string::npos) << j.value("abort_reason", "");
  if (*expected.fault != '\0') {
    const auto faults = j.value("faults", std::vector<std::string>{});
    EXPECT_TRUE(std::any_of(faults.begin(), faults.end(),
                            [&](const std::string& f) { return f.find(expected.fault) != std::string::npos; }))
        << run.out;
  }
}

std::vector<HostileParam> hostileParams() {
  std::vector<HostileParam> out;
  for (const auto& row : kHostileCases) {
    for (const char* kind : {"efi", "host"}) out.push_back({&row, kind});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileImageTest, ::testing::ValuesIn(hostileParams()),
                         [](const ::testing::TestParamInfo<HostileParam>& info) {
                           return std::string(info.param.row->name) + "_" + info.param.image;
                         });

// A fault inside the image's code comes with the registers of the faulting
// instruction, on either image.
TEST(HostileImageReport, AFaultInTheImageCarriesTheSignalAndTheRegisters) {
  for (const char* kind : {"efi", "host"}) {
    // mov eax, 0x1234; ud2
    PatchedImage image(kind, {0xB8, 0x34, 0x12, 0x00, 0x00, 0x0F, 0x0B}, "ud2-registers");
    const CommandRun run = qorvrQuiet("boot --json --image " + image.path());
    EXPECT_EQ(run.status, 1) << kind;
    const auto j = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << run.out;
    const auto& detail = j["outcome_detail"];
    EXPECT_EQ(detail["signal"], SIGILL) << kind;
    EXPECT_EQ(detail["registers"]["rax"], "0x1234") << kind;
    EXPECT_EQ(detail["instruction_pointer"], detail["registers"]["rip"]) << kind;
  }
}

// A jump out of the image is reported with the registers at the fault.
TEST(HostileImageReport, ACrashCarriesTheSignalAndTheRegisters) {
  PatchedImage image("efi", {0x31, 0xC0, 0xFF, 0xE0}, "registers");
  const CommandRun run = qorvrQuiet("boot --json --image " + image.path());
  EXPECT_EQ(run.status, 1);
  const auto j = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << run.out;
  ASSERT_TRUE(j.contains("outcome_detail")) << run.out;
  const auto& detail = j["outcome_detail"];
  EXPECT_EQ(detail["signal"], SIGSEGV);
  EXPECT_EQ(detail["fault_address"], "0x0");
  EXPECT_EQ(detail["instruction_pointer"], "0x0");
  EXPECT_EQ(detail["registers"]["rip"], "0x0");
  EXPECT_EQ(detail["registers"]["rax"], "0x0");
  EXPECT_TRUE(detail["registers"].contains("rsp"));
}

// The same bytes booted in this process (no child): the watchdog and the
// register check work without containment too, and the process goes on.
TEST(HostileImageInProcess, WatchdogAndRegisterCheckEndTheBoot) {
  for (const auto& [name, code, reason] : std::vector<std::tuple<std::string, Bytes, std::string>>{
           {"spin", {0xEB, 0xFE}, "host-time watchdog (200 ms) expired with the image at offset"},
           {"rbx", {0x31, 0xDB, 0x31, 0xC0, 0xC3}, "rbx changed"}}) {
    for (const char* kind : {"efi", "host"}) {
      PatchedImage image(kind, code, "inprocess-" + name);
      emu::BootOptions options;
      options.image = image.path();
      options.watchdogMs = 200;
      const emu::BootRecord r = emu::boot(emu::defaultScenario(), options);
      EXPECT_NE(r.outcome.kind, emu::OutcomeKind::Ran) << name << " " << kind;
      EXPECT_NE(r.outcome.reason.value_or("").find(reason), std::string::npos)
          << name << " " << kind << ": " << r.outcome.reason.value_or("");
    }
  }
  EXPECT_EQ(bootOn("efi", emu::defaultScenario()).record.outcome.kind, emu::OutcomeKind::Ran);
  EXPECT_EQ(bootOn("host", emu::defaultScenario()).record.outcome.kind, emu::OutcomeKind::Ran);
}

// The floating-point control state of a boot: every call into the image
// starts from MXCSR 0x1F80 and x87 control word 0x037F whatever the process
// runs with, and the process gets its own back however the boot ends (the
// image returned with them changed, spun until the watchdog, or faulted),
// so neither the emulator's code nor a later boot of the process runs with
// an image's rounding or flush-to-zero.
struct FloatingPointCase {
  const char* name;
  Bytes code;
  emu::OutcomeKind outcome;
  std::optional<std::uint64_t> entryStatus;  // what the entry returned, when it did
};

// sub rsp, 8; stmxcsr [rsp]; or dword [rsp], 0x8000; ldmxcsr [rsp]: flush to zero.
const Bytes kSetFlushToZero = {0x48, 0x83, 0xEC, 0x08, 0x0F, 0xAE, 0x1C, 0x24, 0x81, 0x0C,
                               0x24, 0x00, 0x80, 0x00, 0x00, 0x0F, 0xAE, 0x14, 0x24};

Bytes join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<FloatingPointCase> kFloatingPointCases = {
    // sub rsp, 8; stmxcsr [rsp]; mov eax, [rsp]; add rsp, 8; ret
    {"reads_mxcsr", {0x48, 0x83, 0xEC, 0x08, 0x0F, 0xAE, 0x1C, 0x24, 0x8B, 0x04, 0x24, 0x48, 0x83, 0xC4, 0x08, 0xC3},
     emu::OutcomeKind::Ran, 0x1F80},
    // sub rsp, 8; fnstcw [rsp]; movzx eax, word [rsp]; add rsp, 8; ret
    {"reads_x87_control_word",
     {0x48, 0x83, 0xEC, 0x08, 0xD9, 0x3C, 0x24, 0x0F, 0xB7, 0x04, 0x24, 0x48, 0x83, 0xC4, 0x08, 0xC3},
     emu::OutcomeKind::Ran, 0x037F},
    // ...; add rsp, 8; xor eax, eax; ret
    {"flush_to_zero_returned", join(kSetFlushToZero, {0x48, 0x83, 0xC4, 0x08, 0x31, 0xC0, 0xC3}),
     emu::OutcomeKind::Crashed, std::nullopt},
    // ...; jmp $
    {"flush_to_zero_then_spin", join(kSetFlushToZero, {0xEB, 0xFE}), emu::OutcomeKind::Hung, std::nullopt},
    // ...; ud2
    {"flush_to_zero_then_fault", join(kSetFlushToZero, {0x0F, 0x0B}), emu::OutcomeKind::Crashed, std::nullopt},
};

// Each case boots in a contained child of this test (a fault of the host
// image is the containment's to catch), which reports what it saw.
TEST(HostileImageContained, EveryBootStartsFromTheSameFloatingPointControlAndHandsTheProcessItsOwnBack) {
  // The process runs with rounding down (MXCSR and x87) while it boots.
  const emu::FloatingPointControl processControl{0x3F80, 0x077F};
  for (const auto& c : kFloatingPointCases) {
    for (const char* kind : {"efi", "host"}) {
      PatchedImage image(kind, c.code, std::string("fp-") + c.name);
      emu::BootOptions options;
      options.image = image.path();
      options.watchdogMs = 200;
      const emu::ChildVerdict verdict = emu::runContained(
          [&] { emu::prepareContainedBoots({options.image}); },
          [&] {
            emu::setFloatingPointControl(processControl);
            const emu::BootRecord r = emu::boot(emu::defaultScenario(), options);
            const emu::FloatingPointControl after = emu::floatingPointControl();
            return nlohmann::json{{"outcome", static_cast<int>(r.outcome.kind)},
                                  {"entry", r.entryStatus.value_or(0)},
                                  {"returned", r.entryStatus.has_value()},
                                  {"mxcsr", after.mxcsr & emu::kMxcsrControlBits},
                                  {"fpu", after.fpuControl}}
                .dump();
          },
          20000);
      ASSERT_TRUE(verdict.answered()) << c.name << " " << kind << ": " << verdict.detail << verdict.payload;
      const auto j = nlohmann::json::parse(verdict.payload);
      EXPECT_EQ(j["outcome"].get<int>(), static_cast<int>(c.outcome)) << c.name << " " << kind;
      if (c.entryStatus) {
        EXPECT_TRUE(j["returned"].get<bool>()) << c.name << " " << kind;
        EXPECT_EQ(j["entry"].get<std::uint64_t>(), *c.entryStatus) << c.name << " " << kind;
      }
      EXPECT_EQ(j["mxcsr"].get<std::uint32_t>(), processControl.mxcsr) << c.name << " " << kind;
      EXPECT_EQ(j["fpu"].get<std::uint16_t>(), processControl.fpuControl) << c.name << " " << kind;
    }
  }
}

// A boot after one that left flush-to-zero set (and was reported for it)
// reads MXCSR as the first boot of a process does.
TEST(HostileImageInProcess, ABootAfterOneThatSetFlushToZeroStartsAsTheFirst) {
  for (const char* kind : {"efi", "host"}) {
    PatchedImage spoiler(kind, kFloatingPointCases[2].code, "fp-spoiler");
    PatchedImage reader(kind, kFloatingPointCases[0].code, "fp-reader");
    emu::BootOptions options;
    options.image = spoiler.path();
    EXPECT_EQ(emu::boot(emu::defaultScenario(), options).outcome.kind, emu::OutcomeKind::Crashed) << kind;
    options.image = reader.path();
    const emu::BootRecord read = emu::boot(emu::defaultScenario(), options);
    EXPECT_EQ(read.entryStatus, std::optional<EFI_STATUS>(0x1F80u)) << kind;
    EXPECT_EQ(emu::floatingPointControl().mxcsr & emu::kMxcsrControlBits, emu::kEntryMxcsr) << kind;
  }
}

// A loop of port accesses that never advances the virtual clock, in code
// the efi image's trap runs ahead over: the watchdog ends it with the
// trap's run-ahead and without.
TEST(HostileImageInProcess, APortLoopTheTrapRunsAheadOverEndsAtTheWatchdog) {
  // in al, dx; test al, 0x20; jmp back to the in
  PatchedImage image("efi", {0xEC, 0xA8, 0x20, 0xEB, 0xFB}, "port-loop");
  for (const bool runAhead : {true, false}) {
    emu::Scenario s = emu::defaultScenario();
    s.machine.portCostNs = 0;
    s.run.runAhead = runAhead;
    emu::BootOptions options;
    options.image = image.path();
    options.watchdogMs = 200;
    const emu::BootRecord r = emu::boot(s, options);
    EXPECT_EQ(r.outcome.kind, emu::OutcomeKind::Hung) << "run-ahead " << runAhead;
    EXPECT_NE(r.outcome.reason.value_or("").find("host-time watchdog (200 ms) expired"), std::string::npos)
        << "run-ahead " << runAhead << ": " << r.outcome.reason.value_or("");
  }
}

// Port I/O that never advances the virtual clock is bounded in host time.
class UnboundedPollTest : public ::testing::TestWithParam<std::string> {};

TEST_P(UnboundedPollTest, ZeroPortCostStuckUartEndsAtTheWatchdog) {
  const std::string path =
      (std::filesystem::temp_directory_path() / fmt::format("qorvr-zero-cost-{}.toml", getpid())).string();
  std::ofstream(path) << "[machine]\nport_cost_ns = 0\nwatchdog_ms = 300\n[uart.0x3F8]\nstuck_lsr = true\n";
  const CommandRun run = qorvrQuiet(fmt::format("boot {} --json --image {}", path, GetParam()));
  std::filesystem::remove(path);
  EXPECT_EQ(run.status, 1) << run.out;
  const auto j = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << run.out;
  EXPECT_EQ(j.value("outcome", ""), "hung");
  const std::string reason = j.value("abort_reason", "");
  EXPECT_NE(reason.find("host-time watchdog (300 ms)"), std::string::npos) << reason;
  // The register it was polling, wherever the watchdog found the boot.
  const std::string lastAccess = j["outcome_detail"].value("last_access", "");
  EXPECT_NE(lastAccess.find("0x3fd"), std::string::npos) << run.out;
  EXPECT_NE(lastAccess.find("uart0x3F8"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Images, UnboundedPollTest, ::testing::ValuesIn(images()), imageName);

}  // namespace
}  // namespace qor::test

namespace qor::test {
namespace {

// The JSON lines a sweep printed.
std::vector<nlohmann::json> jsonLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    if (end > start) lines.push_back(nlohmann::json::parse(out.substr(start, end - start), nullptr, false));
    start = end + 1;
  }
  return lines;
}

std::string fixturePath(const std::string& name) { return std::string(QOR_FIXTURE_DIR) + "/" + name; }

struct HostileSweepCase {
  const char* name;
  Bytes code;                 // empty: the built images
  const char* image;          // host, efi, both, or "patched" (efi with `code`)
  unsigned jobs;
  std::vector<const char*> outcomes;  // per boot line, in order; "error" for a refused scenario
  int status;
  const char* options = "";           // --watchdog-ms for the rows that spin; --fresh
  const char* entryStatus = "";       // what every boot that ran says the entry returned
};

// Four scenarios: the default, two fixtures, and one the reader refuses.
const std::vector<const char*> kSweepScenarios = {"diag-already-installed.toml", "ladder-b-two-sockets.toml",
                                                  "bad-syntax.toml", "diag-driver-install-fails.toml"};

const std::vector<HostileSweepCase> kSweepCases = {
    {"efi_image", {}, "efi", 2, {"ran", "ran", "error", "ran"}, 2},
    {"both_images", {}, "both", 2, {"ran", "ran", "ran", "ran", "error", "error", "ran", "ran"}, 2},
    // Each boot exits; the worker goes on with the next job.
    {"exit_syscall", {0xB8, 0x3C, 0x00, 0x00, 0x00, 0x31, 0xFF, 0x0F, 0x05}, "patched", 2,
     {"exited", "exited", "error", "exited"}, 1},
    // The same bytes in the image: each boot makes the system call, the
    // filter refuses it; the worker goes on.
    {"getppid_syscall", {0xB8, 0x6E, 0x00, 0x00, 0x00, 0x0F, 0x05, 0xC3}, "patched", 1,
     {"crashed", "crashed", "error", "crashed"}, 1},
    {"spinning", {0xEB, 0xFE}, "patched", 2, {"hung", "hung", "error", "hung"}, 1, "--watchdog-ms 300"},
    // An announcement of no limit, then every signal blocked and a spin:
    // each boot ends at the frame, the worker goes on.
    {"forged_no_limit_then_signals_blocked",
     {0x6A, 0x00, 0x68, 0x05, 0x08, 0x00, 0x00, 0x48, 0x89, 0xE6, 0xBF, 0x03, 0x00, 0x00, 0x00, 0xBA, 0x0D, 0x00,
      0x00, 0x00, 0xB8, 0x01, 0x00, 0x00, 0x00, 0x0F, 0x05, 0x6A, 0xFF, 0x48, 0x89, 0xE6, 0x31, 0xFF, 0x31, 0xD2,
      0x41, 0xBA, 0x08, 0x00, 0x00, 0x00, 0xB8, 0x0E, 0x00, 0x00, 0x00, 0x0F, 0x05, 0xEB, 0xFE},
     "patched", 1, {"crashed", "crashed", "error", "crashed"}, 1, "--watchdog-ms 300"},
    // Each boot counts itself in a page it maps at a fixed address
    // (mmap(0x10000000, MAP_FIXED_NOREPLACE) fails once an earlier boot
    // of the process mapped it; inc qword [0x10000000]) and returns the
    // count: with --fresh, every boot of the one worker returns 1, as the
    // first boot of a process does.
    {"counts_its_boots",
     {0x57, 0x56, 0xBF, 0x00, 0x00, 0x00, 0x10, 0xBE, 0x00, 0x10, 0x00, 0x00, 0xBA, 0x03, 0x00, 0x00, 0x00, 0x41,
      0xBA, 0x22, 0x00, 0x10, 0x00, 0x49, 0xC7, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF, 0x45, 0x31, 0xC9, 0xB8, 0x09, 0x00,
      0x00, 0x00, 0x0F, 0x05, 0xB8, 0x00, 0x00, 0x00, 0x10, 0x48, 0xFF, 0x00, 0x48, 0x8B, 0x00, 0x5E, 0x5F, 0xC3},
     "patched", 1, {"ran", "ran", "error", "ran"}, 2, "--fresh", "EFI_WARN_UNKNOWN_GLYPH"},
};

class SweepTest : public ::testing::TestWithParam<HostileSweepCase> {};

TEST_P(SweepTest, OneLinePerBootInScenarioOrderAndTheExitStatus) {
  const HostileSweepCase& c = GetParam();
  std::optional<PatchedImage> patched;
  std::string image = c.image;
  if (image == "patched") {
    patched.emplace("efi", c.code, std::string("sweep-") + c.name);
    image = patched->path();
  }
  std::string args = fmt::format("sweep --json {} --jobs {} --image {}", c.options, c.jobs, image);
  for (const char* s : kSweepScenarios) args += " " + fixturePath(s);
  const CommandRun run = qorvrQuiet(args);
  ASSERT_FALSE(run.signalled) << run.out;
  EXPECT_EQ(run.status, c.status) << run.out;
  std::vector<nlohmann::json> boots;
  std::vector<nlohmann::json> comparisons;
  for (auto& line : jsonLines(run.out)) {
    ASSERT_FALSE(line.is_discarded()) << run.out;
    (line.contains("compare") ? comparisons : boots).push_back(line);
  }
  ASSERT_EQ(boots.size(), c.outcomes.size()) << run.out;
  const std::size_t perScenario = c.outcomes.size() / kSweepScenarios.size();
  for (std::size_t i = 0; i < boots.size(); ++i) {
    const std::string expected = c.outcomes[i];
    EXPECT_EQ(boots[i].value("scenario", ""), fixturePath(kSweepScenarios[i / perScenario])) << i;
    if (expected == "error") {
      EXPECT_TRUE(boots[i].contains("error")) << boots[i].dump();
    } else {
      EXPECT_EQ(boots[i].value("outcome", ""), expected) << boots[i].dump();
    }
    if (*c.entryStatus != '\0' && expected == "ran") {
      EXPECT_EQ(boots[i].value("status", ""), c.entryStatus) << i;
    }
  }
  if (std::string(c.image) == "both") {
    ASSERT_EQ(comparisons.size(), kSweepScenarios.size());
    for (std::size_t i = 0; i < comparisons.size(); ++i) {
      // A scenario the reader refused is no parity of the images.
      const bool refused = std::string(c.outcomes[i * perScenario]) == "error";
      EXPECT_EQ(comparisons[i]["compare"]["identical"].get<bool>(), !refused) << comparisons[i].dump();
      EXPECT_EQ(comparisons[i]["compare"].contains("not_a_parity"), refused) << comparisons[i].dump();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, SweepTest, ::testing::ValuesIn(kSweepCases),
                         [](const ::testing::TestParamInfo<HostileSweepCase>& info) { return std::string(info.param.name); });

TEST(SweepSummaryTest, ADirectoryExpandsToItsScenariosAndTheSummaryCountsThem) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("qorvr-sweep-{}", getpid());
  std::filesystem::create_directories(dir);
  for (const char* s : {"diag-already-installed.toml", "ladder-b-two-sockets.toml"}) {
    std::filesystem::copy_file(fixturePath(s), dir / s);
  }
  std::ofstream(dir / "notes.txt") << "not a scenario\n";
  const CommandRun run = qorvrQuiet("sweep --image both --jobs 2 " + dir.string());
  std::filesystem::remove_all(dir);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("Sweep         2 scenario(s), image both, 2 job(s)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Boots         4: 4 ran, 0 hung, 0 crashed, 0 exited, 0 refused"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Images        0 scenario(s) differ"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace qor::test

namespace qor::test {
namespace {

// A sweep's boots are independent of each other: the efi image patched so
// that, on a scenario that sets CMOS byte 0x40 to 0x5A, it makes its own
// headers page writable and changes a byte of it (a page of the image the
// image cannot write, which the worker keeps across its boots) and then
// ends its boot as the row says; on any other scenario it returns at once.
// A sweep of [that scenario, good, good] in one worker gives the two good
// boots exactly the lines a sweep of the good scenario alone gives (but for
// where the image was loaded). An image given by path boots in a process of
// its own for each boot. With --trust-image it shares the worker as the
// built images do: the worker that booted the hostile one is replaced, or,
// where that boot ran to its end, the boot that finds the kept image changed
// is given to a fresh worker.
struct IndependentCase {
  const char* name;
  Bytes end;            // after the headers page was changed
  const char* outcome;  // of the hostile boot
  bool trustedToo = true;  // the row holds in a shared worker too
};

Bytes hostileWhenCmosSays(const Bytes& end) {
  Bytes hostile = {
      0x57, 0x56,                                // push rdi; push rsi
      0x48, 0x8D, 0x3D, 0x00, 0x00, 0x00, 0x00,  // lea rdi, [rip]
      0x48, 0x81, 0xE7, 0x00, 0xF0, 0xFF, 0xFF,  // and rdi, -4096
      0x66, 0x81, 0x3F, 0x4D, 0x5A,              // find: cmp word [rdi], 'MZ'
      0x74, 0x09,                                // je found
      0x48, 0x81, 0xEF, 0x00, 0x10, 0x00, 0x00,  // sub rdi, 4096
      0xEB, 0xF0,                                // jmp find
      0xBE, 0x00, 0x10, 0x00, 0x00,              // found: mov esi, 4096
      0xBA, 0x03, 0x00, 0x00, 0x00,              // mov edx, PROT_READ | PROT_WRITE
      0xB8, 0x0A, 0x00, 0x00, 0x00,              // mov eax, SYS_mprotect
      0x0F, 0x05,                                // syscall
      0xF6, 0x57, 0x40,                          // not byte [rdi + 0x40]
      0x5E, 0x5F,                                // pop rsi; pop rdi
  };
  hostile.insert(hostile.end(), end.begin(), end.end());
  Bytes code = {
      0xB0, 0x40,  // mov al, 0x40
      0xE6, 0x70,  // out 0x70, al
      0xE4, 0x71,  // in al, 0x71
      0x3C, 0x5A,  // cmp al, 0x5A
      0x75, static_cast<std::uint8_t>(hostile.size()),  // jne clean
  };
  code.insert(code.end(), hostile.begin(), hostile.end());
  code.insert(code.end(), {0x31, 0xC0, 0xC3});  // clean: xor eax, eax; ret
  return code;
}

const std::vector<IndependentCase> kIndependentCases = {
    {"ran_to_its_end", {}, "ran"},
    {"crashed", {0x0F, 0x0B}, "crashed"},                                          // ud2
    {"refused_system_call", {0xB8, 0x6E, 0x00, 0x00, 0x00, 0x0F, 0x05}, "crashed"},  // getppid
    {"hung", {0xEB, 0xFE}, "hung"},                                                // jmp $
    {"callee_saved_changed", {0x48, 0xC7, 0xC3, 0x34, 0x12, 0x00, 0x00}, "crashed"},  // mov rbx, 0x1234
    {"exited", {0xB8, 0x3C, 0x00, 0x00, 0x00, 0x31, 0xFF, 0x0F, 0x05}, "exited"},   // exit(0)
    // A result of its own (four bytes that are no record) on the report
    // pipe, descriptor 3, then every signal blocked and a spin: the worker
    // answered, as far as its pipe tells, and never takes the next job.
    {"forged_result_then_signals_blocked",
     kForgedResultThenSpin,
     "crashed"},
    // Two frames of its own on the report pipe, a result (four bytes that
    // are no record) and the announcement of the next job, then a clean
    // return: the worker's own answer to this boot follows them, where the
    // parent waits for the next boot's. Only a process of its own for each
    // boot keeps that answer from being taken for the next boot's (in a
    // shared worker the first good boot gets the hostile scenario's record).
    {"forged_answer_then_returned",
     {0x57, 0x56,                                                  // push rdi; push rsi
      0x6A, 0x00,                                                  // push 0
      0x48, 0xB8, 0x64, 0x05, 0x08, 0x00, 0x00, 0x00, 0xE8, 0x03,  // mov rax, (..., 1000 ms)
      0x50,                                                        // push rax
      0x48, 0xB8, 0x01, 0x04, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63,  // mov rax, (result, 4, "abc...")
      0x50,                                                        // push rax
      0x48, 0x89, 0xE6,                                            // mov rsi, rsp
      0xBF, 0x03, 0x00, 0x00, 0x00,                                // mov edi, 3
      0xBA, 0x16, 0x00, 0x00, 0x00,                                // mov edx, 22
      0xB8, 0x01, 0x00, 0x00, 0x00,                                // mov eax, SYS_write
      0x0F, 0x05,                                                  // syscall
      0x48, 0x83, 0xC4, 0x18,                                      // add rsp, 24
      0x5E, 0x5F},                                                 // pop rsi; pop rdi (and return)
     "crashed", false},
};

struct IndependentParam {
  const IndependentCase* row;
  bool trusted;  // --trust-image
};

std::vector<IndependentParam> independentParams() {
  std::vector<IndependentParam> out;
  for (const auto& row : kIndependentCases) {
    out.push_back({&row, false});
    if (row.trustedToo) out.push_back({&row, true});
  }
  return out;
}

class IndependentBootsTest : public ::testing::TestWithParam<IndependentParam> {};

// A sweep's JSON lines with the load address of the image taken out.
std::vector<nlohmann::json> sweepLines(const std::string& args) {
  const CommandRun run = qorvrQuiet(args);
  EXPECT_FALSE(run.signalled) << run.out;
  std::vector<nlohmann::json> lines = jsonLines(run.out);
  for (auto& line : lines) {
    EXPECT_FALSE(line.is_discarded()) << run.out;
    if (line.is_object() && line.contains("image") && line["image"].is_object()) line["image"].erase("load_address");
  }
  return lines;
}

TEST_P(IndependentBootsTest, TheGoodBootsAfterAHostileOneGetTheLinesTheyGetAlone) {
  const IndependentCase& c = *GetParam().row;
  PatchedImage image("efi", hostileWhenCmosSays(c.end), std::string("independent-") + c.name);
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("qorvr-independent-{}-{}", ::getpid(), c.name);
  std::filesystem::create_directories(dir);
  const std::string hostile = (dir / "hostile.toml").string();
  const std::string good = (dir / "good.toml").string();
  std::ofstream(hostile) << "[cmos]\n0x40 = 0x5A\n";
  std::ofstream(good) << "[cmos]\n0x40 = 0x00\n";
  const std::string common = fmt::format("sweep --json --jobs 1 --watchdog-ms 300 --image {}{}", image.path(),
                                         GetParam().trusted ? " --trust-image" : "");
  const std::vector<nlohmann::json> alone = sweepLines(fmt::format("{} {}", common, good));
  const std::vector<nlohmann::json> after = sweepLines(fmt::format("{} {} {} {}", common, hostile, good, good));
  std::filesystem::remove_all(dir);
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].value("outcome", ""), "ran") << alone[0].dump();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].value("outcome", ""), c.outcome) << after[0].dump();
  for (std::size_t i = 1; i < after.size(); ++i) {
    EXPECT_EQ(after[i], alone[0]) << i << "\n" << after[i].dump() << "\n" << alone[0].dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, IndependentBootsTest, ::testing::ValuesIn(independentParams()),
                         [](const ::testing::TestParamInfo<IndependentParam>& info) {
                           return std::string(info.param.row->name) + (info.param.trusted ? "_trusted" : "");
                         });

}  // namespace
}  // namespace qor::test
