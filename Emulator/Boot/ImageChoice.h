// Which image file a boot loads, and as what: the built images by name
// ("host", "efi"), or a file given by path.
#pragma once

#include <string>

namespace qor::emu {

struct ImageChoice {
  std::string path;  // absolute for a file given by path: never a library-search name
  bool pe = false;   // boots as a PE32+ image (the name ends in .efi, in any case)
};

// Resolves "host", "efi" or a path. A path is checked before anything opens
// it: it must name an existing regular file (a directory, a FIFO or a device
// is refused without being opened, so nothing blocks). Throws ImageError.
ImageChoice chooseImage(const std::string& image);

}  // namespace qor::emu
