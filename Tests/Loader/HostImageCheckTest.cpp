// The host image loader refuses a shared object whose load would run code
// of its own or write outside it, before dlopen opens it: test images
// compiled with clang, each with one thing the loader would run or write,
// whose code, were it run, leaves a file behind.
#include "BuildTool.h"
#include "ImageFile.h"

#include "Loader/HostImageCheck.h"
#include "Loader/Image.h"

#include <elf.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace qor::test {
namespace {

namespace fs = std::filesystem;

// Touch() creates the file MARKER by a system call of its own (the image
// has no C library); the entry point calls what ENTRY names.
constexpr char kPrelude[] = R"(
extern "C" long Touch() {
  long result;
  register long mode asm("r10") = 0600;
  asm volatile("syscall" : "=a"(result) : "0"(257L), "D"(-100L), "S"(MARKER), "d"(0101L), "r"(mode)
               : "rcx", "r11", "memory");
  return result;
}
#define ENTRY(call) extern "C" __attribute__((ms_abi, visibility("default"))) \
  unsigned long long _ModuleEntryPoint(void*, void*) { call; return 0; }
)";

// A clean image: one relocated word (a pointer to itself), an entry that
// touches the marker.
constexpr char kClean[] = R"(
__attribute__((used)) static void* volatile mSelf = (void*)&mSelf;
ENTRY(Touch())
)";

struct BuiltImage {
  fs::path image;
  fs::path marker;
};

fs::path workDir() {
  const fs::path dir = QOR_TEST_WORK_DIR;
  fs::create_directories(dir);
  return dir;
}

// Compiles `body` after the prelude into a shared object named `name`
// (this process's own copy), linked with `linkFlags`.
BuiltImage buildImage(const std::string& name, const std::string& body, const std::string& linkFlags = "") {
  const fs::path dir = workDir();
  BuiltImage built{dir / fmt::format("check-{}-{}.so", name, ::getpid()),
                   dir / fmt::format("check-{}-{}.ran", name, ::getpid())};
  fs::remove(built.marker);
  const fs::path source = dir / fmt::format("check-{}-{}.cpp", name, ::getpid());
  writeFile(source.string(), Bytes(body.begin(), body.end()));
  const std::string failure =
      runTool(fmt::format("{} -x c++ -std=c++20 -O1 -fPIC -shared -nostdlib -ffreestanding -Wall -Werror "
                          "-DMARKER='\"{}\"' -o {} {} {}",
                          QOR_CLANGXX, built.marker.string(), shellQuoted(built.image), shellQuoted(source), linkFlags));
  fs::remove(source);
  if (!failure.empty()) {
    throw std::runtime_error("building the test image failed:\n" + failure);
  }
  return built;
}

std::string withPrelude(const std::string& body) { return std::string(kPrelude) + body; }

// What a sanitizer build, which accepts constructor and destructor
// arrays, does with the image.
enum class InSanitizerBuild { Refused, LoadedItsCodeRun, LoadedItsCodeRunAtUnload };

struct LoadCase {
  const char* name;
  const char* body;       // after the prelude
  const char* linkFlags;  // {dir} is the work folder, {pid} this process
  const char* refusal;    // a part of the loader's reason
  InSanitizerBuild inSanitizerBuild = InSanitizerBuild::Refused;
  bool needsLibrary = false;  // linked with a library whose constructor touches a marker of its own
};

class HostImageLoad : public ::testing::TestWithParam<LoadCase> {};

