// Line coverage of a loaded firmware image, measured on the image itself:
// a one-shot breakpoint (int3) on each address of its line table that
// starts a statement.
//
// The probe is set up once per process, before the process is contained:
// the pages of the image's code become a shared mapping of a memory file,
// executable and readable as before, with a second, writable mapping of the
// same pages beside it. Breakpoints are written and taken out through that
// alias, so neither a boot nor the breakpoint handler needs a system call
// (the contained boot process may not make code writable).
//
// Before each boot, plant() writes int3 over every watched address that no
// boot of the process has reached yet (it walks only those: the list of
// them shrinks as boots reach lines); a boot that reaches one stops there
// with SIGTRAP, and the probe's handler (the first of SIGTRAP's chain)
// notes the address, puts the original byte back and resumes the image at
// it. After the boot, remove() puts back the bytes of the breakpoints still
// planted, so between two boots the image's code is the load's, byte for
// byte (the kept firmware image checks that). Every breakpoint fires at
// most once per process: the lines a sequence of boots executed are the
// union of what each boot reached, which is what a coverage report needs,
// and a process pays for a line once.
//
// An image int3 that is the image's own (CpuBreakpoint) is never watched,
// so it reaches the trap's breakpoint hook as before.
#pragma once

#include "Loader/Image.h"

#include <cstdint>
#include <vector>

namespace qor::emu::coverage {

// Sets the probe up on `image` for `addresses` (image-relative, as the line
// table gives them; those outside the image's code, or whose byte is
// already int3, are dropped). Once per process, before containment and
// before the first boot (so its SIGTRAP handler runs before the trap's).
// Throws std::system_error when the code cannot be remapped, and
// std::logic_error when the probe is set up already.
void prepareLineProbe(const LoadedImage& image, const std::vector<std::uint64_t>& addresses);

// True once prepareLineProbe() succeeded.
[[nodiscard]] bool lineProbePrepared();

// Plants the breakpoints no boot has reached yet. `image` must be the image
// the probe was prepared on, at the same address; throws std::logic_error
// otherwise (the kept image was loaded afresh: its code is no longer the
// probe's mapping).
void plantLineProbe(const LoadedImage& image);

// Takes the planted breakpoints out again. Safe to call when none is planted.
void removeLineProbe();

// The image-relative addresses reached since the last call, sorted.
[[nodiscard]] std::vector<std::uint64_t> takeLineProbeHits();

// The number of addresses the probe watches.
[[nodiscard]] std::size_t lineProbeWatched();

}  // namespace qor::emu::coverage
