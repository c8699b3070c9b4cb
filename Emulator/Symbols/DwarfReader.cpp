// A compact DWARF reader (versions 2 to 5, 32- and 64-bit units): the
// compilation units' debugging information entries, as far as they name
// functions and their code ranges (subprograms, inlined subroutines), and
// the line-number programs the units point at. Everything else in a unit
// is skipped by the size its form gives.
#include "Symbols/Symbols.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <string_view>
#include <unordered_map>

namespace qor::emu::symbols::dwarf {

// Tags, attributes and forms the reader looks at.
constexpr std::uint64_t kTagCompileUnit = 0x11;
constexpr std::uint64_t kTagPartialUnit = 0x3c;
constexpr std::uint64_t kTagSubprogram = 0x2e;
constexpr std::uint64_t kTagInlinedSubroutine = 0x1d;

constexpr std::uint64_t kAtName = 0x03;
constexpr std::uint64_t kAtStmtList = 0x10;
constexpr std::uint64_t kAtLowPc = 0x11;
constexpr std::uint64_t kAtHighPc = 0x12;
constexpr std::uint64_t kAtCompDir = 0x1b;
constexpr std::uint64_t kAtAbstractOrigin = 0x31;
constexpr std::uint64_t kAtDeclarationOf = 0x47;  // an out-of-line definition names its declaration
constexpr std::uint64_t kAtRanges = 0x55;
constexpr std::uint64_t kAtCallFile = 0x58;
constexpr std::uint64_t kAtCallLine = 0x59;
constexpr std::uint64_t kAtStrOffsetsBase = 0x72;
constexpr std::uint64_t kAtAddrBase = 0x73;
constexpr std::uint64_t kAtRnglistsBase = 0x74;

// The form alone tells how many bytes a value takes, so a form added here also needs a case in
// readValue(). Without its size, nothing after it in the unit could be read.
enum Form : std::uint64_t {
  kFormAddr = 0x01, kFormBlock2 = 0x03, kFormBlock4 = 0x04, kFormData2 = 0x05, kFormData4 = 0x06,
  kFormData8 = 0x07, kFormString = 0x08, kFormBlock = 0x09, kFormBlock1 = 0x0a, kFormData1 = 0x0b,
  kFormFlag = 0x0c, kFormSdata = 0x0d, kFormStrp = 0x0e, kFormUdata = 0x0f, kFormRefAddr = 0x10,
  kFormRef1 = 0x11, kFormRef2 = 0x12, kFormRef4 = 0x13, kFormRef8 = 0x14, kFormRefUdata = 0x15,
  kFormIndirect = 0x16, kFormSecOffset = 0x17, kFormExprloc = 0x18, kFormFlagPresent = 0x19,
  kFormStrx = 0x1a, kFormAddrx = 0x1b, kFormRefSup4 = 0x1c, kFormStrpSup = 0x1d, kFormData16 = 0x1e,
  kFormLineStrp = 0x1f, kFormRefSig8 = 0x20, kFormImplicitConst = 0x21, kFormLoclistx = 0x22,
  kFormRnglistx = 0x23, kFormRefSup8 = 0x24, kFormStrx1 = 0x25, kFormStrx2 = 0x26, kFormStrx3 = 0x27,
  kFormStrx4 = 0x28, kFormAddrx1 = 0x29, kFormAddrx2 = 0x2a, kFormAddrx3 = 0x2b, kFormAddrx4 = 0x2c,
};

struct AbbrevAttribute {
  std::uint64_t name = 0;
  std::uint64_t form = 0;
  // Held in the abbreviation itself for kFormImplicitConst; the entries that use it store no bytes
  // for the value.
  std::int64_t implicitConst = 0;
};

struct Abbrev {
  std::uint64_t tag = 0;
  bool children = false;
  std::vector<AbbrevAttribute> attributes;
};

using AbbrevTable = std::unordered_map<std::uint64_t, Abbrev>;

// One attribute's value as its form holds it, resolved once the unit's
// bases (string offsets, addresses, range lists) are known.
struct Value {
  std::uint64_t form = 0;
  std::uint64_t number = 0;    // constant, offset, index or address
  std::string_view text;       // DW_FORM_string
  bool present = false;
};

// What the reader keeps of one entry.
struct Entry {
  std::uint64_t offset = 0;  // in .debug_info
  std::uint64_t tag = 0;
  unsigned depth = 0;        // nesting in its unit
  Value name, lowPc, highPc, ranges, origin, declarationOf, callFile, callLine;
};

// What the unit's header and its first entry set for the rest of the reading. The bases have to be
// filled in before any indexed string, address or range list of the unit is resolved.
struct Unit {
  std::uint64_t offset = 0;         // of the unit header in .debug_info
  unsigned version = 0;
  unsigned addressSize = 8;
  unsigned offsetSize = 4;
  std::uint64_t strOffsetsBase = 0;
  std::uint64_t addrBase = 0;
  std::uint64_t rnglistsBase = 0;
  // Also the base that the offsets in a range list count from until the list selects another.
  std::uint64_t baseAddress = 0;    // the unit's DW_AT_low_pc
  std::string compDir;
  std::vector<std::string> files;   // the line program's file table, as named
  // Versions 2 to 4 number files from 1, version 5 from 0; fileName() subtracts this to get the
  // position in `files`.
  unsigned firstFile = 1;           // index of files[0] (0 from version 5)
};

// Views of the file's section bytes, not copies, so the ObjectFile has to outlive the Reader that
// holds them.
struct Sections {
  std::span<const std::uint8_t> info, abbrev, line, str, lineStr, strOffsets, addr, ranges, rnglists;
};

// A path from `dir` and `name` (either may be relative to the compilation
// directory), named from the compilation directory when it lies inside it.
std::string sourcePath(const std::string& compDir, std::string_view dir, std::string_view name) {
  namespace fs = std::filesystem;
  // Works on the text of the paths alone and never asks the disk, so sources that are not on this
  // machine are named as well. With compDir /work, dir src and name a.cpp the result is src/a.cpp;
  // with dir ../lib it is /lib/a.cpp.
  fs::path path(name);
  if (path.is_relative()) {
    fs::path base(dir);
    if (base.is_relative() && !compDir.empty()) base = fs::path(compDir) / base;
    path = base / path;
  }
  path = path.lexically_normal();
  if (!compDir.empty() && path.is_absolute()) {
    const fs::path root = fs::path(compDir).lexically_normal();
    const fs::path relative = path.lexically_relative(root);
    // A relative path that begins with ".." leaves the compilation directory, and an empty one
    // means there is no relative path between the two. Both keep the full path.
    if (!relative.empty() && *relative.begin() != "..") return relative.generic_string();
  }
  return path.generic_string();
}

// Tells the two meanings of the high pc attribute apart: in a constant form it is the length of
// the code, otherwise an address. See rangesOf().
bool isConstantForm(std::uint64_t form) {
  switch (form) {
    case kFormData1: case kFormData2: case kFormData4: case kFormData8: case kFormUdata: case kFormSdata:
    case kFormImplicitConst:
      return true;
    default:
      return false;
  }
}

// Fills a SymbolTable in two stages. While run() goes through the units, readUnit() keeps the
// entries of each and runs its line program, which adds rows and sequences to the table at once.
// Names and scopes follow when all units are in memory, because a reference may lead to a unit
// further on. Addresses are handled as linked and become image-relative only through inCode() and
// base_.
class Reader {
 public:
  Reader(const ObjectFile& file, SymbolTable& table) : table_(table) {
    s_.info = file.contents(".debug_info");
    s_.abbrev = file.contents(".debug_abbrev");
    s_.line = file.contents(".debug_line");
    s_.str = file.contents(".debug_str");
    s_.lineStr = file.contents(".debug_line_str");
    s_.strOffsets = file.contents(".debug_str_offsets");
    s_.addr = file.contents(".debug_addr");
    s_.ranges = file.contents(".debug_ranges");
    s_.rnglists = file.contents(".debug_rnglists");
    for (const ObjectSection& section : file.sections()) {
      // The flag bit means compression only in ELF section flags, hence the check of the kind.
      // Refusing here gives a clear message; the compressed bytes would otherwise be parsed as
      // DWARF.
      if (section.name.starts_with(".debug_") && (section.flags & 0x800u) != 0 &&
          file.kind() == ObjectKind::Elf) {
        throw SymbolError(file.name() + ": compressed debug section " + section.name + " is not read");
      }
      // Only executable ranges are kept. inCode() uses them to drop functions and rows that have
      // no place in the image.
      if (section.loaded && section.executable && section.memorySize != 0) {
        code_.push_back({section.address, section.address + section.memorySize});
      }
    }
    // PE debug information holds addresses that include the image base, while section addresses
    // are relative to it. For ELF both are in the same terms, so nothing is subtracted.
    base_ = file.kind() == ObjectKind::Pe ? file.imageBase() : 0;
  }