// The image is refused with its path and the reason, and nothing of it ran.
TEST_P(HostImageLoad, RefusedBeforeAnyOfItRuns) {
  const LoadCase& c = GetParam();
  const std::string pid = std::to_string(::getpid());
  std::string flags = c.linkFlags;
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{dir}", workDir().string()}, {"{pid}", pid}}) {
    for (auto at = flags.find(key); at != std::string::npos; at = flags.find(key)) flags.replace(at, key.size(), value);
  }
  fs::path libraryMarker;
  if (c.needsLibrary) {
    // The library it needs touches a marker of its own from its
    // constructor.
    const BuiltImage library =
        buildImage("needed", withPrelude("__attribute__((constructor)) static void Run() { Touch(); }"));
    fs::rename(library.image, workDir() / ("libqorneeded-" + pid + ".so"));
    libraryMarker = library.marker;
  }
  const BuiltImage built = buildImage(c.name, withPrelude(c.body), flags);
  if (c.inSanitizerBuild != InSanitizerBuild::Refused && emu::loadAcceptsConstructorArrays()) {
    // A sanitizer build loads such an image: a constructor runs.
    EXPECT_NO_THROW(static_cast<void>(emu::loadHostImage(built.image)));
    EXPECT_EQ(fs::exists(built.marker), c.inSanitizerBuild == InSanitizerBuild::LoadedItsCodeRun) << c.name;
    return;
  }
  try {
    static_cast<void>(emu::loadHostImage(built.image));
    ADD_FAILURE() << "loaded";
  } catch (const emu::ImageError& error) {
    const std::string text = error.what();
    EXPECT_EQ(text.rfind(built.image.string() + ": cannot load the host image: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
  }
  EXPECT_FALSE(fs::exists(built.marker)) << "the image's code ran";
  EXPECT_TRUE(libraryMarker.empty() || !fs::exists(libraryMarker)) << "the library's constructor ran";
  fs::remove(built.image);
  fs::remove(workDir() / ("libqorneeded-" + pid + ".so"));
}

INSTANTIATE_TEST_SUITE_P(
    Images, HostImageLoad,
    ::testing::Values(
        LoadCase{"constructor", "__attribute__((constructor)) static void Run() { Touch(); }\nENTRY((void)0)", "",
                 "its constructors (DT_INIT_ARRAY) before the boot process is contained",
                 InSanitizerBuild::LoadedItsCodeRun},
        LoadCase{"destructor", "__attribute__((destructor)) static void Run() { Touch(); }\nENTRY((void)0)", "",
                 "its destructors (DT_FINI_ARRAY) when it unloads it", InSanitizerBuild::LoadedItsCodeRunAtUnload},
        LoadCase{"init_function", "extern \"C\" void Run() { Touch(); }\nENTRY((void)0)", "-Wl,-init,Run",
                 "its initialisation function (DT_INIT)"},
        LoadCase{"fini_function", "extern \"C\" void Run() { Touch(); }\nENTRY((void)0)", "-Wl,-fini,Run",
                 "its finalisation function (DT_FINI)"},
        LoadCase{"needs_a_library", "ENTRY((void)0)", "-L{dir} -l:libqorneeded-{pid}.so -Wl,-rpath,{dir}",
                 "it needs the library libqorneeded-", InSanitizerBuild::Refused, true},
        LoadCase{"indirect_entry",
                 "extern \"C\" __attribute__((ms_abi)) unsigned long long Real(void*, void*) { return 0; }\n"
                 "extern \"C\" void* ResolveEntry() { Touch(); return (void*)&Real; }\n"
                 "extern \"C\" __attribute__((ms_abi, visibility(\"default\"))) unsigned long long "
                 "_ModuleEntryPoint(void*, void*) __attribute__((ifunc(\"ResolveEntry\")));",
                 "", "the resolver of its indirect function _ModuleEntryPoint (IFUNC)"},
        LoadCase{"indirect_pointer",
                 "static int Impl() { return 0; }\n"
                 "extern \"C\" void* ResolvePick() { Touch(); return (void*)&Impl; }\n"
                 "extern \"C\" __attribute__((visibility(\"hidden\"))) int Pick() __attribute__((ifunc(\"ResolvePick\")));\n"
                 "__attribute__((used)) static int (*volatile mPick)() = &Pick;\nENTRY(mPick())",
                 "", "R_X86_64_IRELATIVE"}),
    [](const auto& info) { return std::string(info.param.name); });

// Where in `file` the clean image's relocation of its self-pointer lies:
// the one R_X86_64_RELATIVE entry whose addend is its own offset.
std::size_t selfRelocation(const Bytes& file) {
  for (std::size_t at = 0; at + sizeof(Elf64_Rela) <= file.size(); at += 8) {
    const auto r = test::at<Elf64_Rela>(file, at);
    if (r.r_info == R_X86_64_RELATIVE && r.r_offset != 0 && r.r_addend == static_cast<Elf64_Sxword>(r.r_offset)) {
      return at;
    }
  }
  return file.size();
}

// The virtual address of the object's dynamic section.
std::uint64_t dynamicAddress(const Bytes& file) {
  const auto header = test::at<Elf64_Ehdr>(file, 0);
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    const auto ph = test::at<Elf64_Phdr>(file, header.e_phoff + i * sizeof(Elf64_Phdr));
    if (ph.p_type == PT_DYNAMIC) return ph.p_vaddr;
  }
  return 0;
}

