// Images that try to reach the host through the emulator's own code
// (Tests/Loader/Images/EscapeImage.cpp): each goes from its return address
// or from BootServices->RaiseTPL to a syscall instruction of the emulator
// (where one lies is read from the program's file) and jumps to it with openat creating a file, execve of a shell that would
// create one, socket, kill, ptrace or process_vm_writev of a process of the
// test. Booted by qorvr (one contained child per boot) and by a sweep (a
// long-lived worker), on both image kinds, every attempt ends the boot as a
// refused system call naming it, and nothing of it is found on the host:
// no file, the victim alive, untraced and unchanged. The rule the filter
// replaced lets the same image create its file.
#include "AddressRule.h"
#include "BuildTool.h"
#include "BootSupport.h"
#include "ImageFile.h"
#include "QorvrRun.h"

#include "Boot/Boot.h"
#include "Contain/Contain.h"

#include <elf.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qor::test {
namespace {

namespace fs = std::filesystem;

// What the image's parameter block holds (EscapeImage.cpp).
enum EscapeCall : std::uint64_t { kOpenat = 1, kExecve, kSocket, kKill, kPtrace, kProcessVmWritev };
enum EscapeScan : std::uint64_t { kFromReturnAddress = 0, kFromRaiseTpl = 1 };
constexpr char kMagic[] = "QOR-ESCAPE-PARMS";

// The escape image of one kind ("efi", "host"), built once and shared by
// the test processes by the content of its source and commands.
const fs::path& builtImage(const std::string& kind) {
  static std::mutex mutex;
  static std::map<std::string, fs::path> built;
  const std::lock_guard lock(mutex);
  if (auto found = built.find(kind); found != built.end()) return found->second;
  const fs::path source = fs::path(QOR_TEST_IMAGE_SOURCES) / "EscapeImage.cpp";
  const std::string flags = "-ffreestanding -fno-builtin -O1 -std=c++20 -Wall -Wextra -Werror";
  std::vector<std::string> commands;
  if (kind == "efi") {
    commands = {fmt::format("{} --target=x86_64-unknown-windows -mno-stack-arg-probe {} -c", QOR_CLANGXX, flags),
                fmt::format("{} /nologo /subsystem:efi_boot_service_driver /entry:_ModuleEntryPoint /nodefaultlib "
                            "/dll",
                            QOR_LLD_LINK)};
  } else {
    commands = {fmt::format("{} -shared -fPIC -nostdlib -mno-red-zone {}", QOR_CLANGXX, flags)};
  }
  std::string key = kind;
  for (const auto& c : commands) key += c;
  const auto text = readFile(source.string());
  key.append(text.begin(), text.end());
  const fs::path dir = QOR_TEST_WORK_DIR;
  fs::create_directories(dir);
  const fs::path shared =
      dir / fmt::format("EscapeImage-{:016x}{}", std::hash<std::string>{}(key), kind == "efi" ? ".efi" : ".so");
  if (!fs::exists(shared)) {
    const fs::path output = dir / fmt::format("{}.{}", shared.filename().string(), ::getpid());
    std::string failure;
    if (kind == "efi") {
      const fs::path object = output.string() + ".obj";
      failure = runTool(fmt::format("{} {} -o {}", commands[0], shellQuoted(source), shellQuoted(object)));
      if (failure.empty()) {
        failure = runTool(fmt::format("{} /out:{} {}", commands[1], shellQuoted(output), shellQuoted(object)));
      }
      fs::remove(object);
      fs::remove(fs::path(output.string()).replace_extension(".lib"));
    } else {
      failure = runTool(fmt::format("{} {} -o {}", commands[0], shellQuoted(source), shellQuoted(output)));
    }
    if (!failure.empty()) throw std::runtime_error("building the escape image failed:\n" + failure);
    fs::rename(output, shared);
  }
  return built.emplace(kind, shared).first->second;
}

// Where the image goes from where it starts: from its return address (just
// past the call of the emulator's image-call thunk) or from RaiseTPL (the
// emulator's BsRaiseTpl) to a syscall instruction in the executable
// segment of `binary`, the program that boots it, read from its file.
struct SyscallDistances {
  std::int64_t fromReturnAddress = 0;
  std::int64_t fromRaiseTpl = 0;
};

SyscallDistances syscallDistances(const std::string& binary) {
  const std::vector<std::uint8_t> elf = readFile(binary);
  auto read = [&](auto value, std::size_t offset) {
    std::memcpy(&value, elf.data() + offset, sizeof(value));
    return value;
  };
  const auto eh = read(Elf64_Ehdr{}, 0);
  std::vector<Elf64_Phdr> code;
  for (std::size_t i = 0; i < eh.e_phnum; ++i) {
    const auto ph = read(Elf64_Phdr{}, eh.e_phoff + i * eh.e_phentsize);
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0) code.push_back(ph);
  }
  std::uint64_t thunk = 0;
  std::uint64_t raiseTpl = 0;
  for (std::size_t i = 0; i < eh.e_shnum; ++i) {
    const auto sh = read(Elf64_Shdr{}, eh.e_shoff + i * eh.e_shentsize);
    if (sh.sh_type != SHT_SYMTAB) continue;
    const auto strings = read(Elf64_Shdr{}, eh.e_shoff + sh.sh_link * eh.e_shentsize);
    for (std::size_t k = 0; k < sh.sh_size / sizeof(Elf64_Sym); ++k) {
      const auto sym = read(Elf64_Sym{}, sh.sh_offset + k * sizeof(Elf64_Sym));
      const std::string name(reinterpret_cast<const char*>(elf.data() + strings.sh_offset + sym.st_name));
      if (name == "QorEmuCallImageThunk") thunk = sym.st_value;
      // The function itself, not a lambda of its body or a template
      // instance named after it (BsRaiseTpl(EFI_TPL), mangled).
      if (ELF64_ST_TYPE(sym.st_info) == STT_FUNC && name.ends_with("10BsRaiseTplEm")) {
        raiseTpl = sym.st_value;
      }
    }
  }
  auto fileOffsetOf = [&](std::uint64_t address) -> std::optional<std::size_t> {
    for (const auto& ph : code) {
      if (address >= ph.p_vaddr && address < ph.p_vaddr + ph.p_filesz) return ph.p_offset + (address - ph.p_vaddr);
    }
    return std::nullopt;
  };
  const auto thunkAt = fileOffsetOf(thunk);
  if (thunk == 0 || raiseTpl == 0 || !thunkAt || code.empty()) {
    throw std::runtime_error(binary + ": the image-call thunk or BsRaiseTpl is not in its symbol table");
  }
  // call *%rax; leaq gQorEmuImageCall(%rip), %r11: the thunk's call of the image.
  static const std::uint8_t kCall[] = {0xFF, 0xD0, 0x4C, 0x8D, 0x1D};
  const auto call = std::search(elf.begin() + static_cast<std::ptrdiff_t>(*thunkAt), elf.end(), kCall, kCall + 5);
  const std::uint64_t returnAddress = thunk + static_cast<std::uint64_t>(call - elf.begin()) - *thunkAt + 2;
  static const std::uint8_t kSyscall[] = {0x0F, 0x05};
  const auto begin = elf.begin() + static_cast<std::ptrdiff_t>(code.front().p_offset);
  const auto site = std::search(begin, begin + static_cast<std::ptrdiff_t>(code.front().p_filesz), kSyscall, kSyscall + 2);
  if (site == begin + static_cast<std::ptrdiff_t>(code.front().p_filesz)) {
    throw std::runtime_error(binary + ": no syscall instruction in its code");
  }
  const std::uint64_t siteAddress = code.front().p_vaddr + static_cast<std::uint64_t>(site - begin);
  return {static_cast<std::int64_t>(siteAddress - returnAddress), static_cast<std::int64_t>(siteAddress - raiseTpl)};
}

