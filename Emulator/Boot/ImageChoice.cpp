// Resolving the image a boot loads.
#include "Boot/ImageChoice.h"

#include "Loader/Image.h"
#include "Text/FileKind.h"
#include "Text/Printable.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>

namespace qor::emu {

namespace {

bool endsWithEfi(const std::string& path) {
  if (path.size() < 4) {
    return false;
  }
  std::string suffix = path.substr(path.size() - 4);
  for (char& c : suffix) {
    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return suffix == ".efi";
}

}  // namespace

ImageChoice chooseImage(const std::string& image) {
  if (image == "host") {
    return {QOR_DEFAULT_HOST_IMAGE, false};
  }
  if (image == "efi") {
    return {QOR_DEFAULT_EFI_IMAGE, true};
  }
  const std::string shown = printable(image, 256);
  if (image.empty()) {
    throw ImageError("the image path is empty (host, efi, or the path of an image file)");
  }
  // dlopen searches the library path for a name without a slash; an image
  // named on the command line is a file, relative to the working directory.
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(image, error);
  if (error) {
    throw ImageError(fmt::format("{}: cannot resolve the image path: {}", shown, error.message()));
  }
  struct stat info {};
  if (::stat(absolute.c_str(), &info) != 0) {
    throw ImageError(fmt::format("{}: cannot read the image: {}", shown, std::strerror(errno)));
  }
  if (!S_ISREG(info.st_mode)) {
    throw ImageError(fmt::format("{}: cannot read the image: it is {}", shown, fileKindText(info.st_mode)));
  }
  return {absolute.string(), endsWithEfi(image)};
}

}  // namespace qor::emu
