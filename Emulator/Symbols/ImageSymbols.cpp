// Finding and checking the symbol file of an image (see ImageSymbols.h).
#include "Symbols/ImageSymbols.h"

#include <map>
#include <optional>
#include <mutex>
#include <system_error>
#include <tuple>

namespace qor::emu::symbols {
namespace {

namespace fs = std::filesystem;

// What tells a file's version apart: its size and modification time.
std::pair<std::uintmax_t, fs::file_time_type> versionOf(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  const auto time = fs::last_write_time(path, ec);
  // A missing file gives a size of 0 and the default time. That is a version like any other, so
  // the cache notices when the file appears.
  return {ec ? 0 : size, ec ? fs::file_time_type{} : time};
}

}  // namespace

std::shared_ptr<const ImageSymbols> loadImageSymbols(const fs::path& image, const fs::path& symbols) {
  std::optional<ObjectFile> read;
  try {
    read = ObjectFile::read(image);
  } catch (const SymbolError&) {
    return nullptr;  // not an image: loading it says why
  }
  ObjectFile& imageFile = *read;
  fs::path source = symbols;
  if (source.empty()) {
    const fs::path beside = companionPathFor(image);
    std::error_code ec;
    // An image named .debug would be its own companion, so it is left to the next branch, which
    // looks for debug information in the image itself.
    if (imageFile.kind() == ObjectKind::Pe && image.extension() != ".debug" && fs::exists(beside, ec)) {
      source = beside;
    } else if (!imageFile.contents(".debug_info").empty()) {
      source = image;
    } else {
      return nullptr;
    }
  }
  auto out = std::make_shared<ImageSymbols>();
  out->path = source.string();
  // Taken before the next line may move the image's contents away.
  out->entry = imageFile.entryAddress();
  out->file = source == image ? std::move(imageFile) : ObjectFile::read(source);
  if (source != image) {
    const ObjectFile again = ObjectFile::read(image);
    // Applies to a companion found beside the image as well as to a file the caller names; a
    // mismatch is an error and not a missing symbol file.
    if (const auto why = companionMismatch(again, out->file)) {
      throw SymbolError(source.string() + " does not belong to " + image.string() + ": " + *why);
    }
  }
  out->table = SymbolTable::read(out->file);
  if (out->table.empty()) return nullptr;
  return out;
}

std::shared_ptr<const ImageSymbols> cachedImageSymbols(const fs::path& image, const fs::path& symbols) {
  struct Kept {
    std::pair<std::uintmax_t, fs::file_time_type> imageVersion;
    std::pair<std::uintmax_t, fs::file_time_type> symbolsVersion;
    std::shared_ptr<const ImageSymbols> symbols;
  };
  static std::mutex lock;
  static std::map<std::pair<std::string, std::string>, Kept> kept;
  const auto key = std::make_pair(image.string(), symbols.string());
  // The same choice as in loadImageSymbols(), so that a companion built later changes the version
  // and causes a new load.
  const fs::path symbolFile = symbols.empty() ? companionPathFor(image) : symbols;
  // Taken before loading: if a file changes meanwhile, the older version is kept with the result
  // and the next call loads again.
  const auto imageVersion = versionOf(image);
  const auto symbolsVersion = versionOf(symbolFile);
  // Held while loading too, so callers that ask for the same image at once wait for one load and
  // share it.
  std::lock_guard guard(lock);
  const auto it = kept.find(key);
  if (it != kept.end() && it->second.imageVersion == imageVersion && it->second.symbolsVersion == symbolsVersion) {
    return it->second.symbols;
  }
  std::shared_ptr<const ImageSymbols> loaded;
  try {
    loaded = loadImageSymbols(image, symbols);
  } catch (const std::exception&) {
    // A failure is kept like a result, as null, and is not tried again until one of the files
    // changes.
    loaded = nullptr;
  }
  kept[key] = {imageVersion, symbolsVersion, loaded};
  return loaded;
}

}  // namespace qor::emu::symbols
