// Record and output files of qorvr (see RecordFile.h).
#include "Cli/RecordFile.h"

#include "Cli/JsonOutput.h"
#include "Text/FileDescriptor.h"
#include "Text/FileKind.h"
#include "Text/Printable.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qor::emu::cli {

namespace {

std::string shown(const std::string& path) { return printable(path, 256); }

[[noreturn]] void refuse(const std::string& path, std::string_view doing, const std::string& why) {
  throw RecordFileError(fmt::format("{}: {}: {}", shown(path), doing, why));
}

// A new file or folder: the folder it goes in must be there and take it.
void checkParentFolder(const std::string& path, const std::string& doing) {
  struct stat info {};
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) {
    folder = ".";
  }
  if (::stat(folder.c_str(), &info) != 0) {
    refuse(path, doing, std::strerror(errno));
  }
  if (!S_ISDIR(info.st_mode)) {
    refuse(path, doing, std::strerror(ENOTDIR));
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    refuse(path, doing, std::strerror(errno));
  }
}

// The line and column of a byte offset (from 0) in the text, both from 1.
std::pair<std::size_t, std::size_t> lineAndColumn(const std::string& text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

std::string readWhole(const std::string& path) {
  constexpr std::string_view kDoing = "cannot read the boot record";
  if (path.empty()) {
    throw RecordFileError("the boot record path is empty");
  }
  // The type is checked before the file is opened, so that a FIFO or a
  // device is never opened at all; the descriptor is checked again after
  // the open (O_NONBLOCK: a FIFO put there meanwhile does not hold the
  // open) in case the path changed in between.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    refuse(path, kDoing, std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    refuse(path, kDoing, fmt::format("it is {}", fileKindText(info.st_mode)));
  }
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    refuse(path, kDoing, std::strerror(errno));
  }
  if (::fstat(fd.get(), &info) != 0) {
    refuse(path, kDoing, std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    refuse(path, kDoing, fmt::format("it is {}", fileKindText(info.st_mode)));
  }
  if (static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0)) > kMaxRecordFileBytes) {
    refuse(path, kDoing, fmt::format("it is larger than {} MiB, the limit of a record file", kMaxRecordFileBytes >> 20));
  }
  std::string text(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) {
      if (used > kMaxRecordFileBytes) {
        refuse(path, kDoing,
               fmt::format("it is larger than {} MiB, the limit of a record file", kMaxRecordFileBytes >> 20));
      }
      text.resize(std::min(text.size() * 2, kMaxRecordFileBytes + 1));
    }
    const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      refuse(path, kDoing, std::strerror(errno));
    }
    if (n == 0) {
      break;
    }
    used += static_cast<std::size_t>(n);
  }
  text.resize(used);
  return text;
}

}  // namespace

BootRecord readRecordFile(const std::string& path) {
  const std::string text = readWhole(path);
  nlohmann::json document;
  // A key written twice in one object is refused: the parser would keep
  // the last and drop the other without a word.
  std::vector<std::vector<std::string>> keys;  // the keys of each object open, innermost last
  std::string twice;
  const nlohmann::json::parser_callback_t noKeyTwice = [&](int, nlohmann::json::parse_event_t event,
                                                           nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) {
      keys.emplace_back();
    } else if (event == Event::object_end && !keys.empty()) {
      keys.pop_back();
    } else if (event == Event::key && !keys.empty() && twice.empty()) {
      const std::string& key = parsed.get_ref<const std::string&>();
      auto& seen = keys.back();
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
        twice = key;
      } else {
        seen.push_back(key);
      }
    }
    return true;
  };
  try {
    document = nlohmann::json::parse(text, noKeyTwice);
  } catch (const nlohmann::json::parse_error& error) {
    // The parser's byte is the one it stopped at, counted from 1.
    const auto [line, column] = lineAndColumn(text, error.byte > 0 ? error.byte - 1 : 0);
    refuse(path, "not a boot record",
           text.empty() ? std::string("the file is empty")
                        : fmt::format("not JSON (it cannot be read from line {}, column {})", line, column));
  }
  if (!twice.empty()) {
    refuse(path, "not a boot record", fmt::format("the key '{}' is written twice in one object", printable(twice, 64)));
  }
  try {
    return fromJson(document);
  } catch (const std::exception& error) {
    std::string_view why = error.what();
    constexpr std::string_view kPrefix = "boot record: ";
    if (why.substr(0, kPrefix.size()) == kPrefix) {
      why.remove_prefix(kPrefix.size());
    }
    refuse(path, "not a boot record", std::string(why));
  }
}

