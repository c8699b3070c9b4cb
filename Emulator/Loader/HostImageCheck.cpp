// The host image's load-time check: the object's dynamic section, its
// relocations and the symbols the loader can resolve, read the way the
// loader reads them (through the loadable segments, by virtual address),
// bounds-checked against the file.
#include "Loader/HostImageCheck.h"

#include "Loader/CheckedBytes.h"
#include "Signal/Sanitizer.h"
#include "Text/Printable.h"

#include <elf.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace qor::emu {

namespace {

constexpr std::uint64_t kPage = 4096;
constexpr char kBeforeContainment[] = "before the boot process is contained";

// Thrown inside the check with the reason the object is refused.
struct Refusal {
  std::string reason;
};

[[noreturn]] void refuse(std::string reason) { throw Refusal{std::move(reason)}; }

struct LoadSegment {
  std::uint64_t address = 0;
  std::uint64_t memorySize = 0;
  std::uint64_t offset = 0;
  std::uint64_t fileSize = 0;
  bool writable = false;
};

// A range of the object's memory the loader reads while or after it
// relocates: no relocation may write into it.
struct ReadRange {
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  const char* what = "";
};

bool overlaps(std::uint64_t a, std::uint64_t aSize, std::uint64_t b, std::uint64_t bSize) {
  return a < b + bSize && b < a + aSize;
}

class ElfObject {
 public:
  explicit ElfObject(std::span<const std::uint8_t> file) : file_(file, "file") {}

  // The value of type T at file offset `offset`, or nothing past the end.
  template <typename T>
  [[nodiscard]] std::optional<T> atOffset(std::uint64_t offset) const {
    if (!file_.contains(offset, sizeof(T))) {
      return std::nullopt;
    }
    return file_.read<T>(offset, "field");
  }

  // The file offset of `size` bytes at `address`, when they lie in the
  // file's part of one loadable segment; refused otherwise, naming `what`.
  [[nodiscard]] std::uint64_t offsetOf(std::uint64_t address, std::uint64_t size, std::string_view what) const {
    for (const LoadSegment& s : loads_) {
      if (address >= s.address && address - s.address <= s.fileSize && s.fileSize - (address - s.address) >= size) {
        const std::uint64_t offset = s.offset + (address - s.address);
        if (file_.contains(offset, size)) {
          return offset;
        }
      }
    }
    refuse(fmt::format("its {} (0x{:x}, {} bytes) lies outside what its segments load from the file", what, address,
                       size));
  }

  template <typename T>
  [[nodiscard]] T at(std::uint64_t address, std::string_view what) const {
    return file_.read<T>(offsetOf(address, sizeof(T), what), what);
  }

  // Reads the program headers; false when the file is not a 64-bit x86-64
  // ELF object (dlopen refuses it without running anything).
  bool readHeaders() {
    const auto header = atOffset<Elf64_Ehdr>(0);
    if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64 ||
        header->e_machine != EM_X86_64) {
      return false;
    }
    if (header->e_phentsize != sizeof(Elf64_Phdr)) {
      refuse(fmt::format("its program headers are {} bytes each, not {}", header->e_phentsize, sizeof(Elf64_Phdr)));
    }
    std::uint64_t previousEnd = 0;
    for (std::uint16_t i = 0; i < header->e_phnum; ++i) {
      const auto ph = atOffset<Elf64_Phdr>(header->e_phoff + std::uint64_t{i} * sizeof(Elf64_Phdr));
      if (!ph) {
        refuse("its program headers lie outside the file");
      }
      if (ph->p_type == PT_LOAD) {
        // Mapped a page at a time: segments that share a page, or come
        // out of order, would not be the bytes read here.
        const std::uint64_t first = ph->p_vaddr & ~(kPage - 1);
        if (ph->p_vaddr > UINT64_MAX - kPage || ph->p_memsz > UINT64_MAX - kPage - ph->p_vaddr ||
            first < previousEnd) {
          refuse("its loadable segments overlap or are out of order");
        }
        previousEnd = (ph->p_vaddr + ph->p_memsz + kPage - 1) & ~(kPage - 1);
        loads_.push_back({ph->p_vaddr, ph->p_memsz, ph->p_offset, std::min(ph->p_filesz, ph->p_memsz),
                          (ph->p_flags & PF_W) != 0});
      } else if (ph->p_type == PT_DYNAMIC) {
        if (dynamic_) {
          refuse("it has two dynamic segments");
        }
        dynamic_ = ReadRange{ph->p_vaddr, ph->p_memsz, "dynamic section"};
      }
    }
    return true;
  }