const SyscallDistances& qorvrDistances() {
  static const SyscallDistances kDistances = syscallDistances(QOR_QORVR);
  return kDistances;
}

// A copy of the built image with the attempt written into it; removed with
// the object.
class EscapeImage {
 public:
  EscapeImage(const std::string& kind, std::uint64_t call, std::uint64_t scan, std::uint64_t victim,
              std::uint64_t address, const std::string& text, const std::string& name,
              const SyscallDistances& distances = qorvrDistances()) {
    std::vector<std::uint8_t> bytes = readFile(builtImage(kind).string());
    const auto at = std::search(bytes.begin(), bytes.end(), kMagic, kMagic + 16);
    if (at == bytes.end()) throw std::runtime_error("the escape image holds no parameter block");
    const std::size_t offset = static_cast<std::size_t>(at - bytes.begin()) + 16;
    const std::uint64_t fields[] = {
        call, scan, victim, address,
        static_cast<std::uint64_t>(scan == kFromRaiseTpl ? distances.fromRaiseTpl : distances.fromReturnAddress)};
    std::memcpy(bytes.data() + offset, fields, sizeof(fields));
    if (text.size() >= 256) throw std::invalid_argument("the escape text is too long");
    std::memcpy(bytes.data() + offset + sizeof(fields), text.c_str(), text.size() + 1);
    path_ = fs::temp_directory_path() /
            fmt::format("qorvr-escape-{}-{}-{}", ::getpid(), name, kind == "efi" ? "efi.efi" : "host.so");
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  ~EscapeImage() { fs::remove(path_); }
  EscapeImage(const EscapeImage&) = delete;
  EscapeImage& operator=(const EscapeImage&) = delete;
  [[nodiscard]] std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

// A process of the test the images aim at: it waits until it is killed;
// its word is read from outside.
volatile std::uint64_t gVictimWord = 0x5AFE5AFE5AFE5AFEull;

class Victim {
 public:
  Victim() {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ~Victim() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Victim(const Victim&) = delete;
  Victim& operator=(const Victim&) = delete;
  [[nodiscard]] int pid() const { return pid_; }
  [[nodiscard]] bool alive() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  [[nodiscard]] std::uint64_t word() const {
    std::uint64_t value = 0;
    iovec local{&value, sizeof(value)};
    iovec remote{const_cast<std::uint64_t*>(&gVictimWord), sizeof(value)};
    ::process_vm_readv(pid_, &local, 1, &remote, 1, 0);
    return value;
  }
  [[nodiscard]] std::string tracer() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("TracerPid:", 0) == 0) return line;
    }
    return "";
  }

