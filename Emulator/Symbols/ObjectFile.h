// The sections of an object file as a symbol reader needs them: a PE32+
// image or its debug companion (the COFF section table, with the long
// section names of the COFF string table that the DWARF sections use), or
// an ELF64 shared object (the host image). Addresses are image-relative:
// RVAs in a PE image, virtual addresses of a shared object (linked at 0).
#pragma once

#include "Symbols/ByteReader.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qor::emu::symbols {

enum class ObjectKind { Pe, Elf };

struct ObjectSection {
  std::string name;
  std::uint64_t address = 0;      // RVA (PE) or virtual address (ELF); 0 when not loaded
  std::uint64_t memorySize = 0;   // bytes it takes when loaded (PE VirtualSize, ELF sh_size)
  std::uint64_t fileOffset = 0;
  std::uint64_t fileSize = 0;     // bytes in the file (0 for ELF .bss)
  std::uint32_t flags = 0;        // PE Characteristics or ELF sh_flags
  bool loaded = false;            // part of the image in memory
  bool executable = false;
};

class ObjectFile {
 public:
  // Reads the file at `path`; throws SymbolError when it is neither a PE32+
  // nor an ELF64 x86-64 file, or its headers lie outside it.
  static ObjectFile read(const std::filesystem::path& path);
  // The same from bytes already read; `name` names the file in messages.
  static ObjectFile parse(std::vector<std::uint8_t> bytes, std::string name);

  [[nodiscard]] ObjectKind kind() const { return kind_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] std::uint64_t imageBase() const { return imageBase_; }
  [[nodiscard]] std::uint64_t entryAddress() const { return entry_; }
  [[nodiscard]] std::uint64_t imageSize() const { return imageSize_; }
  [[nodiscard]] std::uint32_t timestamp() const { return timestamp_; }
  [[nodiscard]] std::uint32_t checksum() const { return checksum_; }
  [[nodiscard]] std::uint32_t subsystem() const { return subsystem_; }
  // PE: the debug directory's RVA and size (data directory 6), 0 when none.
  [[nodiscard]] std::uint64_t debugDirectoryAddress() const { return debugDirectory_; }
  [[nodiscard]] std::uint64_t debugDirectorySize() const { return debugDirectorySize_; }
  [[nodiscard]] std::uint64_t symbolTableOffset() const { return symbolTable_; }
  [[nodiscard]] const std::vector<ObjectSection>& sections() const { return sections_; }
  [[nodiscard]] const ObjectSection* section(std::string_view name) const;
  // The bytes of a section in the file, up to its size in memory (empty for
  // one with none there: the zero fill of .bss).
  [[nodiscard]] std::span<const std::uint8_t> contents(const ObjectSection& section) const;
  // The bytes of a section by name, empty when the file has no such section.
  [[nodiscard]] std::span<const std::uint8_t> contents(std::string_view name) const;
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  void parsePe(ByteReader& r);
  void parseElf(ByteReader& r);

  std::vector<std::uint8_t> bytes_;
  std::string name_;
  ObjectKind kind_ = ObjectKind::Pe;
  std::uint64_t imageBase_ = 0;
  std::uint64_t entry_ = 0;
  std::uint64_t imageSize_ = 0;
  std::uint32_t timestamp_ = 0;
  std::uint32_t checksum_ = 0;
  std::uint32_t subsystem_ = 0;
  std::uint64_t debugDirectory_ = 0;
  std::uint64_t debugDirectorySize_ = 0;
  std::uint64_t symbolTable_ = 0;
  std::vector<ObjectSection> sections_;
};

}  // namespace qor::emu::symbols