  void run() {
    if (s_.info.empty()) return;
    ByteReader r(s_.info, ".debug_info");
    std::vector<std::pair<Unit, std::vector<Entry>>> units;
    while (!r.atEnd()) {
      Unit unit;
      unit.offset = r.offset();
      std::uint64_t length = r.u32();
      // This value is no length but the mark of the 64-bit format: the real length follows in
      // eight bytes, and offsets in the unit are eight bytes wide.
      if (length == 0xffffffffu) {
        length = r.u64();
        unit.offsetSize = 8;
      } else if (length >= 0xfffffff0u) {
        r.fail("reserved unit length");
      }
      const std::size_t start = r.offset();
      // The slice keeps a damaged unit from reading into the next one. The outer reader moves on
      // by the full length first, so readUnit() may return early without losing the place of the
      // following unit.
      ByteReader u = r.slice(start, length);
      r.skip(length);
      readUnit(u, unit, start, units);
    }
    // Names through the definition-to-declaration attribute (0x47) and
    // DW_AT_abstract_origin may point into other units: resolved once every
    // unit is read.
    for (auto& [unit, entries] : units) collectNames(unit, entries);
    // Needs the names of all units, so it cannot be merged into the loop above.
    for (auto& [unit, entries] : units) collectScopes(unit, entries);
  }