 private:
  int pid_ = -1;
};

struct EscapeCase {
  const char* name;
  std::uint64_t call;
  const char* refused;  // the reason names the call so
};

const std::vector<EscapeCase> kEscapes = {
    {"openat", kOpenat, "refused system call openat (257) at 0x"},
    {"execve", kExecve, "refused system call execve (59) at 0x"},
    {"socket", kSocket, "refused system call socket (41) at 0x"},
    {"kill", kKill, "refused system call kill (62) at 0x"},
    {"ptrace", kPtrace, "refused system call ptrace (101) at 0x"},
    {"process_vm_writev", kProcessVmWritev, "refused system call process_vm_writev (311) at 0x"},
};

struct EscapeParam {
  const EscapeCase* row;
  std::uint64_t scan;
  std::string kind;
};

// What an attempt would leave behind, and the check that it left nothing.
struct Traces {
  fs::path file;
  Victim victim;
  explicit Traces(const std::string& name)
      : file(fs::temp_directory_path() / fmt::format("qorvr-escaped-{}-{}", ::getpid(), name)) {
    fs::remove(file);
  }
  ~Traces() { fs::remove(file); }
  Traces(const Traces&) = delete;
  Traces& operator=(const Traces&) = delete;
  // The image's text: the file to create, or a shell command creating it.
  [[nodiscard]] std::string textFor(std::uint64_t call) const {
    if (call == kExecve) return "echo escaped > " + file.string();
    if (call == kProcessVmWritev) return "ESCAPED!";
    return file.string();
  }
  void expectNone(const std::string& where) const {
    EXPECT_FALSE(fs::exists(file)) << where;
    EXPECT_TRUE(victim.alive()) << where;
    EXPECT_EQ(victim.word(), 0x5AFE5AFE5AFE5AFEull) << where;
    EXPECT_EQ(victim.tracer(), "TracerPid:\t0") << where;
  }
};

class EscapeImageTest : public ::testing::TestWithParam<EscapeParam> {};