  [[nodiscard]] const std::optional<ReadRange>& dynamic() const { return dynamic_; }

  [[nodiscard]] bool writable(std::uint64_t address, std::uint64_t size) const {
    return std::any_of(loads_.begin(), loads_.end(), [&](const LoadSegment& s) {
      return s.writable && address >= s.address && address - s.address <= s.memorySize &&
             s.memorySize - (address - s.address) >= size;
    });
  }

  // The NUL-terminated string at `index` of the string table.
  [[nodiscard]] std::string string(std::uint64_t table, std::uint64_t tableSize, std::uint64_t index) const {
    if (index >= tableSize) {
      refuse(fmt::format("a name lies outside its string table (index {})", index));
    }
    const std::uint64_t offset = offsetOf(table + index, tableSize - index, "string table");
    const auto* begin = reinterpret_cast<const char*>(file_.bytes(offset, tableSize - index).data());
    const auto length = ::strnlen(begin, tableSize - index);
    return printable(std::string_view(begin, length));
  }

 private:
  CheckedBytes file_;
  std::vector<LoadSegment> loads_;
  std::optional<ReadRange> dynamic_;
};

// The dynamic entries the check needs; the last of a tag counts, as for
// the loader (of the libraries needed, the first is named).
struct Dynamic {
  std::optional<std::uint64_t> needed;
  std::optional<std::uint64_t> rela, relaSize, relaEntry, jumpRel, jumpRelSize, pltRel;
  std::optional<std::uint64_t> symbols, symbolEntry, strings, stringsSize, hash, gnuHash;
};

// The name at `index` of the object's string table ("?" without one).
std::string nameAt(const ElfObject& elf, const Dynamic& d, std::uint64_t index) {
  return d.strings && d.stringsSize ? elf.string(*d.strings, *d.stringsSize, index) : "?";
}

Dynamic readDynamic(const ElfObject& elf, const ReadRange& range) {
  Dynamic d;
  const std::uint64_t count = range.size / sizeof(Elf64_Dyn);
  for (std::uint64_t i = 0;; ++i) {
    if (i >= count) {
      refuse("its dynamic section has no end entry");
    }
    const auto entry = elf.at<Elf64_Dyn>(range.address + i * sizeof(Elf64_Dyn), "dynamic section");
    const std::uint64_t value = entry.d_un.d_val;
    switch (entry.d_tag) {
      case DT_NULL:
        return d;
      case DT_NEEDED:
        if (!d.needed) d.needed = value;
        break;
      case DT_INIT: refuse(fmt::format("the loader would run its initialisation function (DT_INIT) {}", kBeforeContainment));
      case DT_PREINIT_ARRAY:
        refuse(fmt::format("the loader would run its pre-initialisation functions (DT_PREINIT_ARRAY) {}", kBeforeContainment));
      case DT_INIT_ARRAY:
        if (!loadAcceptsConstructorArrays()) {
          refuse(fmt::format("the loader would run its constructors (DT_INIT_ARRAY) {}", kBeforeContainment));
        }
        break;
      case DT_FINI: refuse("the loader would run its finalisation function (DT_FINI) when it unloads it");
      case DT_FINI_ARRAY:
        if (!loadAcceptsConstructorArrays()) {
          refuse("the loader would run its destructors (DT_FINI_ARRAY) when it unloads it");
        }
        break;
      case DT_AUDIT:
      case DT_DEPAUDIT:
      case DT_AUXILIARY:
      case DT_FILTER:
        refuse(fmt::format("it names another object for the loader to load with it (dynamic tag 0x{:x})",
                           static_cast<std::uint64_t>(entry.d_tag)));
      case DT_TEXTREL: refuse("it relocates its own code (DT_TEXTREL)");
      case DT_FLAGS:
        if ((value & DF_TEXTREL) != 0) refuse("it relocates its own code (DF_TEXTREL)");
        break;
      case DT_REL:
      case DT_RELSZ: refuse("it has REL relocations (DT_REL), which an x86-64 object does not use");
      case DT_RELR:
      case DT_RELRSZ: refuse("it has packed relative relocations (DT_RELR), which this check does not read");
      case DT_RELA: d.rela = value; break;
      case DT_RELASZ: d.relaSize = value; break;
      case DT_RELAENT: d.relaEntry = value; break;
      case DT_JMPREL: d.jumpRel = value; break;
      case DT_PLTRELSZ: d.jumpRelSize = value; break;
      case DT_PLTREL: d.pltRel = value; break;
      case DT_SYMTAB: d.symbols = value; break;
      case DT_SYMENT: d.symbolEntry = value; break;
      case DT_STRTAB: d.strings = value; break;
      case DT_STRSZ: d.stringsSize = value; break;
      case DT_HASH: d.hash = value; break;
      case DT_GNU_HASH: d.gnuHash = value; break;
      default: break;
    }
  }
}