 private:
  struct Named {
    std::string name;
    std::uint64_t ref = 0;  // an entry whose name this one takes, 0 when none
  };

  void readUnit(ByteReader& u, Unit& unit, std::size_t start, std::vector<std::pair<Unit, std::vector<Entry>>>& units) {
    unit.version = u.u16();
    if (unit.version < 2 || unit.version > 5) u.fail("unsupported DWARF version");
    std::uint64_t abbrevOffset = 0;
    // Version 5 put the address size before the abbreviation offset and added a unit type; the
    // older versions have them the other way round.
    if (unit.version >= 5) {
      const std::uint8_t type = u.u8();
      unit.addressSize = u.u8();
      abbrevOffset = u.unsignedOf(unit.offsetSize);
      if (type != 1 && type != 3) return;  // only compilation and partial units hold code
    } else {
      abbrevOffset = u.unsignedOf(unit.offsetSize);
      unit.addressSize = u.u8();
    }
    if (unit.addressSize != 4 && unit.addressSize != 8) u.fail("unsupported address size");
    const AbbrevTable& abbrevs = abbrevTable(abbrevOffset);

    std::vector<Entry> entries;
    unsigned depth = 0;
    while (!u.atEnd()) {
      // Made relative to the section, since the slice counts from its own start. This is the key
      // of named_ and has to agree with the references that readValue() returns.
      const std::uint64_t entryOffset = start + u.offset();
      const std::uint64_t code = u.uleb();
      // A zero code closes a list of children. Units may also be padded with zeros at the end, so
      // the depth must not go below 0.
      if (code == 0) {
        if (depth > 0) --depth;
        continue;
      }
      const auto it = abbrevs.find(code);
      // Without its abbreviation the size of the entry is unknown, and there is no way to find the
      // next one.
      if (it == abbrevs.end()) u.fail("entry of an unknown abbreviation");
      const Abbrev& abbrev = it->second;
      Entry entry;
      entry.offset = entryOffset;
      entry.tag = abbrev.tag;
      entry.depth = depth;
      Value stmtList, compDir, strOffsetsBase, addrBase, rnglistsBase;
      for (const AbbrevAttribute& a : abbrev.attributes) {
        // Each attribute is read, even one the switch ignores, because reading it is what moves to
        // the next.
        Value v = readValue(u, unit, a.form, a.implicitConst, start);
        switch (a.name) {
          case kAtName: entry.name = v; break;
          case kAtLowPc: entry.lowPc = v; break;
          case kAtHighPc: entry.highPc = v; break;
          case kAtRanges: entry.ranges = v; break;
          case kAtAbstractOrigin: entry.origin = v; break;
          case kAtDeclarationOf: entry.declarationOf = v; break;
          case kAtCallFile: entry.callFile = v; break;
          case kAtCallLine: entry.callLine = v; break;
          case kAtStmtList: stmtList = v; break;
          case kAtCompDir: compDir = v; break;
          case kAtStrOffsetsBase: strOffsetsBase = v; break;
          case kAtAddrBase: addrBase = v; break;
          case kAtRnglistsBase: rnglistsBase = v; break;
          default: break;
        }
      }
      // The values were only collected in the loop above, as a base may come after an attribute
      // that needs it. The order here matters too: the string base goes before the compilation
      // directory, the address base before the low pc, and the directory before the line program,
      // which builds its paths from it.
      if (abbrev.tag == kTagCompileUnit || abbrev.tag == kTagPartialUnit) {
        if (strOffsetsBase.present) unit.strOffsetsBase = strOffsetsBase.number;
        if (addrBase.present) unit.addrBase = addrBase.number;
        if (rnglistsBase.present) unit.rnglistsBase = rnglistsBase.number;
        if (compDir.present) unit.compDir = std::string(stringOf(compDir, unit));
        if (entry.lowPc.present) unit.baseAddress = addressOf(entry.lowPc, unit);
        if (stmtList.present) readLineProgram(stmtList.number, unit);
      }
      if (entry.name.present || entry.origin.present || entry.declarationOf.present) {
        named_[entry.offset] = {};  // filled in collectNames()
      }
      entries.push_back(std::move(entry));
      // Raised after the entry is stored, so the entry has its parent's depth plus one and its
      // children one more.
      if (abbrev.children) ++depth;
    }
    units.emplace_back(std::move(unit), std::move(entries));
  }

