// Frames of a stopped boot found on its stack (see Unwind.h).
#include "Symbols/Unwind.h"

#include <cstring>
#include <optional>

namespace qor::emu::symbols {
namespace {

// `count` bytes of the image's loaded code at `rva`, from the file.
std::optional<std::span<const std::uint8_t>> codeAt(const ObjectFile& file, std::uint64_t rva, std::size_t count) {
  for (const ObjectSection& s : file.sections()) {
    if (!s.loaded || !s.executable || rva < s.address || rva - s.address >= s.memorySize) continue;
    const auto bytes = file.contents(s);
    const std::uint64_t at = rva - s.address;
    if (at + count > bytes.size()) return std::nullopt;
    return bytes.subspan(static_cast<std::size_t>(at), count);
  }
  return std::nullopt;
}

// The target of the direct call that ends just before `ret`, if there is one.
std::optional<std::uint64_t> directCallTarget(const ObjectFile& file, std::uint64_t ret) {
  if (ret < 5) return std::nullopt;
  const auto bytes = codeAt(file, ret - 5, 5);
  if (!bytes || (*bytes)[0] != 0xE8) return std::nullopt;
  std::int32_t rel = 0;
  std::memcpy(&rel, bytes->data() + 1, 4);
  return ret + static_cast<std::uint64_t>(static_cast<std::int64_t>(rel));
}

// Whether a call instruction of any form ends just before `ret`: a direct
// call, or an indirect one through memory or a register (FF /2).
bool followsCall(const ObjectFile& file, std::uint64_t ret) {
  if (directCallTarget(file, ret)) return true;
  for (std::size_t length : {2u, 3u, 6u, 7u}) {
    if (ret < length) continue;
    const auto bytes = codeAt(file, ret - length, length);
    if (!bytes) continue;
    const std::size_t op = (*bytes)[0] == 0x41 || (*bytes)[0] == 0x48 ? 1 : 0;  // a REX prefix
    if (op + 1 >= length || (*bytes)[op] != 0xFF) continue;
    if ((((*bytes)[op + 1] >> 3) & 7) == 2) return true;
  }
  return false;
}

bool inCode(const ObjectFile& file, std::uint64_t rva) { return codeAt(file, rva, 1).has_value(); }

// Whether the function `caller` ends in a jump to `start` (a tail call): a
// jmp rel32 or rel8 in its code whose destination is `start`.
bool jumpsTo(const ObjectFile& file, const FunctionRange& caller, std::uint64_t start) {
  if (caller.end <= caller.start) return false;
  const auto bytes = codeAt(file, caller.start, static_cast<std::size_t>(caller.end - caller.start));
  if (!bytes) return false;
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    const std::uint64_t at = caller.start + i;
    if ((*bytes)[i] == 0xE9 && i + 5 <= bytes->size()) {
      std::int32_t rel = 0;
      std::memcpy(&rel, bytes->data() + i + 1, 4);
      if (at + 5 + static_cast<std::uint64_t>(static_cast<std::int64_t>(rel)) == start) return true;
    } else if ((*bytes)[i] == 0xEB && i + 2 <= bytes->size()) {
      const auto rel = static_cast<std::int8_t>((*bytes)[i + 1]);
      if (at + 2 + static_cast<std::uint64_t>(static_cast<std::int64_t>(rel)) == start) return true;
    }
  }
  return false;
}

enum class Match { kCallsRunning, kTailCallsRunning, kAnyCall };

}  // namespace

std::vector<std::uint64_t> unwindStack(const ObjectFile& file, const SymbolTable& table, const StoppedStack& stack,
                                       std::uint64_t entry, std::size_t maxFrames) {
  std::vector<std::uint64_t> frames;
  std::size_t next = 0;
  // The frame the scan stands in, looked up at this address.
  std::optional<std::uint64_t> current;
  if (stack.pcKnown) {
    frames.push_back(stack.pc);
    current = stack.pcIsReturn && stack.pc > 0 ? stack.pc - 1 : stack.pc;
  }
  const auto holdsEntry = [&](std::uint64_t at) {
    const auto f = table.outerFunctionAt(at);
    return f && entry >= f->start && entry < f->end;
  };
  while (frames.size() < maxFrames && next < stack.words.size()) {
    if (current && holdsEntry(*current)) break;
    const std::optional<FunctionRange> function =
        current ? table.outerFunctionAt(*current) : std::optional<FunctionRange>();
    // First a return address whose call names the running function, then
    // one whose callee tail-jumps to it, then (no function covers the
    // running code, or neither is found) the nearest past any call.
    std::optional<std::size_t> at;
    for (const Match match : {Match::kCallsRunning, Match::kTailCallsRunning, Match::kAnyCall}) {
      if (match != Match::kAnyCall && !function) continue;
      for (std::size_t i = next; i < stack.words.size() && !at; ++i) {
        const std::uint64_t word = stack.words[i];
        if (word < stack.loadAddress) continue;
        const std::uint64_t ret = word - stack.loadAddress;
        if (!inCode(file, ret)) continue;
        if (match == Match::kAnyCall) {
          if (followsCall(file, ret)) at = i;
          continue;
        }
        const auto target = directCallTarget(file, ret);
        if (!target) continue;
        if (match == Match::kCallsRunning) {
          if (*target == function->start) at = i;
        } else if (const auto callee = table.outerFunctionAt(*target);
                   callee && callee->start == *target && jumpsTo(file, *callee, function->start)) {
          at = i;
        }
      }
      if (at) break;
    }
    if (!at) break;
    const std::uint64_t ret = stack.words[*at] - stack.loadAddress;
    frames.push_back(ret);
    current = ret - 1;
    next = *at + 1;
  }
  return frames;
}

std::vector<SourceFrame> sourceFrames(const SymbolTable& table, const std::vector<std::uint64_t>& addresses,
                                      bool firstIsReturn) {
  std::vector<SourceFrame> out;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const bool isReturn = i > 0 || firstIsReturn;
    const std::uint64_t lookup = isReturn && addresses[i] > 0 ? addresses[i] - 1 : addresses[i];
    const auto chain = table.inlineChain(lookup);
    if (chain.empty()) {
      out.push_back({addresses[i], {}});
      continue;
    }
    for (const SourceLocation& where : chain) out.push_back({addresses[i], where});
  }
  return out;
}

}  // namespace qor::emu::symbols