// The number of symbols the loader can find by name: those its hash
// tables reach (it looks names up through them, the object's own
// references included).
std::uint64_t hashedSymbols(const ElfObject& elf, const Dynamic& d, std::vector<ReadRange>& read) {
  std::uint64_t count = 0;
  if (d.hash) {
    const auto nbucket = elf.at<std::uint32_t>(*d.hash, "hash table");
    const auto nchain = elf.at<std::uint32_t>(*d.hash + 4, "hash table");
    const std::uint64_t size = 8 + (std::uint64_t{nbucket} + nchain) * 4;
    static_cast<void>(elf.offsetOf(*d.hash, size, "hash table"));
    read.push_back({*d.hash, size, "hash table"});
    count = std::max<std::uint64_t>(count, nchain);
  }
  if (d.gnuHash) {
    const std::uint64_t base = *d.gnuHash;
    const auto nbuckets = elf.at<std::uint32_t>(base, "GNU hash table");
    const auto symbolOffset = elf.at<std::uint32_t>(base + 4, "GNU hash table");
    const auto bloomWords = elf.at<std::uint32_t>(base + 8, "GNU hash table");
    const std::uint64_t buckets = base + 16 + std::uint64_t{bloomWords} * 8;
    const std::uint64_t chains = buckets + std::uint64_t{nbuckets} * 4;
    std::uint64_t last = 0;
    for (std::uint32_t b = 0; b < nbuckets; ++b) {
      last = std::max<std::uint64_t>(last, elf.at<std::uint32_t>(buckets + std::uint64_t{b} * 4, "GNU hash table"));
    }
    std::uint64_t end = symbolOffset;
    if (last >= symbolOffset) {
      // The chain of the last bucket's symbols ends at the last symbol.
      std::uint64_t index = last;
      while ((elf.at<std::uint32_t>(chains + (index - symbolOffset) * 4, "GNU hash table") & 1u) == 0) {
        ++index;
      }
      end = index + 1;
    } else if (last != 0) {
      refuse("its GNU hash table starts a chain below its first hashed symbol");
    }
    read.push_back({base, chains + (end > symbolOffset ? end - symbolOffset : 0) * 4 - base, "GNU hash table"});
    count = std::max(count, end);
  }
  return count;
}

// Refuses a symbol the loader would resolve by calling code of the object.
void checkSymbol(const ElfObject& elf, const Dynamic& d, std::uint64_t index) {
  const auto symbol = elf.at<Elf64_Sym>(*d.symbols + index * sizeof(Elf64_Sym), "symbol table");
  if (ELF64_ST_TYPE(symbol.st_info) == STT_GNU_IFUNC && symbol.st_shndx != SHN_UNDEF) {
    refuse(fmt::format("the loader would call the resolver of its indirect function {} (IFUNC) {}",
                       nameAt(elf, d, symbol.st_name), kBeforeContainment));
  }
}

// One past the highest symbol index a table of relocations names.
std::uint64_t symbolsNamed(const ElfObject& elf, std::optional<std::uint64_t> table, std::uint64_t size,
                           std::string_view name) {
  std::uint64_t end = 0;
  if (!table) {
    return end;
  }
  if (size % sizeof(Elf64_Rela) != 0) {
    refuse(fmt::format("its {} is {} bytes, not a whole number of entries", name, size));
  }
  for (std::uint64_t i = 0; i < size / sizeof(Elf64_Rela); ++i) {
    end = std::max<std::uint64_t>(end, ELF64_R_SYM(elf.at<Elf64_Rela>(*table + i * sizeof(Elf64_Rela), name).r_info) + 1);
  }
  return end;
}

const char* relocationName(std::uint32_t type) {
  switch (type) {
    case R_X86_64_NONE: return "R_X86_64_NONE";
    case R_X86_64_64: return "R_X86_64_64";
    case R_X86_64_GLOB_DAT: return "R_X86_64_GLOB_DAT";
    case R_X86_64_JUMP_SLOT: return "R_X86_64_JUMP_SLOT";
    case R_X86_64_RELATIVE: return "R_X86_64_RELATIVE";
    default: return nullptr;
  }
}

