// Reading an image file whole.
#include "Loader/ImageFile.h"

#include "Loader/Image.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qor::emu {

namespace {

// Larger than any image this package builds, by far.
constexpr std::uint64_t kMaxFileSize = 256ULL << 20;

// Closes a file descriptor when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    // A failed open leaves a negative descriptor here, which must not be closed.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::vector<std::uint8_t> readImageFile(const std::filesystem::path& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) {
    throw ImageError(fmt::format("cannot open the image file: {}", std::strerror(errno)));
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    throw ImageError(fmt::format("cannot read the image file: {}", std::strerror(errno)));
  }
  // Opening a directory read-only succeeds, so it has to be caught here.
  if (S_ISDIR(status.st_mode)) throw ImageError("is a directory");
  if (!S_ISREG(status.st_mode)) throw ImageError("not a regular file");
  const auto size = static_cast<std::uint64_t>(status.st_size);
  // Checked before the buffer is allocated from this size; exactly 256 MiB still passes.
  if (size > kMaxFileSize) {
    throw ImageError(fmt::format("image file of {} bytes is too large", size));
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::size_t done = 0;
  // One read may return less than asked: after 4096 of 10000 bytes, the next asks for 5904 at
  // offset 4096. An empty file skips the loop, and bytes appended after fstat are not read.
  while (done < bytes.size()) {
    const ssize_t count = ::read(file.get(), bytes.data() + done, bytes.size() - done);
    // An interrupted read delivered nothing, so the same position is tried again.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw ImageError(fmt::format("cannot read the image file: {}", std::strerror(errno)));
    if (count == 0) break;  // the file got shorter while it was read
    done += static_cast<std::size_t>(count);
  }
  // Cuts the zero-filled tail a shortened file leaves, so the caller sees the bytes really read.
  bytes.resize(done);
  return bytes;
}

}  // namespace qor::emu