  const AbbrevTable& abbrevTable(std::uint64_t offset) {
    // Units may share a table, so each offset is parsed once. The reference returned stays valid
    // while other tables are added, because a std::map does not move its elements.
    auto [it, fresh] = abbrevs_.try_emplace(offset);
    if (!fresh) return it->second;
    ByteReader r(s_.abbrev, ".debug_abbrev");
    r.seek(offset);
    for (;;) {
      const std::uint64_t code = r.uleb();
      if (code == 0) break;
      Abbrev abbrev;
      abbrev.tag = r.uleb();
      abbrev.children = r.u8() != 0;
      for (;;) {
        AbbrevAttribute a;
        a.name = r.uleb();
        a.form = r.uleb();
        // Only a pair of zeros ends the list of attributes.
        if (a.name == 0 && a.form == 0) break;
        // The constant sits in the abbreviation right after the form and has to be consumed here,
        // or the next pair would be read from the wrong place.
        if (a.form == kFormImplicitConst) a.implicitConst = r.sleb();
        abbrev.attributes.push_back(a);
      }
      it->second[code] = std::move(abbrev);
    }
    return it->second;
  }

  // One attribute value; references come back as offsets into .debug_info.
  Value readValue(ByteReader& u, const Unit& unit, std::uint64_t form, std::int64_t implicitConst, std::size_t start) {
    Value v;
    v.form = form;
    v.present = true;
    // References count from the unit header, but `start` lies behind the length field, which takes
    // 4 bytes, or 12 in the 64-bit format. With the header at 0x100, `start` is 0x104; a reference
    // of 0x2B gives 0x12B, the offset readUnit() records for the entry 0x27 bytes into its slice.
    const std::uint64_t unitStart = start - (unit.offsetSize == 8 ? 12 : 4);
    switch (form) {
      case kFormAddr: v.number = u.unsignedOf(unit.addressSize); break;
      // Blocks and expressions are stepped over by their length and leave the number at 0; the
      // reader has no use for their content.
      case kFormBlock2: u.skip(u.u16()); break;
      case kFormBlock4: u.skip(u.u32()); break;
      case kFormBlock: case kFormExprloc: u.skip(u.uleb()); break;
      case kFormBlock1: u.skip(u.u8()); break;
      case kFormData1: case kFormFlag: case kFormRef1: case kFormStrx1: case kFormAddrx1: v.number = u.u8(); break;
      case kFormData2: case kFormRef2: case kFormStrx2: case kFormAddrx2: v.number = u.u16(); break;
      case kFormStrx3: case kFormAddrx3: {
        const std::uint64_t lo = u.u16();
        v.number = lo | (std::uint64_t{u.u8()} << 16);
        break;
      }
      case kFormData4: case kFormRef4: case kFormStrx4: case kFormAddrx4: case kFormRefSup4: v.number = u.u32(); break;
      case kFormData8: case kFormRef8: case kFormRefSig8: case kFormRefSup8: v.number = u.u64(); break;
      case kFormData16: u.skip(16); break;
      case kFormString: v.text = u.cstring(); break;
      case kFormSdata: v.number = static_cast<std::uint64_t>(u.sleb()); break;
      case kFormUdata: case kFormRefUdata: case kFormStrx: case kFormAddrx: case kFormLoclistx: case kFormRnglistx:
        v.number = u.uleb();
        break;
      case kFormStrp: case kFormLineStrp: case kFormSecOffset: case kFormStrpSup:
        v.number = u.unsignedOf(unit.offsetSize);
        break;
      // Version 2 gave this reference the size of an address, later versions that of an offset. It
      // already counts from the start of the section, so it is not adjusted below.
      case kFormRefAddr: v.number = u.unsignedOf(unit.version <= 2 ? unit.addressSize : unit.offsetSize); break;
      case kFormFlagPresent: v.number = 1; break;
      case kFormImplicitConst: v.number = static_cast<std::uint64_t>(implicitConst); break;
      case kFormIndirect: {
        const std::uint64_t actual = u.uleb();
        // A nested indirect form could recurse without end, and an implicit constant has its value
        // in the abbreviation, where an indirect form has no room for one.
        if (actual == kFormIndirect || actual == kFormImplicitConst) u.fail("bad indirect form");
        // The result carries the actual form, which stringOf(), addressOf() and rangesOf() decide
        // by.
        return readValue(u, unit, actual, 0, start);
      }
      default: u.fail("unknown attribute form");
    }
    // Unit-relative references become offsets into the section.
    if (form == kFormRef1 || form == kFormRef2 || form == kFormRef4 || form == kFormRef8 || form == kFormRefUdata) {
      v.number += unitStart;
    }
    return v;
  }

