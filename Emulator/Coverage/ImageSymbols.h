// The symbols of an image file as a coverage run reads them: a PE32+
// image's from its debug companion beside it (X.efi -> X.debug), refused
// when the companion does not belong to the image; a host image's from the
// shared object itself.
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
