// The image's frames of a stopped boot, from the stack as it was at the
// stop. The firmware image is built without unwind tables (they would not
// fit its size budget) and the host image has them only from some
// compilers, so the frames are found by reading the stack upward from the
// stop: a word is the return address of a frame when it points into the
// image's code just past a direct call (E8 rel32) whose target is the
// function of the frame below it, as the debug information bounds that
// function. A stale return address left deeper in the stack by an earlier
// call does not name the function that is running, and is passed over.
// Where no call names the running function, a call of a function that
// jumps to it (a tail call) is taken; where none does either, the nearest
// word past any call instruction: that frame may be a stale one.
#pragma once

#include "Symbols/Symbols.h"

#include <cstdint>
#include <span>
#include <vector>

namespace qor::emu::symbols {

// The stack at a stop: the stopped instruction (image-relative), whether
// it is exact (a fault's or watchdog's context) or not known (the boot was
// stopped inside the emulator, called from the image), and the words from
// the stack pointer up, in the image-relative terms of `loadAddress`.
struct StoppedStack {
  std::uint64_t pc = 0;            // image-relative; meaningful when pcKnown
  bool pcKnown = false;
  bool pcIsReturn = false;         // pc is the return address of the image's call into the emulator
  std::uint64_t loadAddress = 0;   // subtracted from the words that point into the image
  std::span<const std::uint64_t> words;
};

// One frame as the source sees it: inlined calls are frames of their own.
struct SourceFrame {
  std::uint64_t address = 0;  // image-relative: the stopped instruction, or a return address
  SourceLocation where;
};

// The image-relative addresses of the image's frames, innermost first: the
// stopped instruction, then each return address, ending with the frame of
// the function holding `entry` (the image's entry point) or where no frame
// below can be told apart. `file` supplies the code bytes (the companion's
// code is the image's).
std::vector<std::uint64_t> unwindStack(const ObjectFile& file, const SymbolTable& table, const StoppedStack& stack,
                                       std::uint64_t entry, std::size_t maxFrames = 32);

// The frames with their inlined calls expanded, innermost first; a return
// address is looked up at the call before it.
std::vector<SourceFrame> sourceFrames(const SymbolTable& table, const std::vector<std::uint64_t>& addresses,
                                      bool firstIsReturn);

}  // namespace qor::emu::symbols