  std::string_view stringOf(const Value& v, const Unit& unit) const {
    // Resolves a string by its form. The indexed forms go through a table of offsets: with a base
    // of 8, four-byte offsets and index 3, the offset is read at 8 + 3 * 4 = 20 and leads into
    // .debug_str. A form that names no string here gives an empty view.
    switch (v.form) {
      case kFormString: return v.text;
      case kFormStrp: return stringAt(s_.str, v.number, ".debug_str");
      case kFormLineStrp: return stringAt(s_.lineStr, v.number, ".debug_line_str");
      case kFormStrx: case kFormStrx1: case kFormStrx2: case kFormStrx3: case kFormStrx4: {
        ByteReader r(s_.strOffsets, ".debug_str_offsets");
        r.seek(unit.strOffsetsBase);
        r.skip(v.number * unit.offsetSize);
        return stringAt(s_.str, r.unsignedOf(unit.offsetSize), ".debug_str");
      }
      default: return {};
    }
  }

  std::uint64_t addressOf(const Value& v, const Unit& unit) const {
    // The indexed forms look the address up in .debug_addr, from the unit's base on; in the others
    // the number is the address itself.
    switch (v.form) {
      case kFormAddrx: case kFormAddrx1: case kFormAddrx2: case kFormAddrx3: case kFormAddrx4: {
        ByteReader r(s_.addr, ".debug_addr");
        r.seek(unit.addrBase);
        r.skip(v.number * unit.addressSize);
        return r.unsignedOf(unit.addressSize);
      }
      default: return v.number;
    }
  }

