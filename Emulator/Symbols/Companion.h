// Whether a debug companion belongs to an image: the companion is the same
// link as the image with debug information added, so every section of the
// image that is loaded (code, data, relocations) must be in the companion
// under the same name at the same address with the same bytes, the image
// must have the same entry point, base and subsystem, and the companion no
// loaded section the image lacks. The image's bytes are compared, not a
// timestamp or a build id: the shipped image has neither (it is the same
// bytes from every build of the same sources), and two builds of other
// sources differ in their code.
#pragma once

#include "Symbols/ObjectFile.h"

#include <optional>
#include <string>

namespace qor::emu::symbols {

// Nothing when `companion` belongs to `image`; otherwise why not, as a
// phrase ("section .text differs at RVA 0x1234").
std::optional<std::string> companionMismatch(const ObjectFile& image, const ObjectFile& companion);

// The companion a build writes beside an image: X.efi -> X.debug.
std::filesystem::path companionPathFor(const std::filesystem::path& image);

}  // namespace qor::emu::symbols
