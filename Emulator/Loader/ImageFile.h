// Reading an image file whole, the one read both loaders make.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace qor::emu {

// Reads the regular file at `path` whole. Opened without blocking, so a
// FIFO named as the image is refused instead of waiting for a writer.
// Throws ImageError (its text without the path) when the file cannot be
// opened or read, is not a regular file or is larger than 256 MiB.
std::vector<std::uint8_t> readImageFile(const std::filesystem::path& path);

}  // namespace qor::emu
