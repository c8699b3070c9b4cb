// Files a user names, read as regular files only (see RegularFile.h).
#include "Text/RegularFile.h"

#include "Text/FileDescriptor.h"
#include "Text/FileKind.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qor::emu {

namespace {

// Reads a named file whole into a string and reports what stands in the way through refuse.
// readRegularFile runs checkRegularFile on the path, opens it and repeats the mode check on the
// descriptor, because the path may name another file by then; the descriptor is closed on return
// and on a throw alike.
[[noreturn]] void refuse(std::string_view why) { throw RegularFileError(std::string(why)); }

void checkMode(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) {
    refuse(std::string("it is ") + fileKindText(info.st_mode));
  }
}

}  // namespace

void checkRegularFile(const std::filesystem::path& path) {
  if (path.empty()) {
    refuse("the path is empty");
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    refuse(std::strerror(errno));
  }
  checkMode(info);
  if (::access(path.c_str(), R_OK) != 0) {
    refuse(std::strerror(errno));
  }
}

std::string readRegularFile(const std::filesystem::path& path, std::size_t limit) {
  checkRegularFile(path);
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    refuse(std::strerror(errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    refuse(std::strerror(errno));
  }
  checkMode(info);
  const std::string tooLarge = "it is larger than " + std::to_string(limit) + " bytes";
  // A negative st_size would become a huge number in the unsigned cast, so it is raised to 0
  // first.
  if (static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0)) > limit) {
    refuse(tooLarge);
  }
  // The spare byte lets an unchanged file end without growing the buffer: 10 bytes fill 10 of 11,
  // and the next read returns 0.
  std::string text(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) {
      // Catches a file that holds more than fstat reported. With limit 100 and a reported size of
      // 0 the buffer grows 1, 2, 4 ... 64, 101, and filling the 101st byte proves the file too
      // large.
      if (used > limit) {
        refuse(tooLarge);
      }
      text.resize(std::min(text.size() * 2, limit + 1));
    }
    const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      refuse(std::strerror(errno));
    }
    if (n == 0) {
      break;
    }
    used += static_cast<std::size_t>(n);
  }
  text.resize(used);
  return text;
}

}  // namespace qor::emu