struct PatchCase {
  const char* name;
  std::uint64_t offset;  // 0: unchanged; kDynamic: the dynamic section's address
  std::uint32_t type;    // the relocation's new type
  const char* refusal;
};

constexpr std::uint64_t kDynamic = 1;

// The clean image loads and runs; the same image with its one relocation
// changed is refused, its entry never reached.
TEST(HostImageLoadRelocations, OnlyAddressesIntoItsOwnWritableDataLoad) {
  const BuiltImage clean = buildImage("clean", withPrelude(kClean));
  const Bytes bytes = readFile(clean.image.string());
  const std::size_t at = selfRelocation(bytes);
  ASSERT_LT(at, bytes.size()) << "no relocation of the self-pointer in the clean image";
  EXPECT_EQ(emu::codeRunAtLoad(bytes), std::nullopt);

  const PatchCase cases[] = {
      {"far_outside", 0x7ff000000000ull, R_X86_64_RELATIVE, "would write at 0x7ff000000000, outside its writable segments"},
      {"into_its_header", 0x10, R_X86_64_RELATIVE, "would write at 0x10, outside its writable segments"},
      {"into_its_dynamic_section", kDynamic, R_X86_64_RELATIVE, "would write into its own dynamic section"},
      {"indirect", 0, R_X86_64_IRELATIVE, "R_X86_64_IRELATIVE"},
      {"copy", 0, R_X86_64_COPY, "has type 5, which a host image of the driver never has"},
      {"thread_local", 0, R_X86_64_DTPMOD64, "has type 16"},
  };
  for (const PatchCase& c : cases) {
    Bytes patched = bytes;
    auto r = test::at<Elf64_Rela>(patched, at);
    if (c.offset == kDynamic) r.r_offset = dynamicAddress(bytes);
    else if (c.offset != 0) r.r_offset = c.offset;
    r.r_info = ELF64_R_INFO(0, c.type);
    std::memcpy(patched.data() + at, &r, sizeof(r));
    const fs::path path = workDir() / fmt::format("check-{}-{}.so", c.name, ::getpid());
    writeFile(path.string(), patched);
    try {
      static_cast<void>(emu::loadHostImage(path));
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const emu::ImageError& error) {
      EXPECT_NE(std::string(error.what()).find(c.refusal), std::string::npos) << c.name << ": " << error.what();
    }
    fs::remove(path);
  }
  EXPECT_FALSE(fs::exists(clean.marker));

  // The clean image itself loads, and its code is the code that touches
  // the marker: what the refused images would have left behind.
  const auto image = emu::loadHostImage(clean.image);
  EXPECT_EQ(image->entry()(nullptr, nullptr), 0u);
  EXPECT_TRUE(fs::exists(clean.marker));
  fs::remove(clean.marker);
}

// Every cut of the driver's host image is read within its bytes (the
// sanitizer build checks each read) and refused or left to dlopen; the
// whole image loads.
TEST(HostImageCheckBounds, EveryCutOfTheDriversImageReadsWithinItself) {
  const Bytes file = readFile(QOR_HOST_IMAGE);
  ASSERT_GT(file.size(), 4096u);
  EXPECT_EQ(emu::codeRunAtLoad(file), std::nullopt);
  std::size_t refused = 0;
  for (std::size_t size = 0; size < file.size(); size += 61) {
    const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size));
    refused += emu::codeRunAtLoad(cut).has_value() ? 1 : 0;
  }
  // A cut that keeps the headers and loses the dynamic section is refused.
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace qor::test