  // The [start, end) ranges of an entry's code, as linked addresses.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rangesOf(const Entry& e, const Unit& unit) const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    if (e.lowPc.present && e.highPc.present) {
      const std::uint64_t low = addressOf(e.lowPc, unit);
      // With low 0x1000, a constant 0x40 and an address 0x1040 both give the end 0x1040.
      const std::uint64_t high = isConstantForm(e.highPc.form) ? low + e.highPc.number : addressOf(e.highPc, unit);
      if (high > low) out.emplace_back(low, high);
      return out;
    }
    if (!e.ranges.present) return out;
    if (unit.version < 5) {
      ByteReader r(s_.ranges, ".debug_ranges");
      r.seek(e.ranges.number);
      // A first word with all bits set, in the width of an address, selects a new base instead of
      // giving a range.
      const std::uint64_t baseSelect = unit.addressSize == 8 ? ~std::uint64_t{0} : 0xffffffffu;
      std::uint64_t base = unit.baseAddress;
      for (;;) {
        const std::uint64_t a = r.unsignedOf(unit.addressSize);
        const std::uint64_t b = r.unsignedOf(unit.addressSize);
        // Two zeros end the list, so this is tested before the base is added.
        if (a == 0 && b == 0) break;
        if (a == baseSelect) {
          base = b;
          continue;
        }
        // The pair is relative to the base: with 0x401000, the pair 0x10 and 0x30 gives 0x401010
        // to 0x401030. Empty ranges are dropped.
        if (b > a) out.emplace_back(base + a, base + b);
      }
      return out;
    }
    ByteReader r(s_.rnglists, ".debug_rnglists");
    if (e.ranges.form == kFormRnglistx) {
      r.seek(unit.rnglistsBase);
      r.skip(e.ranges.number * unit.offsetSize);
      // The index picks an offset from the table at the unit's base, and that offset counts from
      // the same base. With base 12, index 1 and four-byte offsets, the word at 16 is read; if it
      // holds 0x20, the list starts at 44.
      r.seek(unit.rnglistsBase + r.unsignedOf(unit.offsetSize));
    } else {
      r.seek(e.ranges.number);
    }
    std::uint64_t base = unit.baseAddress;
    // Wraps a plain index as an address-index value, so that the lookup in .debug_addr stays in
    // addressOf().
    auto indexed = [&](std::uint64_t index) { return addressOf(Value{kFormAddrx, index, {}, true}, unit); };
    for (;;) {
      const std::uint8_t kind = r.u8();
      std::uint64_t a = 0, b = 0;
      switch (kind) {
        case 0: return out;                                   // end_of_list
        case 1: base = indexed(r.uleb()); continue;           // base_addressx
        // Two statements, because both operands come from the same reader and must be read in this
        // order.
        case 2: a = indexed(r.uleb()); b = indexed(r.uleb()); break;  // startx_endx
        case 3: a = indexed(r.uleb()); b = a + r.uleb(); break;       // startx_length
        case 4: a = base + r.uleb(); b = base + r.uleb(); break;      // offset_pair
        // Entries that only set the base continue with the next one and never reach the check
        // below.
        case 5: base = r.unsignedOf(unit.addressSize); continue;      // base_address
        case 6: a = r.unsignedOf(unit.addressSize); b = r.unsignedOf(unit.addressSize); break;  // start_end
        case 7: a = r.unsignedOf(unit.addressSize); b = a + r.uleb(); break;                  // start_length
        default: r.fail("unknown range list entry");
      }
      if (b > a) out.emplace_back(a, b);
    }
  }

  // The image-relative address of a linked one, if it lies in the image's code.
  std::optional<std::uint64_t> inCode(std::uint64_t linked) const {
    // With base 0x400000, the linked address 0x401020 becomes 0x1020 and is returned if an
    // executable section covers it. Tested before the subtraction, which would wrap around for a
    // smaller address.
    if (linked < base_) return std::nullopt;
    const std::uint64_t rva = linked - base_;
    for (const auto& [lo, hi] : code_) {
      if (rva >= lo && rva < hi) return rva;
    }
    return std::nullopt;
  }

  void collectNames(const Unit& unit, const std::vector<Entry>& entries) {
    for (const Entry& e : entries) {
      auto it = named_.find(e.offset);
      if (it == named_.end()) continue;
      if (e.name.present) it->second.name = std::string(stringOf(e.name, unit));
      if (e.declarationOf.present) it->second.ref = e.declarationOf.number;
      // Comes after the declaration so that the abstract origin wins when an entry has both. The
      // origin can lead on to the declaration by itself, as nameOf() follows a chain.
      if (e.origin.present) it->second.ref = e.origin.number;
    }
  }

  void collectScopes(const Unit& unit, const std::vector<Entry>& entries) {
    // Scopes: each subprogram or inlined subroutine with code; its depth
    // counts the enclosing scopes with code.
    std::vector<std::pair<unsigned, unsigned>> open;  // (entry depth, scope depth) of enclosing scopes
    // The entries stand in file order, parents before children, so a stack is enough to know the
    // enclosing scopes. An entry at the same depth or above closes those that no longer contain
    // it.
    for (const Entry& e : entries) {
      while (!open.empty() && open.back().first >= e.depth) open.pop_back();
      if (e.tag != kTagSubprogram && e.tag != kTagInlinedSubroutine) continue;
      const auto ranges = rangesOf(e, unit);
      bool any = false;
      const unsigned depth = open.empty() ? 0 : open.back().second + 1;
      // Looked up through the references, as an inlined subroutine or an out-of-line definition
      // often has no name of its own.
      const std::string name = nameOf(e.offset);
      std::string callFile;
      if (e.callFile.present) callFile = fileName(unit, e.callFile.number);
      // Code in several pieces gives one scope per piece, all with the same name, depth and call
      // site.
      for (const auto& [lo, hi] : ranges) {
        const auto start = inCode(lo);
        if (!start) continue;
        any = true;
        SymbolTable::Scope scope;
        // Only the start is looked up in the code; the end follows from the length, which moving
        // to image-relative addresses does not change.
        scope.range = {name, *start, *start + (hi - lo), e.tag == kTagInlinedSubroutine};
        scope.depth = depth;
        scope.callFile = callFile;
        scope.callLine = static_cast<std::uint32_t>(e.callLine.number);
        table_.scopes_.push_back(std::move(scope));
      }
      // A scope without code in the image does not count as enclosing. A function at entry depth 1
      // has scope depth 0, and a subroutine inlined in a block at entry depth 3 gets scope depth
      // 1, since the block is no scope.
      if (any) open.emplace_back(e.depth, depth);
    }
  }

  std::string nameOf(std::uint64_t offset) const {
    // The limit ends chains that lead back to themselves. An entry's own name goes before the one
    // it refers to, and a chain without any name gives an empty string.
    for (int hops = 0; hops < 16; ++hops) {
      const auto it = named_.find(offset);
      if (it == named_.end()) return {};
      if (!it->second.name.empty() || it->second.ref == 0) return it->second.name;
      offset = it->second.ref;
    }
    return {};
  }

  static std::string fileName(const Unit& unit, std::uint64_t index) {
    // In versions 2 to 4 file 1 is files[0], and 0 means no file. The first test also keeps the
    // subtraction from wrapping around.
    if (index < unit.firstFile || index - unit.firstFile >= unit.files.size()) return {};
    return unit.files[index - unit.firstFile];
  }

  // A string of the line program's header, in the form its entry format names.
  std::string_view lineString(ByteReader& r, std::uint64_t form, const Unit& unit, unsigned offsetSize) {
    switch (form) {
      case kFormString: return r.cstring();
      // Takes the offset size of the line program, which has its own length field and so its own
      // format, not that of the unit.
      case kFormLineStrp: return stringAt(s_.lineStr, r.unsignedOf(offsetSize), ".debug_line_str");
      case kFormStrp: return stringAt(s_.str, r.unsignedOf(offsetSize), ".debug_str");
      default: {
        Value v = readValue(r, unit, form, 0, 0);
        return stringOf(v, unit);
      }
    }
  }

  std::uint64_t lineNumber(ByteReader& r, std::uint64_t form, const Unit& unit) {
    return readValue(r, unit, form, 0, 0).number;
  }

  void readLineProgram(std::uint64_t offset, Unit& unit) {
    ByteReader all(s_.line, ".debug_line");
    all.seek(offset);
    unsigned offsetSize = 4;
    std::uint64_t length = all.u32();
    if (length == 0xffffffffu) {
      length = all.u64();
      offsetSize = 8;
    }
    // Bounds the program to its own length, so the loop below ends there and not at the end of the
    // section.
    ByteReader r = all.slice(all.offset(), length);
    const unsigned version = r.u16();
    if (version < 2 || version > 5) r.fail("unsupported line table version");
    if (version >= 5) {
      r.u8();  // address size: set_address says its own
      r.u8();  // segment selector size
    }
    const std::uint64_t headerLength = r.unsignedOf(offsetSize);
    // The length counts from here, so the position is taken before any further field of the header
    // is read.
    const std::size_t programStart = r.offset() + static_cast<std::size_t>(headerLength);
    if (headerLength > r.left()) r.fail("line table header past its end");
    const unsigned minInstruction = r.u8();
    if (version >= 4) r.u8();  // maximum operations per instruction (1 on x86)
    const bool defaultIsStmt = r.u8() != 0;
    const auto lineBase = static_cast<std::int8_t>(r.u8());
    const unsigned lineRange = r.u8();
    const unsigned opcodeBase = r.u8();
    // Special opcodes are divided by this value.
    if (lineRange == 0) r.fail("line range of 0");
    // One operand count for each standard opcode, numbered from 1: an opcode base of 13 gives 12
    // counts, for the opcodes 1 to 12.
    std::vector<unsigned> opcodeLengths(opcodeBase > 0 ? opcodeBase - 1 : 0);
    for (auto& n : opcodeLengths) n = r.u8();

    std::vector<std::string> dirs;
    unit.files.clear();
    if (version >= 5) {
      unit.firstFile = 0;
      // Directories and files have the same layout in version 5: a list of content types with
      // their forms, then the entries. Type 1 is the path, type 2 the index of the directory;
      // values of other types are read only to get past them.
      auto readEntries = [&](bool files) {
        const unsigned formats = r.u8();
        std::vector<std::pair<std::uint64_t, std::uint64_t>> format(formats);
        for (auto& [type, form] : format) {
          type = r.uleb();
          form = r.uleb();
        }
        const std::uint64_t count = r.uleb();
        for (std::uint64_t i = 0; i < count; ++i) {
          std::string path;
          std::uint64_t dir = 0;
          for (const auto& [type, form] : format) {
            if (type == 1) {
              path = std::string(lineString(r, form, unit, offsetSize));
            } else if (type == 2) {
              dir = lineNumber(r, form, unit);
            } else {
              (void)readValue(r, unit, form, 0, 0);
            }
          }
          if (!files) {
            dirs.push_back(path);
          } else {
            const std::string d = dir < dirs.size() ? dirs[dir] : std::string();
            unit.files.push_back(sourcePath(unit.compDir, d, path));
          }
        }
      };
      // Directories go first, in the file and here, because the file entries refer to them by
      // index.
      readEntries(false);
      readEntries(true);
    } else {
      unit.firstFile = 1;
      // Directory 0 is the compilation directory and is not listed in the older header; adding it
      // makes the indices in the file table fit.
      dirs.push_back(unit.compDir);
      for (;;) {
        const std::string_view d = r.cstring();
        if (d.empty()) break;
        dirs.emplace_back(d);
      }
      for (;;) {
        const std::string_view name = r.cstring();
        if (name.empty()) break;
        const std::uint64_t dir = r.uleb();
        // The modification time and the length of the file, neither of which is used.
        r.uleb();
        r.uleb();
        unit.files.push_back(sourcePath(unit.compDir, dir < dirs.size() ? dirs[dir] : std::string(), name));
      }
    }
    // Goes by the header length and not by where the parsing stopped, so header fields that were
    // not read do no harm.
    r.seek(programStart);

    // The state machine.
    std::uint64_t address = 0;
    // The registers start as the standard sets them, with file and line at 1, also in version 5
    // where files count from 0.
    std::uint64_t file = 1;
    std::int64_t line = 1;
    bool isStmt = defaultIsStmt;
    std::vector<LineEntry> rows;
    auto reset = [&] {
      address = 0;
      file = 1;
      line = 1;
      isStmt = defaultIsStmt;
    };
    auto emit = [&] {
      // The line can go below zero through a damaged program; it is cut off at 0 before it becomes
      // unsigned.
      rows.push_back({address, fileName(unit, file), static_cast<std::uint32_t>(std::max<std::int64_t>(line, 0)), isStmt});
    };
    // Turns the collected rows into one sequence. At this point `address` is the first one past
    // the code. A sequence that starts outside the image's code, or covers no bytes, is dropped
    // with all its rows; rows that no end of sequence follows are not added either.
    auto endSequence = [&] {
      if (!rows.empty()) {
        const auto start = inCode(rows.front().address);
        if (start && address > rows.front().address) {
          SymbolTable::Sequence seq;
          seq.start = *start;
          seq.end = *start + (address - rows.front().address);
          seq.first = table_.sequenceRows_.size();
          for (auto& row : rows) {
            // The rows are made image-relative just before they move to the table, so the test
            // above still sees linked addresses.
            row.address = row.address - base_;
            table_.sequenceRows_.push_back(std::move(row));
          }
          // The rows of the sequence are those from `first` up to, but not including, `last`.
          seq.last = table_.sequenceRows_.size();
          table_.sequences_.push_back(seq);
        }
      }
      rows.clear();
      reset();
    };
    while (!r.atEnd()) {
      const unsigned op = r.u8();
      if (op >= opcodeBase) {
        // One byte moves address and line together and adds a row. With opcode base 13, line base
        // -5 and line range 14, the opcode 75 gives 62: the address grows by 62 / 14 = 4
        // instructions and the line by -5 + 62 % 14 = 1.
        const unsigned adjusted = op - opcodeBase;
        address += static_cast<std::uint64_t>(adjusted / lineRange) * minInstruction;
        line += lineBase + static_cast<std::int64_t>(adjusted % lineRange);
        emit();
        continue;
      }
      switch (op) {
        case 0: {
          const std::uint64_t len = r.uleb();
          if (len == 0) break;
          // The length covers the sub-opcode and its operands, so skipping it first passes over
          // those not read, known or not.
          ByteReader ext = r.slice(r.offset(), len);
          r.skip(len);
          const unsigned sub = ext.u8();
          if (sub == 1) {
            endSequence();
          } else if (sub == 2) {
            // The length without the sub-opcode byte is the size of the address.
            if (len - 1 != 4 && len - 1 != 8) ext.fail("bad operand of set_address");
            address = ext.unsignedOf(static_cast<std::size_t>(len - 1));
          }
          break;  // set_discriminator, define_file and others: skipped
        }
        case 1: emit(); break;
        case 2: address += r.uleb() * minInstruction; break;
        case 3: line += r.sleb(); break;
        case 4: file = r.uleb(); break;
        case 5: r.uleb(); break;
        case 6: isStmt = !isStmt; break;
        case 7: break;
        // Moves the address as far as special opcode 255 would, but leaves the line alone and adds
        // no row. With base 13 and range 14 that is 242 / 14 = 17 instructions.
        case 8: address += static_cast<std::uint64_t>((255 - opcodeBase) / lineRange) * minInstruction; break;
        // This operand is a fixed two-byte number that is not scaled by the instruction length,
        // unlike that of opcode 2.
        case 9: address += r.u16(); break;
        case 10: case 11: break;
        case 12: r.uleb(); break;
        default:
          // An opcode this reader does not know is passed over with the operand count from the
          // header.
          for (unsigned i = 0; i < opcodeLengths[op - 1]; ++i) r.uleb();
          break;
      }
    }
  }

  SymbolTable& table_;
  Sections s_;
  // The executable sections as image-relative [start, end) pairs.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> code_;
  std::uint64_t base_ = 0;
  // Keyed by the offset of the table in .debug_abbrev.
  std::map<std::uint64_t, AbbrevTable> abbrevs_;
  // Keyed by the entry's offset in .debug_info, so references across units need no knowledge of
  // the unit they lead to.
  std::unordered_map<std::uint64_t, Named> named_;
};

}  // namespace qor::emu::symbols::dwarf

namespace qor::emu::symbols {

SymbolTable SymbolTable::read(const ObjectFile& file) {
  SymbolTable table;
  dwarf::Reader(file, table).run();
  // Called when all scopes and sequences are in; the reader adds them in the order of the debug
  // information, not by address.
  table.finish();
  return table;
}

}  // namespace qor::emu::symbols
