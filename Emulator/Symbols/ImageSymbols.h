// The symbols of an image file, found as qorvr finds them: the file named
// by --symbols, or else the debug companion the build writes beside a PE
// image (X.efi -> X.debug), or else the image itself when it carries DWARF
// (the host image's shared object). A symbol file that is not the image's
// own (see Companion.h) is refused.
#pragma once

#include "Symbols/Companion.h"
#include "Symbols/ObjectFile.h"
#include "Symbols/Symbols.h"

#include <filesystem>
#include <memory>
#include <string>

namespace qor::emu::symbols {

struct ImageSymbols {
  std::string path;      // the file the symbols were read from
  ObjectFile file;       // its sections (its code is the image's)
  SymbolTable table;
  std::uint64_t entry = 0;  // the image's entry point, image-relative
};

// The symbols of the image at `image`, from `symbols` when it is not empty.
// Nothing when the image is no object file (loading it says why), no
// symbol file is found or it has no DWARF; throws SymbolError when a
// symbol file cannot be read or does not belong to the image (the message
// says which and why).
std::shared_ptr<const ImageSymbols> loadImageSymbols(const std::filesystem::path& image,
                                                     const std::filesystem::path& symbols = {});

// The same, kept for the process while the files are unchanged (a boot
// process boots one image after another); nothing on any error.
std::shared_ptr<const ImageSymbols> cachedImageSymbols(const std::filesystem::path& image,
                                                       const std::filesystem::path& symbols = {});

}  // namespace qor::emu::symbols
