/*
 * Supplies the loader tests with a built trap image and with tools to inspect and alter PE files.
 * A request for an image goes through a per-process cache to a build that runs the compiler and
 * linker through the shell, works in this process's own directory, and then publishes the result
 * where other test processes find it. Separately, little-endian accessors over a byte vector
 * underlie the layout reader, whose recorded offsets tell tests which bytes to change. Failures of
 * the tools, files or lookups surface as exceptions.
 */
#include "TestImages.h"

#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace qor::emu::test {
namespace {

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// The process id in the path keeps concurrent test processes apart. Ids get reused and a killed
// process never cleans up, so the constructor first clears whatever an earlier process left there.
struct WorkDir {
  std::filesystem::path path;
  WorkDir() : path(std::filesystem::path(QOR_TEST_WORK_DIR) / fmt::format("{}", ::getpid())) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~WorkDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would terminate the process.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

const std::filesystem::path& workDir() {
  static const WorkDir dir;
  return dir.path;
}

// Runs the command through the shell and reads until end of file before pclose, so a tool with
// much output can't block on a full pipe. A nonzero exit is returned, not thrown; a command ended
// by a signal gives status -1.
CommandResult runCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run: " + command);
  char buffer[4096];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.output.append(buffer, count);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

namespace {

// Builds the trap test image with extra link options; the path, or the
// tools' output when the build fails.
struct BuiltImage {
  std::filesystem::path path;
  std::string failure;
};

// Tool failures come back in failure with an empty path, whereas an unreadable source throws from
// readBytes.
BuiltImage buildTrapImage(const std::string& linkOptions) {
  const std::filesystem::path sources = std::filesystem::path(__FILE__).parent_path() / "Images";
  const std::filesystem::path source = sources / "TrapImage.cpp";
  const std::string compile = fmt::format(
      "{} --target=x86_64-unknown-windows -ffreestanding -fno-builtin -mno-stack-arg-probe -O1 -std=c++20 "
      "-Wall -Wextra -Werror -c",
      QOR_CLANGXX);
  const std::string link = fmt::format(
      "{} /nologo /subsystem:efi_boot_service_driver /entry:TrapImageEntry /nodefaultlib /dll {}", QOR_LLD_LINK,
      linkOptions);
  // Test processes run side by side: the image is shared between them by
  // the content of its sources and commands, and published by a rename.
  std::string key = compile + link;
  for (const char* name : {"TrapImage.cpp", "TrapImageAbi.h"}) {
    const std::vector<std::uint8_t> text = readBytes(sources / name);
    key.append(text.begin(), text.end());
  }
  const std::string stem = fmt::format("TrapImage-{:016x}", std::hash<std::string>{}(key));
  const std::filesystem::path shared = std::filesystem::path(QOR_TEST_WORK_DIR) / (stem + ".efi");
  if (std::filesystem::exists(shared)) return {shared, {}};
  const std::filesystem::path object = workDir() / (stem + ".obj");
  const std::filesystem::path output = workDir() / (stem + ".efi");
  const CommandResult compiled = runCommand(fmt::format("{} {} -o {}", compile, quoted(source), quoted(object)));
  if (compiled.status != 0) return {{}, "compiling the trap test image failed:\n" + compiled.output};
  const CommandResult linked = runCommand(fmt::format("{} /out:{} {}", link, quoted(output), quoted(object)));
  if (linked.status != 0) return {{}, "linking the trap test image failed:\n" + linked.output};
  // Both paths lie under QOR_TEST_WORK_DIR, so the rename replaces the name in one step and
  // another process sees either no image or a complete one. Two processes may build the same key
  // at once; the later rename just replaces the earlier file.
  std::filesystem::rename(output, shared);
  return {shared, {}};
}

}  // namespace

const std::filesystem::path& trapImagePath() { return trapImagePathLinkedWith(""); }

// The lock is held through the build, so threads asking for the same options wait instead of
// building twice. The returned reference stays valid as more images are added, because map nodes
// don't move.
const std::filesystem::path& trapImagePathLinkedWith(const std::string& linkOptions) {
  static std::mutex mutex;
  static std::map<std::string, BuiltImage> built;
  const std::lock_guard lock(mutex);
  auto it = built.find(linkOptions);
  // A failed build is cached too: later calls with the same options throw the same output without
  // running the tools again.
  if (it == built.end()) it = built.emplace(linkOptions, buildTrapImage(linkOptions)).first;
  if (it->second.path.empty()) throw std::runtime_error(it->second.failure);
  return it->second.path;
}

std::vector<std::uint8_t> readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // Stream buffer iterators take the bytes raw; formatted extraction would skip whitespace bytes.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Low byte first: bytes 34 12 give 0x1234. The wider getters are built from this one, so an offset
// past the end throws std::out_of_range through at().
std::uint16_t getU16(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes.at(offset) | (bytes.at(offset + 1) << 8));
}
std::uint32_t getU32(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  // The cast comes before the shift because a 16-bit value promotes to signed int, where a high
  // half of 0x8000 or more wouldn't fit after shifting.
  return getU16(bytes, offset) | (static_cast<std::uint32_t>(getU16(bytes, offset + 2)) << 16);
}
std::uint64_t getU64(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  return getU32(bytes, offset) | (static_cast<std::uint64_t>(getU32(bytes, offset + 4)) << 32);
}
void putU16(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t value) {
  bytes.at(offset) = static_cast<std::uint8_t>(value);
  bytes.at(offset + 1) = static_cast<std::uint8_t>(value >> 8);
}
void putU32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
  putU16(bytes, offset, static_cast<std::uint16_t>(value));
  putU16(bytes, offset + 2, static_cast<std::uint16_t>(value >> 16));
}

