// Section tables of PE32+ and ELF64 files, read with every offset checked
// against the file.
#include "Symbols/ObjectFile.h"

#include "Text/RegularFile.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <utility>

namespace qor::emu::symbols {
namespace {

constexpr std::uint16_t kMachineX64 = 0x8664;
constexpr std::uint16_t kPe32PlusMagic = 0x20B;
constexpr std::uint32_t kScnExecute = 0x20000000u;
constexpr std::uint32_t kScnCode = 0x00000020u;
constexpr std::uint16_t kElfMachineX64 = 62;
constexpr std::uint32_t kShtNobits = 8;
constexpr std::uint64_t kShfAlloc = 2;
constexpr std::uint64_t kShfExecinstr = 4;
// The largest image or debug companion read (the host image with its DWARF
// is well under 1 MiB).
constexpr std::size_t kMaxObjectFileBytes = std::size_t{256} << 20;

}  // namespace

// Turns a RegularFileError into a SymbolError with the path in front, so a caller handles one
// exception type whether the file could not be opened or could not be parsed.
ObjectFile ObjectFile::read(const std::filesystem::path& path) {
  // A FIFO or a device named as the symbols is refused, never opened to
  // wait on or read.
  std::string text;
  try {
    text = readRegularFile(path, kMaxObjectFileBytes);
  } catch (const RegularFileError& error) {
    throw SymbolError(path.string() + ": cannot be read: " + error.what());
  }
  return parse(std::vector<std::uint8_t>(text.begin(), text.end()), path.string());
}

// Picks the parser from the leading magic bytes, not the file name. Both parameters are moved from
// at once, so everything after must use the members of `file`. Each test checks the size before it
// indexes, so an empty or one-byte input falls through to the final throw.
ObjectFile ObjectFile::parse(std::vector<std::uint8_t> bytes, std::string name) {
  ObjectFile file;
  file.bytes_ = std::move(bytes);
  file.name_ = std::move(name);
  ByteReader r(file.bytes_, file.name_);
  if (file.bytes_.size() >= 4 && file.bytes_[0] == 0x7F && file.bytes_[1] == 'E' && file.bytes_[2] == 'L' &&
      file.bytes_[3] == 'F') {
    file.kind_ = ObjectKind::Elf;
    file.parseElf(r);
  } else if (file.bytes_.size() >= 2 && file.bytes_[0] == 'M' && file.bytes_[1] == 'Z') {
    file.kind_ = ObjectKind::Pe;
    file.parsePe(r);
  } else {
    throw SymbolError(file.name_ + ": neither a PE image nor an ELF object");
  }
  return file;
}

// `r` walks the file and `o` only the optional header, so the numbers given to `o.seek` count from
// that header's start.
void ObjectFile::parsePe(ByteReader& r) {
  // The DOS header keeps the file offset of the PE signature here.
  r.seek(0x3C);
  const std::uint32_t pe = r.u32();
  r.seek(pe);
  if (r.u32() != 0x00004550u) r.fail("no PE signature");
  if (r.u16() != kMachineX64) r.fail("not an x64 image");
  const std::uint16_t count = r.u16();
  timestamp_ = r.u32();
  const std::uint32_t symbolTable = r.u32();
  const std::uint32_t symbols = r.u32();
  const std::uint16_t optionalSize = r.u16();
  // Read only to move past it: the optional header starts at the offset taken next.
  r.u16();  // characteristics
  const std::size_t optional = r.offset();
  ByteReader o = r.slice(optional, optionalSize);
  if (o.u16() != kPe32PlusMagic) r.fail("not a PE32+ image");
  o.seek(16);
  entry_ = o.u32();
  o.seek(24);
  imageBase_ = o.u64();
  o.seek(56);
  imageSize_ = o.u32();
  o.seek(64);
  checksum_ = o.u32();
  subsystem_ = o.u16();
  o.seek(108);
  const std::uint32_t directories = o.u32();
  // Entry 6 exists only when the header declares at least seven directories. Entries are 8 bytes
  // each from offset 112, which puts it at 160; otherwise address and size stay 0.
  if (directories > 6) {
    o.seek(112 + 6 * 8);
    debugDirectory_ = o.u32();
    debugDirectorySize_ = o.u32();
  }
  symbolTable_ = symbolTable;

  // The COFF string table follows the symbol table; "/N" names a section by
  // the string at offset N of it.
  std::span<const std::uint8_t> strings;
  if (symbolTable != 0) {
    // A COFF symbol record takes 18 bytes: a table at 4096 with 100 symbols puts the strings at
    // 4096 + 1800 = 5896. The sum is done in 64 bits because both fields are 32-bit and could
    // wrap.
    const std::uint64_t at = std::uint64_t{symbolTable} + std::uint64_t{symbols} * 18;
    ByteReader s = r.slice(0, r.size());
    s.seek(at);
    const std::uint32_t size = s.u32();
    // The size counts its own four bytes, and they stay in the span because name offsets do too:
    // "/4" is the first string.
    if (size >= 4) strings = r.slice(at, size).bytes(size);
  }

  r.seek(optional + optionalSize);
  sections_.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    auto raw = r.bytes(8);
    std::string name(reinterpret_cast<const char*>(raw.data()), 8);
    // A name of exactly eight characters has no terminator; shorter ones are padded with zeros and
    // cut at the first.
    name.resize(name.find('\0') == std::string::npos ? 8 : name.find('\0'));
    ObjectSection section;
    const std::uint32_t virtualSize = r.u32();
    section.address = r.u32();
    section.fileSize = r.u32();
    section.fileOffset = r.u32();
    r.skip(12);
    section.flags = r.u32();
    // contents() takes the smaller of the two sizes, so a zero left here would hide the section's
    // bytes.
    section.memorySize = virtualSize != 0 ? virtualSize : section.fileSize;
    if (name.size() > 1 && name[0] == '/') {
      std::uint64_t offset = 0;
      const auto [end, ec] = std::from_chars(name.data() + 1, name.data() + name.size(), offset);
      // The digits must run to the end of the name: "/4" passes, "/4x" stops early and is refused.
      if (ec != std::errc() || end != name.data() + name.size()) r.fail("bad long section name");
      if (strings.empty()) r.fail("long section name without a string table");
      name = std::string(stringAt(strings, offset, name_));
    }
    section.name = std::move(name);
    // Tested after a long name is resolved, since the "/N" form would never match the prefix.
    section.loaded = !section.name.starts_with(".debug");
    section.executable = (section.flags & (kScnExecute | kScnCode)) != 0;
    // contents() slices without checking again and relies on this.
    if (section.fileSize != 0) r.require(section.fileOffset, section.fileSize);
    sections_.push_back(std::move(section));
  }
}

