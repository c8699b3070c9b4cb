// The symbols of an image file for a coverage run (see ImageSymbols.h):
// found as every command finds them, and required.
#include "Coverage/ImageSymbols.h"

#include "Symbols/Companion.h"
#include "Symbols/ImageSymbols.h"

#include <fmt/format.h>

namespace qor::emu::coverage {

symbols::SymbolTable imageSymbols(const std::filesystem::path& image, bool pe) {
  std::shared_ptr<const symbols::ImageSymbols> found;
  try {
    found = symbols::loadImageSymbols(image);
  } catch (const symbols::SymbolError& error) {
    throw SymbolsRefused(error.what());
  }
  if (!found || found->table.lines().empty()) {
    throw SymbolsRefused(pe ? fmt::format("{} has no debug companion: {} is not a file with its line table",
                                          image.string(), symbols::companionPathFor(image).string())
                            : fmt::format("{} has no line table (built without debug information)", image.string()));
  }
  return found->table;
}

}  // namespace qor::emu::coverage