namespace {

// An output file (or, with `folder`, an output folder): an existing one of
// its kind this process can write, or a new one in a folder that takes it.
// A new folder is made now: one whose parent looks writable may still not
// take it (/proc, a read-only file system), which is told before anything
// boots.
void checkOutput(const std::string& path, std::string_view what, bool folder) {
  const std::string doing = fmt::format("cannot write the {}", what);
  if (path.empty()) {
    throw RecordFileError(fmt::format("the {} {}path is empty", what, folder ? "folder " : ""));
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) {
      refuse(path, doing, fmt::format("it is {}", fileKindText(info.st_mode)));
    }
    if (::access(path.c_str(), folder ? W_OK | X_OK : W_OK) != 0) {
      refuse(path, doing, std::strerror(errno));
    }
    return;
  }
  if (errno != ENOENT) {
    refuse(path, doing, std::strerror(errno));
  }
  checkParentFolder(path, doing);
  if (folder && ::mkdir(path.c_str(), 0777) != 0) {
    refuse(path, doing, std::strerror(errno));
  }
}

}  // namespace

void checkOutputPath(const std::string& path, std::string_view what) { checkOutput(path, what, false); }

void checkOutputFolder(const std::string& path, std::string_view what) { checkOutput(path, what, true); }

namespace {

// Whether two paths name one file: the same file where both exist (hard
// links included), else the same path once made absolute and free of
// ".", ".." and symbolic links.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  if (::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0) {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  }
  std::error_code error;
  const auto x = std::filesystem::weakly_canonical(a, error);
  if (error) {
    return false;
  }
  const auto y = std::filesystem::weakly_canonical(b, error);
  return !error && x == y;
}

}  // namespace

void checkOutputsApart(const std::vector<NamedFile>& outputs, const std::vector<NamedFile>& inputs) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const NamedFile& out = outputs[i];
    const std::string doing = fmt::format("cannot write the {}", out.what);
    for (std::size_t k = 0; k < i; ++k) {
      if (sameFile(out.path, outputs[k].path)) {
        refuse(out.path, doing, fmt::format("it is the file the {} goes to", outputs[k].what));
      }
    }
    for (const NamedFile& in : inputs) {
      if (!in.path.empty() && sameFile(out.path, in.path)) {
        refuse(out.path, doing, fmt::format("it is the {} read", in.what));
      }
    }
  }
}

void writeRecordFile(const std::string& path, const BootRecord& record) {
  constexpr std::string_view kDoing = "cannot write the boot record";
  checkOutputPath(path, "boot record");
  // Opened without truncating and without blocking; only a regular file is
  // emptied and written.
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666));
  if (fd.get() < 0) {
    refuse(path, kDoing, std::strerror(errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    refuse(path, kDoing, std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    refuse(path, kDoing, fmt::format("it is {}", fileKindText(info.st_mode)));
  }
  if (::ftruncate(fd.get(), 0) != 0) {
    refuse(path, kDoing, std::strerror(errno));
  }
  const std::string text = compactJsonText(toJson(record)) + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      refuse(path, kDoing, std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (!fd.close()) {
    refuse(path, kDoing, std::strerror(errno));
  }
}

std::string hostRecordPath(const std::string& path) {
  const std::filesystem::path file(path);
  std::filesystem::path host = file;
  host.replace_filename(file.stem().string() + ".host" + file.extension().string());
  return host.string();
}

}  // namespace qor::emu::cli