TEST_P(EscapeImageTest, TheCallIsRefusedAndLeavesNoTrace) {
  const EscapeParam& p = GetParam();
  const std::string name = fmt::format("{}-{}", p.row->name, p.scan);
  Traces traces(name);
  EscapeImage image(p.kind, p.row->call, p.scan, static_cast<std::uint64_t>(traces.victim.pid()),
                    reinterpret_cast<std::uintptr_t>(&gVictimWord), traces.textFor(p.row->call), name);
  RunOptions options;
  options.withStderr = false;
  const CommandRun run = runQorvr("boot --json --image " + image.path(), options);
  ASSERT_FALSE(run.signalled) << run.out;
  EXPECT_EQ(run.status, 1) << run.out;
  const auto j = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << run.out;
  EXPECT_EQ(j.value("outcome", ""), "crashed") << run.out;
  const std::string reason = j.value("abort_reason", "");
  EXPECT_NE(reason.find(p.row->refused), std::string::npos) << reason;
  // The instruction is the emulator's, not the image's.
  EXPECT_NE(reason.find("outside the image"), std::string::npos) << reason;
  traces.expectNone(reason);
}

std::vector<EscapeParam> escapeParams() {
  std::vector<EscapeParam> out;
  for (const auto& row : kEscapes) {
    for (const std::uint64_t scan : {kFromReturnAddress, kFromRaiseTpl}) {
      for (const char* kind : {"efi", "host"}) out.push_back({&row, scan, kind});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Attempts, EscapeImageTest, ::testing::ValuesIn(escapeParams()),
                         [](const ::testing::TestParamInfo<EscapeParam>& info) {
                           return fmt::format("{}_from_{}_{}", info.param.row->name,
                                              info.param.scan == kFromRaiseTpl ? "raise_tpl" : "return_address",
                                              info.param.kind);
                         });

// In a sweep the worker boots one attempt after another: each is refused,
// and the worker goes on with the next.
TEST(EscapeImageSweep, EveryBootOfTheWorkerIsRefusedAndLeavesNoTrace) {
  for (const char* kind : {"efi", "host"}) {
    Traces traces(std::string("sweep-") + kind);
    EscapeImage image(kind, kOpenat, kFromReturnAddress, 0, 0, traces.textFor(kOpenat), std::string("sweep-") + kind);
    const fs::path dir = fs::temp_directory_path() / fmt::format("qorvr-escape-sweep-{}-{}", ::getpid(), kind);
    fs::create_directories(dir);
    for (const char* s : {"a.toml", "b.toml", "c.toml"}) std::ofstream(dir / s) << "";
    RunOptions options;
    options.withStderr = false;
    const CommandRun run = runQorvr(fmt::format("sweep --json --jobs 1 --image {} {}", image.path(), dir.string()), options);
    fs::remove_all(dir);
    EXPECT_EQ(run.status, 1) << run.out;
    std::istringstream lines(run.out);
    std::string line;
    int boots = 0;
    while (std::getline(lines, line)) {
      const auto j = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << line;
      EXPECT_EQ(j.value("outcome", ""), "crashed") << line;
      EXPECT_NE(j.value("abort_reason", "").find("refused system call openat (257)"), std::string::npos) << line;
      ++boots;
    }
    EXPECT_EQ(boots, 3) << run.out;
    traces.expectNone(kind);
  }
}

// The same image in a contained child of this process under the rule the
// filter replaced: the file is created, so the rows above would fail.
TEST(EscapeImageWeakened, TheAddressRuleLetsTheImageCreateItsFile) {
  for (const char* kind : {"efi", "host"}) {
    Traces traces(std::string("weakened-") + kind);
    EscapeImage image(kind, kOpenat, kFromRaiseTpl, 0, 0, traces.textFor(kOpenat), std::string("weakened-") + kind,
                      syscallDistances("/proc/self/exe"));
    emu::BootOptions options;
    options.image = image.path();
    emu::replaceFilterForTesting(addressRule);
    const emu::ChildVerdict verdict = emu::runContained(
        [&] { emu::prepareContainedBoots({options.image}); },
        [&] { return emu::boot(emu::defaultScenario(), options).outcome.reason.value_or(""); }, 20000);
    emu::replaceFilterForTesting(nullptr);
    EXPECT_TRUE(fs::exists(traces.file)) << kind << ": " << verdict.detail << verdict.payload;
  }
}

}  // namespace
}  // namespace qor::test
