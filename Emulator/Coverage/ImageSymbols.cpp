// The symbols of an image file for a coverage run (see ImageSymbols.h).
#include "Coverage/ImageSymbols.h"

#include "Symbols/Companion.h"

#include <fmt/format.h>

#include <system_error>

namespace qor::emu::coverage {

symbols::SymbolTable imageSymbols(const std::filesystem::path& image, bool pe) {
  try {
    if (!pe) {
      auto table = symbols::SymbolTable::read(symbols::ObjectFile::read(image));
      if (table.lines().empty()) {
        throw SymbolsRefused(fmt::format("{} has no line table (built without debug information)", image.string()));
      }
      return table;
    }
    const std::filesystem::path companion = symbols::companionPathFor(image);
    std::error_code error;
    if (!std::filesystem::is_regular_file(companion, error)) {
      throw SymbolsRefused(fmt::format("{} has no debug companion: {} is not a file", image.string(), companion.string()));
    }
    const auto shipped = symbols::ObjectFile::read(image);
    const auto debug = symbols::ObjectFile::read(companion);
    if (const auto mismatch = symbols::companionMismatch(shipped, debug)) {
      throw SymbolsRefused(fmt::format("{} is not the debug companion of {}: {}", companion.string(), image.string(), *mismatch));
    }
    return symbols::SymbolTable::read(debug);
  } catch (const symbols::SymbolError& error) {
    throw SymbolsRefused(error.what());
  }
}

}  // namespace qor::emu::coverage
