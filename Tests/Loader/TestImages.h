// Helpers of the loader tests: building the test image with the firmware
// toolchain, running the LLVM tools, and a plain reading of a well-formed
// PE32+ file's layout for the tests that corrupt it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qor::emu::test {

// A directory of this test process (removed when it exits).
const std::filesystem::path& workDir();

// The trap test image, built once per process from Images/TrapImage.cpp
// with QOR_CLANGXX and QOR_LLD_LINK; throws std::runtime_error with the
// tools' output when the build fails.
const std::filesystem::path& trapImagePath();
// The same image linked with extra lld-link options (e.g. "/filealign:32").
const std::filesystem::path& trapImagePathLinkedWith(const std::string& linkOptions);

struct CommandResult {
  int status = -1;
  std::string output;  // stdout and stderr
};
CommandResult runCommand(const std::string& command);

std::vector<std::uint8_t> readBytes(const std::filesystem::path& path);
void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

std::uint16_t getU16(const std::vector<std::uint8_t>& bytes, std::size_t offset);
std::uint32_t getU32(const std::vector<std::uint8_t>& bytes, std::size_t offset);
std::uint64_t getU64(const std::vector<std::uint8_t>& bytes, std::size_t offset);
void putU16(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t value);
void putU32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value);
void putU64(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint64_t value);

// Where the fields of a well-formed image are in its file.
struct PeLayout {
  struct Section {
    std::string name;
    std::size_t header = 0;  // file offset of the section header
    std::uint32_t virtualSize = 0;
    std::uint32_t rva = 0;
    std::uint32_t rawSize = 0;
    std::uint32_t rawOffset = 0;
    std::uint32_t characteristics = 0;
  };

  std::size_t peHeader = 0;        // "PE\0\0"
  std::size_t coffHeader = 0;      // Machine
  std::size_t optionalHeader = 0;  // Magic
  std::size_t sectionTable = 0;
  std::uint64_t imageBase = 0;
  std::uint32_t entryRva = 0;
  std::uint32_t sizeOfImage = 0;
  std::uint32_t sizeOfHeaders = 0;
  std::uint32_t relocationRva = 0;
  std::uint32_t relocationSize = 0;
  std::vector<Section> sections;

  [[nodiscard]] const Section& section(const std::string& name) const;
  [[nodiscard]] std::size_t fileOffsetOf(std::uint32_t rva) const;
  [[nodiscard]] std::size_t relocationFileOffset() const { return fileOffsetOf(relocationRva); }

  // Field offsets in the file.
  [[nodiscard]] std::size_t machineField() const { return coffHeader; }
  [[nodiscard]] std::size_t sectionCountField() const { return coffHeader + 2; }
  [[nodiscard]] std::size_t optionalSizeField() const { return coffHeader + 16; }
  [[nodiscard]] std::size_t characteristicsField() const { return coffHeader + 18; }
  [[nodiscard]] std::size_t entryField() const { return optionalHeader + 16; }
  [[nodiscard]] std::size_t sectionAlignmentField() const { return optionalHeader + 32; }
  [[nodiscard]] std::size_t sizeOfImageField() const { return optionalHeader + 56; }
  [[nodiscard]] std::size_t sizeOfHeadersField() const { return optionalHeader + 60; }
  [[nodiscard]] std::size_t subsystemField() const { return optionalHeader + 68; }
  [[nodiscard]] std::size_t imageBaseField() const { return optionalHeader + 24; }
  [[nodiscard]] std::size_t directoryCountField() const { return optionalHeader + 108; }
  [[nodiscard]] std::size_t directoryField(std::size_t index) const { return optionalHeader + 112 + 8 * index; }
  [[nodiscard]] std::size_t relocationDirectoryField() const { return directoryField(5); }
};

PeLayout readLayout(const std::vector<std::uint8_t>& bytes);

// The DIR64 slots of an image as llvm-readobj lists them.
std::vector<std::uint32_t> readobjDir64Relocations(const std::filesystem::path& image);

}  // namespace qor::emu::test