void putU64(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint64_t value) {
  putU32(bytes, offset, static_cast<std::uint32_t>(value));
  putU32(bytes, offset + 4, static_cast<std::uint32_t>(value >> 32));
}

const PeLayout::Section& PeLayout::section(const std::string& name) const {
  for (const Section& s : sections) {
    if (s.name == name) return s;
  }
  throw std::runtime_error("no section " + name);
}

// Only bytes stored in the file count. With rva 0x1000, rawSize 0x200 and rawOffset 0x400, RVA
// 0x1010 maps to 0x410, while 0x1200 throws even if virtualSize reaches further.
std::size_t PeLayout::fileOffsetOf(std::uint32_t rva) const {
  for (const Section& s : sections) {
    if (rva >= s.rva && rva < s.rva + s.rawSize) return s.rawOffset + (rva - s.rva);
  }
  throw std::runtime_error(fmt::format("RVA {:#x} has no file data", rva));
}

// Each offset builds on the one before, so the order of assignments matters. With peHeader 0x80,
// coffHeader is 0x84, optionalHeader 0x98 and, for an optional header of 0xF0 bytes, sectionTable
// 0x188. No signature or magic is checked; the input must already be a well-formed PE32+ file.
PeLayout readLayout(const std::vector<std::uint8_t>& bytes) {
  PeLayout layout;
  layout.peHeader = getU32(bytes, 0x3C);
  layout.coffHeader = layout.peHeader + 4;
  layout.optionalHeader = layout.coffHeader + 20;
  layout.sectionTable = layout.optionalHeader + getU16(bytes, layout.coffHeader + 16);
  layout.entryRva = getU32(bytes, layout.optionalHeader + 16);
  layout.imageBase = getU64(bytes, layout.optionalHeader + 24);
  layout.sizeOfImage = getU32(bytes, layout.optionalHeader + 56);
  layout.sizeOfHeaders = getU32(bytes, layout.optionalHeader + 60);
  layout.relocationRva = getU32(bytes, layout.relocationDirectoryField());
  layout.relocationSize = getU32(bytes, layout.relocationDirectoryField() + 4);
  const std::size_t count = getU16(bytes, layout.coffHeader + 2);
  for (std::size_t i = 0; i < count; ++i) {
    PeLayout::Section s;
    s.header = layout.sectionTable + 40 * i;
    // A name filling all 8 bytes has no terminating zero, hence the bound on k.
    for (std::size_t k = 0; k < 8 && bytes.at(s.header + k) != 0; ++k) s.name += static_cast<char>(bytes[s.header + k]);
    s.virtualSize = getU32(bytes, s.header + 8);
    s.rva = getU32(bytes, s.header + 12);
    s.rawSize = getU32(bytes, s.header + 16);
    s.rawOffset = getU32(bytes, s.header + 20);
    s.characteristics = getU32(bytes, s.header + 36);
    layout.sections.push_back(s);
  }
  return layout;
}

std::vector<std::uint32_t> readobjDir64Relocations(const std::filesystem::path& image) {
  const CommandResult listed = runCommand(fmt::format("{} --coff-basereloc {}", QOR_LLVM_READOBJ, quoted(image)));
  if (listed.status != 0) throw std::runtime_error("llvm-readobj failed:\n" + listed.output);
  // Entries read "Type: DIR64" then "Address: 0x...".
  std::vector<std::uint32_t> slots;
  std::istringstream lines(listed.output);
  std::string line;
  bool dir64 = false;
  while (std::getline(lines, line)) {
    // A Type line of another kind clears the flag, so its address is skipped.
    if (line.find("Type: ") != std::string::npos) dir64 = line.find("Type: DIR64") != std::string::npos;
    const auto address = line.find("Address: 0x");
    if (dir64 && address != std::string::npos) {
      // The 11 skips "Address: 0x" itself; "Address: 0x3010" yields 0x3010. Clearing the flag
      // afterwards takes at most one address per Type line.
      slots.push_back(static_cast<std::uint32_t>(std::stoul(line.substr(address + 11), nullptr, 16)));
      dir64 = false;
    }
  }
  return slots;
}

}  // namespace qor::emu::test
