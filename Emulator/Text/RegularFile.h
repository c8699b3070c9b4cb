// Files a user names (a symbols file, a gdb command file): checked to be a
// regular file before anything opens them, so a FIFO never holds the
// command and a device is never read, and read without blocking.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace qor::emu {

// Why the file cannot be read, in the system's words ("No such file or
// directory") or naming what it is instead ("it is a FIFO"); the caller
// says which file and what for.
class RegularFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws RegularFileError unless `path` names a regular file this process
// may read. Nothing is opened.
void checkRegularFile(const std::filesystem::path& path);

// Reads a regular file whole, at most `limit` bytes (a larger one is
// refused). The type is checked before the open and again on the open
// descriptor (opened without blocking: a FIFO put in its place meanwhile
// does not hold the open).
std::string readRegularFile(const std::filesystem::path& path, std::size_t limit);

}  // namespace qor::emu
