// Look-ups in the line table and the function ranges a DwarfReader filled.
#include "Symbols/Symbols.h"

#include <algorithm>
#include <set>

namespace qor::emu::symbols {

void SymbolTable::finish() {
  std::stable_sort(scopes_.begin(), scopes_.end(), [](const Scope& a, const Scope& b) {
    return a.range.start != b.range.start ? a.range.start < b.range.start : a.depth < b.depth;
  });
  functions_.clear();
  functions_.reserve(scopes_.size());
  for (const Scope& s : scopes_) functions_.push_back(s.range);
  std::stable_sort(sequences_.begin(), sequences_.end(),
                   [](const Sequence& a, const Sequence& b) { return a.start < b.start; });
  lines_ = sequenceRows_;
  std::stable_sort(lines_.begin(), lines_.end(),
                   [](const LineEntry& a, const LineEntry& b) { return a.address < b.address; });
}

std::vector<std::string> SymbolTable::files() const {
  std::set<std::string> names;
  for (const LineEntry& row : lines_) {
    if (!row.file.empty()) names.insert(row.file);
  }
  return {names.begin(), names.end()};
}

std::optional<FunctionRange> SymbolTable::functionAt(std::uint64_t address) const {
  const Scope* best = nullptr;
  for (const Scope& s : scopes_) {
    if (s.range.start > address) break;
    if (address >= s.range.end) continue;
    if (best == nullptr || s.depth > best->depth ||
        (s.depth == best->depth && s.range.end - s.range.start < best->range.end - best->range.start)) {
      best = &s;
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->range;
}

std::optional<FunctionRange> SymbolTable::outerFunctionAt(std::uint64_t address) const {
  for (const Scope& s : scopes_) {
    if (s.range.start > address) break;
    if (s.depth == 0 && address < s.range.end) return s.range;
  }
  return std::nullopt;
}

std::optional<LineEntry> SymbolTable::lineAt(std::uint64_t address) const {
  for (const Sequence& seq : sequences_) {
    if (seq.start > address) break;
    if (address >= seq.end) continue;
    const auto first = sequenceRows_.begin() + static_cast<std::ptrdiff_t>(seq.first);
    const auto last = sequenceRows_.begin() + static_cast<std::ptrdiff_t>(seq.last);
    auto it = std::upper_bound(first, last, address,
                               [](std::uint64_t a, const LineEntry& row) { return a < row.address; });
    if (it == first) continue;
    --it;
    // Several rows at one address: all but the last cover no bytes, and the
    // last may be one the compiler marked as no statement's start (the
    // function's line again, after its first statements were folded into
    // its first instruction). The last statement that starts there is the
    // line of the address, as gdb names it at a breakpoint there.
    if (!it->isStmt) {
      for (auto back = it; back != first && (back - 1)->address == it->address;) {
        --back;
        if (back->isStmt) {
          it = back;
          break;
        }
      }
    }
    if (it->file.empty() && it->line == 0) return std::nullopt;
    return *it;
  }
  return std::nullopt;
}

std::optional<SourceLocation> SymbolTable::symbolize(std::uint64_t address) const {
  const auto function = functionAt(address);
  const auto line = lineAt(address);
  if (!function && !line) return std::nullopt;
  SourceLocation where;
  if (function) where.function = function->name;
  if (line && line->line != 0) {  // line 0: code generated for no line of the source
    where.file = line->file;
    where.line = line->line;
  }
  return where;
}

std::vector<SourceLocation> SymbolTable::inlineChain(std::uint64_t address) const {
  std::vector<const Scope*> holding;
  for (const Scope& s : scopes_) {
    if (s.range.start > address) break;
    if (address < s.range.end) holding.push_back(&s);
  }
  std::stable_sort(holding.begin(), holding.end(), [](const Scope* a, const Scope* b) { return a->depth > b->depth; });
  std::vector<SourceLocation> chain;
  const auto line = lineAt(address);
  if (holding.empty()) {
    if (line && line->line != 0) chain.push_back({{}, line->file, line->line});
    return chain;
  }
  const bool known = line && line->line != 0;
  chain.push_back({holding.front()->range.name, known ? line->file : std::string(), known ? line->line : 0});
  for (std::size_t i = 1; i < holding.size(); ++i) {
    // Scopes of one depth that both hold the address are the same function
    // listed twice (its ranges overlap); the first one stands.
    if (holding[i]->depth == holding[i - 1]->depth) continue;
    chain.push_back({holding[i]->range.name, holding[i - 1]->callFile, holding[i - 1]->callLine});
  }
  return chain;
}

}  // namespace qor::emu::symbols
