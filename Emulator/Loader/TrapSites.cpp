// The trap's cache of decoded instruction sites (see TrapState.h).
//
// A boot polls a few dozen instruction sites thousands of times, so each
// site is decoded once per scope: the handler keeps the decoded instruction
// in a fixed table of the scope's state keyed by its address (the image's
// code is read-only and the scope's image does not change), and checks the
// image's code ranges only when it decodes. Only the handler writes the
// table; a site is published once its instruction is written.
#include "Loader/TrapState.h"

#include <algorithm>
#include <atomic>

namespace qor::emu::trap {
namespace {

std::size_t siteSlot(std::uintptr_t pc) { return (pc ^ (pc >> 10)) & (kSiteCacheSize - 1); }

const TrappedInstruction* cachedSite(const TrapScope::State* state, std::uintptr_t pc) {
  for (std::size_t probe = 0, slot = siteSlot(pc); probe < kSiteProbes; ++probe, slot = (slot + 1) & (kSiteCacheSize - 1)) {
    const DecodedSite& site = state->sites[slot];
    if (site.pc == pc) return &site.instruction;
    if (site.pc == 0) return nullptr;
  }
  return nullptr;
}

// Remembers a decoded site; a full neighbourhood just leaves it uncached.
void cacheSite(TrapScope::State* state, std::uintptr_t pc, const TrappedInstruction& instruction) {
  for (std::size_t probe = 0, slot = siteSlot(pc); probe < kSiteProbes; ++probe, slot = (slot + 1) & (kSiteCacheSize - 1)) {
    DecodedSite& site = state->sites[slot];
    if (site.pc == 0) {
      site.instruction = instruction;
      std::atomic_signal_fence(std::memory_order_release);
      site.pc = pc;
      return;
    }
  }
}

}  // namespace

TrappedInstruction siteAt(TrapScope::State* state, std::uintptr_t pc) {
  if (const TrappedInstruction* cached = cachedSite(state, pc)) return *cached;
  const std::size_t available = std::min(codeBytesAt(state, pc), kMaxInstructionLength);
  if (available == 0) return {};
  const TrappedInstruction decoded = decodeTrappedInstruction(reinterpret_cast<const std::uint8_t*>(pc), available);
  if (decoded.operation != TrappedOperation::kNone) cacheSite(state, pc, decoded);
  return decoded;
}

}  // namespace qor::emu::trap
