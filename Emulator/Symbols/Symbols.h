// Source-level symbols of a firmware image, read from its DWARF: the PE
// image's debug companion (QorCpuVrDxe.debug beside QorCpuVrDxe.efi) or the
// host image's shared object, which carries its own.
//
// Use:
//   auto table = SymbolTable::read(ObjectFile::read("QorCpuVrDxe.debug"));
//   for (const LineEntry& row : table.lines()) ...     // the whole line table
//   table.functionAt(rva);   // {name, start, end} of the innermost function
//   table.symbolize(rva);    // {function, file, line}
//
// Every address is image-relative: an RVA of the PE image, an address of
// the shared object as linked (its load address subtracted). Source files
// are named by their path from the repository root where they lie inside
// it ("Feature/QorCpuVrDxe/QorCpuVrDxe.cpp"): the build names the source
// root as the compilation directory of every firmware module. A file
// elsewhere keeps its absolute path.
//
// The reader reads files a user names: every read is bounds-checked, and a
// file whose debug information cannot be read throws SymbolError.
#pragma once

#include "Symbols/ObjectFile.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qor::emu::symbols {

namespace dwarf {
class Reader;
}

// One row of the line table: the code at `address` (up to the next row's
// address) was generated for `file`:`line`. `isStmt`: the address is a
// recommended breakpoint location for the line (a statement's start).
struct LineEntry {
  std::uint64_t address = 0;
  std::string file;
  std::uint32_t line = 0;
  bool isStmt = false;

  bool operator==(const LineEntry&) const = default;
};

// A function's code: [start, end). An inlined copy is a function of its
// own at the addresses it was inlined at.
struct FunctionRange {
  std::string name;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool inlined = false;

  bool operator==(const FunctionRange&) const = default;
};

// Where an address lies in the source. `function` or `file` is empty (and
// `line` 0) when the debug information says nothing of it (the compiler
// marks code it generated for no line of the source with line 0).
struct SourceLocation {
  std::string function;
  std::string file;
  std::uint32_t line = 0;

  bool operator==(const SourceLocation&) const = default;
};

class SymbolTable {
 public:
  // The symbols of an image or companion; throws SymbolError when its DWARF
  // cannot be read. A file without DWARF gives an empty table.
  static SymbolTable read(const ObjectFile& file);

  // Every row of the line table, sorted by address (the ends of sequences
  // left out); rows at one address keep the order the line program gave.
  [[nodiscard]] const std::vector<LineEntry>& lines() const { return lines_; }
  // Every source file named by a row of the line table, sorted.
  [[nodiscard]] std::vector<std::string> files() const;
  // Every function's ranges, out-of-line and inlined, sorted by start.
  [[nodiscard]] const std::vector<FunctionRange>& functions() const { return functions_; }

  // The innermost function whose code holds `address` (an inlined copy
  // before the function it was inlined into), or nothing.
  [[nodiscard]] std::optional<FunctionRange> functionAt(std::uint64_t address) const;
  // The outermost (out-of-line) function whose code holds `address`.
  [[nodiscard]] std::optional<FunctionRange> outerFunctionAt(std::uint64_t address) const;
  // The line table's file and line of `address`, or nothing. Of several
  // rows at one address, the last one that starts a statement, else the
  // last one.
  [[nodiscard]] std::optional<LineEntry> lineAt(std::uint64_t address) const;
  // The innermost function and the file:line of `address`; nothing when
  // the debug information knows neither.
  [[nodiscard]] std::optional<SourceLocation> symbolize(std::uint64_t address) const;
  // `address` as the source sees it: the innermost inlined function at its
  // file:line first, then each function it was inlined into at the line of
  // the call, ending with the out-of-line function. Empty when unknown.
  [[nodiscard]] std::vector<SourceLocation> inlineChain(std::uint64_t address) const;

  [[nodiscard]] bool empty() const { return lines_.empty() && functions_.empty(); }

  // Filled by the reader.
  struct Sequence {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::size_t first = 0;  // rows [first, last) of sequenceRows_
    std::size_t last = 0;
  };
  struct Scope {
    FunctionRange range;
    unsigned depth = 0;        // 0 out-of-line, 1 inlined into it, ...
    std::string callFile;      // where the inlined copy was called from
    std::uint32_t callLine = 0;
  };

 private:
  friend class dwarf::Reader;
  void finish();

  std::vector<LineEntry> lines_;
  std::vector<LineEntry> sequenceRows_;
  std::vector<Sequence> sequences_;
  std::vector<FunctionRange> functions_;
  std::vector<Scope> scopes_;  // one per entry of functions_, same order after finish()
};

}  // namespace qor::emu::symbols