void ObjectFile::parseElf(ByteReader& r) {
  r.seek(4);
  if (r.u8() != 2) r.fail("not a 64-bit ELF object");
  if (r.u8() != 1) r.fail("not a little-endian ELF object");
  r.seek(18);
  if (r.u16() != kElfMachineX64) r.fail("not an x86-64 ELF object");
  r.seek(24);
  entry_ = r.u64();
  r.seek(40);
  const std::uint64_t shoff = r.u64();
  r.seek(58);
  const std::uint16_t shentsize = r.u16();
  const std::uint16_t shnum = r.u16();
  const std::uint16_t shstrndx = r.u16();
  // Without section headers the entry point is still set, but there are no sections and imageSize_
  // stays 0.
  if (shnum == 0) return;
  // A larger header is accepted: the declared size is the stride, and only the first 64 bytes of
  // each are read.
  if (shentsize < 64) r.fail("section header too small");
  struct Raw {
    std::uint32_t name;
    std::uint32_t type;
    std::uint64_t flags, addr, offset, size;
  };
  // The name table is itself a section, so the headers are collected first and named in a second
  // pass.
  std::vector<Raw> raws;
  raws.reserve(shnum);
  for (std::uint16_t i = 0; i < shnum; ++i) {
    ByteReader h = r.slice(shoff + std::uint64_t{i} * shentsize, 64);
    Raw raw{};
    raw.name = h.u32();
    raw.type = h.u32();
    raw.flags = h.u64();
    raw.addr = h.u64();
    raw.offset = h.u64();
    raw.size = h.u64();
    raws.push_back(raw);
  }
  if (shstrndx >= raws.size()) r.fail("no section name table");
  const Raw& names = raws[shstrndx];
  auto nameTable = r.slice(names.offset, names.size).bytes(names.size);
  for (const Raw& raw : raws) {
    ObjectSection section;
    section.name = std::string(stringAt(nameTable, raw.name, name_));
    section.address = raw.addr;
    section.memorySize = raw.size;
    section.fileOffset = raw.offset;
    // A NOBITS section has a size in memory but no bytes in the file; 0 keeps it out of the range
    // check below.
    section.fileSize = raw.type == kShtNobits ? 0 : raw.size;
    section.flags = static_cast<std::uint32_t>(raw.flags);
    section.loaded = (raw.flags & kShfAlloc) != 0;
    section.executable = (raw.flags & kShfExecinstr) != 0;
    if (section.fileSize != 0) r.require(section.fileOffset, section.fileSize);
    // The image ends where its furthest loaded section does: 0x500 bytes at 0x1000 and 0x200 at
    // 0x3000 give 0x3200.
    if (section.loaded) imageSize_ = std::max(imageSize_, section.address + section.memorySize);
    sections_.push_back(std::move(section));
  }
}

// The first match in table order wins when names repeat. The pointer refers into sections_, so it
// must not outlive this object.
const ObjectSection* ObjectFile::section(std::string_view name) const {
  for (const auto& s : sections_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

std::span<const std::uint8_t> ObjectFile::contents(const ObjectSection& section) const {
  // The section's bytes in the file but the padding to the file alignment
  // past its size in memory; checked against the file when the table was read.
  const std::uint64_t size = std::min(section.fileSize, section.memorySize);
  // Returns before subspan because the offset of a section with no file bytes was never checked.
  if (size == 0) return {};
  return std::span<const std::uint8_t>(bytes_).subspan(section.fileOffset, size);
}

// A missing section and one without file bytes both come back empty; section() tells them apart.
std::span<const std::uint8_t> ObjectFile::contents(std::string_view name) const {
  const ObjectSection* s = section(name);
  return s == nullptr ? std::span<const std::uint8_t>{} : contents(*s);
}

}  // namespace qor::emu::symbols
