// What loading a host image would run of its own. dlopen runs code of the
// shared object before anyone calls its entry point: its initialisation
// functions (DT_INIT, DT_INIT_ARRAY) and, at unload, its finalisation
// functions; the constructors of every library it needs (DT_NEEDED, found
// on a search path the object itself can name); the resolvers of its
// indirect functions (IFUNC) while relocating; an audit library. And every
// relocation is a write the loader makes wherever its offset points, inside
// the object or not. A boot process loads the image before it is contained,
// so any of these would run or write with everything the process may do.
//
// The driver built as a host image needs none of them: it has no
// constructors, needs no library (the services it calls are the emulator's,
// resolved in the process), and its relocations are the four kinds a
// position-independent object of plain data and calls has. An image that
// has one of them is refused before dlopen opens it.
//
// An AddressSanitizer build gives every object it instruments a constructor
// and a destructor array (registering its globals with the sanitizer), the
// host image of this build included: such a build accepts the two arrays.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qor::emu {

// The reason the ELF object in `file` cannot be loaded without running or
// writing something of its own outside its entry point, or nothing when it
// can. A file that is not a 64-bit x86-64 ELF object is left to dlopen,
// which refuses it without running anything.
[[nodiscard]] std::optional<std::string> codeRunAtLoad(std::span<const std::uint8_t> file);

// Whether this build accepts constructor and destructor arrays (an
// AddressSanitizer build, see above).
[[nodiscard]] bool loadAcceptsConstructorArrays();

}  // namespace qor::emu
