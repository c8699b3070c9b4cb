// The folder of the files a test program's rows name: made afresh under
// the temporary directory for this process, with a directory and a FIFO in
// it (files of the kinds a command must refuse without opening), and
// removed when the program ends.
#pragma once

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace qor::test {

class RowFolder {
 public:
  // `name` starts the folder's name; the process id ends it.
  explicit RowFolder(const std::string& name)
      : root_(std::filesystem::temp_directory_path() / fmt::format("{}-{}", name, ::getpid())) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "a-directory");
    ::mkfifo(path("fifo").c_str(), 0600);
  }
  ~RowFolder() {
    std::error_code error;
    std::filesystem::remove_all(root_, error);
  }
  RowFolder(const RowFolder&) = delete;
  RowFolder& operator=(const RowFolder&) = delete;

  [[nodiscard]] std::string path(const std::string& name) const { return (root_ / name).string(); }
  [[nodiscard]] const std::filesystem::path& root() const { return root_; }

  // A file of the folder holding exactly `text`.
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace qor::test
