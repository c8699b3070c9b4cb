// The symbol reader and Debian's gdb read the same DWARF two independent
// ways: on every statement row of each image's line table, the file:line
// the reader gives an address is the one gdb's `info line *ADDR` gives it.
#include "Symbols/Symbols.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qor::test::crosscheck {
namespace {

namespace fs = std::filesystem;

// Standard output of a shell command; its standard error is dropped (gdb
// warns there about addresses at the end of a unit's ranges).
std::string outputOf(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  ::pclose(pipe);
  return out;
}

// A source file as the reader names it: relative to the source root where
// it lies inside it. gdb names some files by their absolute path.
std::string fromRoot(const std::string& file) {
  const std::string root = std::string(QOR_SOURCE_ROOT) + "/";
  return file.rfind(root, 0) == 0 ? file.substr(root.size()) : file;
}

struct Where {
  std::string file;
  std::uint32_t line = 0;
  bool operator==(const Where&) const = default;
};

struct GdbView {
  std::map<std::uint64_t, Where> lines;   // `info line *ADDR`
  std::set<std::uint64_t> statements;     // addresses of its own line table's statement rows
};

// gdb's answer to `info line *ADDR` for each address, and the statement
// rows of its own line table, from one batch run on the file alone. An
// address gdb knows no line of is absent.
GdbView gdbView(const std::string& file, const std::vector<std::uint64_t>& addresses) {
  const fs::path commands = fs::temp_directory_path() / fmt::format("qor-crosscheck-{}.gdb", ::getpid());
  {
    std::ofstream out(commands);
    out << "maint expand-symtabs\nmaint info line-table\n";
    for (const std::uint64_t a : addresses) out << fmt::format("echo @{:#x}\\n\ninfo line *{:#x}\n", a, a);
  }
  const std::string text = outputOf(fmt::format("gdb -batch -nx -q -x '{}' '{}'", commands.string(), file));
  fs::remove(commands);
  GdbView view;
  const std::regex marker(R"(^@0x([0-9a-f]+)$)");
  const std::regex tableRow(R"(^[0-9]+ +[0-9]+ +0x([0-9a-f]+) +Y)");
  const std::regex line(R"(^Line ([0-9]+) of \"([^\"]+)\")");
  std::istringstream in(text);
  std::string row;
  std::uint64_t at = 0;
  bool pending = false;
  std::smatch m;
  while (std::getline(in, row)) {
    if (!pending && at == 0 && std::regex_search(row, m, tableRow)) {
      view.statements.insert(std::stoull(m[1].str(), nullptr, 16));
    } else if (std::regex_match(row, m, marker)) {
      at = std::stoull(m[1].str(), nullptr, 16);
      pending = true;
    } else if (pending && std::regex_search(row, m, line)) {
      view.lines[at] = {fromRoot(m[2].str()), static_cast<std::uint32_t>(std::stoul(m[1].str()))};
      pending = false;
    }
  }
  return view;
}

struct ImageCase {
  const char* name;
  const char* file;
};

class ReaderAgreesWithGdb : public ::testing::TestWithParam<ImageCase> {};

// Every statement row's address: the reader's file:line is gdb's.
TEST_P(ReaderAgreesWithGdb, OnEveryStatementRowOfTheLineTable) {
  const auto object = emu::symbols::ObjectFile::read(GetParam().file);
  const auto table = emu::symbols::SymbolTable::read(object);
  // gdb sees the PE companion at its image base, the shared object at the
  // addresses it was linked at; the reader's addresses are image-relative.
  const std::uint64_t base = object.kind() == emu::symbols::ObjectKind::Pe ? object.imageBase() : 0;
  std::set<std::uint64_t> statements;
  for (const auto& row : table.lines()) {
    if (row.isStmt) statements.insert(row.address);
  }
  ASSERT_GE(statements.size(), 50u);
  std::vector<std::uint64_t> addresses;
  for (const std::uint64_t a : statements) addresses.push_back(a + base);
  const auto view = gdbView(GetParam().file, addresses);
  const auto& gdb = view.lines;
  ASSERT_GE(gdb.size(), statements.size() * 9 / 10) << "gdb answered for too few addresses";

  std::size_t differing = 0;
  std::size_t folded = 0;
  std::string first;
  for (const std::uint64_t a : statements) {
    // gdb folds the rows that repeat a line carrying discriminators (g++
    // gives each path through a loop's line its own) into the line's first
    // row: at such an address its own table holds no statement row, and it
    // names the row after the folded ones. Not a reading of the address
    // either side could be faulted for; left out, and kept to a fifth at most.
    if (!view.statements.contains(a + base)) {
      ++folded;
      continue;
    }
    const auto reader = table.lineAt(a);
    const auto said = gdb.find(a + base);
    const Where ours = reader ? Where{reader->file, reader->line} : Where{};
    const Where theirs = said == gdb.end() ? Where{} : said->second;
    if (ours == theirs) continue;
    if (++differing <= 10) {
      first += fmt::format("  {:#x}: reader {}:{}, gdb {}:{}\n", a, ours.file, ours.line, theirs.file, theirs.line);
    }
  }
  EXPECT_LE(folded * 5, statements.size()) << folded << " statement addresses gdb folded away";
  EXPECT_EQ(differing, 0u) << "of " << statements.size() << " statement addresses; the first:\n" << first;
}

INSTANTIATE_TEST_SUITE_P(Images, ReaderAgreesWithGdb,
                         ::testing::Values(ImageCase{"driver_companion", QOR_EFI_SYMBOLS},
                                           ImageCase{"platform_companion", QOR_PLATFORM_SYMBOLS},
                                           ImageCase{"host_image", QOR_HOST_IMAGE}),
                         [](const ::testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qor::test::crosscheck