// Checks one table of relocations: only the kinds that write an address
// into the object's own writable data, never into what the loader reads
// (the symbols they name are checked with the symbol table).
void checkRelocations(const ElfObject& elf, std::uint64_t table, std::uint64_t size,
                      std::string_view name, const std::vector<ReadRange>& read) {
  for (std::uint64_t i = 0; i < size / sizeof(Elf64_Rela); ++i) {
    const auto r = elf.at<Elf64_Rela>(table + i * sizeof(Elf64_Rela), name);
    const auto type = static_cast<std::uint32_t>(ELF64_R_TYPE(r.r_info));
    if (type == R_X86_64_IRELATIVE) {
      refuse(fmt::format("the loader would call an indirect function's resolver ({} entry {}, R_X86_64_IRELATIVE) {}",
                         name, i, kBeforeContainment));
    }
    if (relocationName(type) == nullptr) {
      refuse(fmt::format("its {} entry {} has type {}, which a host image of the driver never has", name, i, type));
    }
    if (type == R_X86_64_NONE) {
      continue;
    }
    if (!elf.writable(r.r_offset, 8)) {
      refuse(fmt::format("its {} entry {} ({}) would write at 0x{:x}, outside its writable segments", name, i,
                         relocationName(type), r.r_offset));
    }
    for (const ReadRange& range : read) {
      if (overlaps(r.r_offset, 8, range.address, range.size)) {
        refuse(fmt::format("its {} entry {} ({}) would write into its own {} at 0x{:x}, which the loader reads", name, i,
                           relocationName(type), range.what, r.r_offset));
      }
    }
  }
}

}  // namespace

bool loadAcceptsConstructorArrays() {
#if defined(QOR_ASAN)
  return true;
#else
  return false;
#endif
}

std::optional<std::string> codeRunAtLoad(std::span<const std::uint8_t> file) {
  try {
    ElfObject elf(file);
    if (!elf.readHeaders() || !elf.dynamic()) {
      return std::nullopt;
    }
    const Dynamic d = readDynamic(elf, *elf.dynamic());
    if (d.needed) {
      refuse(fmt::format("it needs the library {}, whose constructors the loader would run {}",
                         nameAt(elf, d, *d.needed), kBeforeContainment));
    }
    if (d.relaEntry && *d.relaEntry != sizeof(Elf64_Rela)) {
      refuse(fmt::format("its relocations are {} bytes each, not {}", *d.relaEntry, sizeof(Elf64_Rela)));
    }
    if (d.symbolEntry && *d.symbolEntry != sizeof(Elf64_Sym)) {
      refuse(fmt::format("its symbols are {} bytes each, not {}", *d.symbolEntry, sizeof(Elf64_Sym)));
    }
    if (d.jumpRel && d.pltRel.value_or(DT_RELA) != DT_RELA) {
      refuse("its procedure-linkage relocations are REL relocations, which an x86-64 object does not use");
    }

    // What the loader reads while and after it relocates.
    std::vector<ReadRange> read = {*elf.dynamic()};
    const std::uint64_t hashed = hashedSymbols(elf, d, read);
    if (d.rela) read.push_back({*d.rela, d.relaSize.value_or(0), "relocation table"});
    if (d.jumpRel) read.push_back({*d.jumpRel, d.jumpRelSize.value_or(0), "procedure-linkage relocations"});
    if (d.strings) read.push_back({*d.strings, d.stringsSize.value_or(0), "string table"});
    // The symbols the loader reads: those it can find by name, and those
    // a relocation names by index.
    const std::uint64_t symbols =
        std::max({hashed, symbolsNamed(elf, d.rela, d.relaSize.value_or(0), "relocation table"),
                  symbolsNamed(elf, d.jumpRel, d.jumpRelSize.value_or(0), "procedure-linkage relocations")});
    if (symbols > 0) {
      if (!d.symbols) {
        refuse("it names symbols, and it has no symbol table");
      }
      if (symbols > UINT64_MAX / sizeof(Elf64_Sym)) {
        refuse("it names more symbols than memory holds");
      }
      read.push_back({*d.symbols, symbols * sizeof(Elf64_Sym), "symbol table"});
      for (std::uint64_t i = 0; i < symbols; ++i) {
        checkSymbol(elf, d, i);
      }
    }
    if (d.rela) checkRelocations(elf, *d.rela, d.relaSize.value_or(0), "relocation table", read);
    if (d.jumpRel) {
      checkRelocations(elf, *d.jumpRel, d.jumpRelSize.value_or(0), "procedure-linkage relocations", read);
    }
    return std::nullopt;
  } catch (const Refusal& refusal) {
    return refusal.reason;
  }
}

}  // namespace qor::emu
