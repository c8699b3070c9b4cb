// The symbols of an image file as a coverage run needs them: found as
// every command finds them (Symbols/ImageSymbols.h: the companion beside a
// PE32+ image, refused when it is another image's; a host image's own
// DWARF), and required: an image without them cannot be measured.
#pragma once

#include "Symbols/Symbols.h"

#include <filesystem>
#include <stdexcept>

namespace qor::emu::coverage {

// An image whose symbols cannot be had: no companion, one of another
// image, or debug information that cannot be read. The message says which.
class SymbolsRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `pe`: the file is a PE32+ image. Throws SymbolsRefused.
symbols::SymbolTable imageSymbols(const std::filesystem::path& image, bool pe);

}  // namespace qor::emu::coverage
