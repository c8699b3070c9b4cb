// The DWARF reader on the images the build writes: the PE image's debug
// companion (clang, DWARF 4, link-time optimised, so most functions are
// inlined into the entry point) and the host image (the host compiler's
// DWARF 5). What it says is checked against the source files themselves:
// a function's code maps to lines of that function's body.
#include "SourceLines.h"
#include "Symbols/Companion.h"
#include "Symbols/Symbols.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace qor::emu::symbols {
namespace {

namespace fs = std::filesystem;

using test::bodyOf;

struct Image {
  const char* name;
  const char* path;  // the file whose DWARF is read
};

const Image kImages[] = {{"Efi", QOR_EFI_IMAGE}, {"Host", QOR_HOST_IMAGE}};

SymbolTable tableOf(const Image& image) {
  const fs::path path = std::string(image.name) == "Efi" ? companionPathFor(image.path) : fs::path(image.path);
  return SymbolTable::read(ObjectFile::read(path));
}

class SymbolTableTest : public ::testing::TestWithParam<Image> {};

// The driver's functions: where their code starts (out-of-line or
// inlined), the reader names the function, its file and a line of its body.
TEST_P(SymbolTableTest, FunctionsMapToLinesOfTheirBodies) {
  const SymbolTable table = tableOf(GetParam());
  const std::string file = "Feature/QorCpuVrDxe/QorCpuVrDxe.cpp";
  for (const std::string function : {"QorCpuVrDxeEntryPoint", "QorCpuVrGetVrSettingList", "QorCpuVrGetVersion"}) {
    SCOPED_TRACE(function);
    const auto [first, last] = bodyOf(file, function);
    ASSERT_GT(first, 0u);
    const auto& all = table.functions();
    const auto it = std::find_if(all.begin(), all.end(), [&](const FunctionRange& f) { return f.name == function; });
    ASSERT_NE(it, all.end());
    EXPECT_LT(it->start, it->end);
    std::size_t rows = 0;
    for (std::uint64_t a = it->start; a < it->end; ++a) {
      const auto where = table.symbolize(a);
      ASSERT_TRUE(where.has_value()) << a;
      // Code of a function inlined into it, or generated for no line.
      if (where->function != function || where->line == 0) continue;
      EXPECT_EQ(where->file, file) << a;
      EXPECT_GE(where->line, first) << a;
      EXPECT_LE(where->line, last) << a;
      ++rows;
    }
    EXPECT_GT(rows, 0u);
  }
}

// Every row of the line table names a file of the repository (by its path
// from the root) or an absolute one, and a line that file has.
TEST_P(SymbolTableTest, EveryRowNamesALineOfAnExistingFile) {
  const SymbolTable table = tableOf(GetParam());
  ASSERT_GT(table.lines().size(), 100u);
  std::map<std::string, std::size_t> lengths;
  for (const std::string& file : table.files()) {
    SCOPED_TRACE(file);
    const fs::path path = fs::path(file).is_absolute() ? fs::path(file) : fs::path(QOR_SOURCE_ROOT) / file;
    ASSERT_TRUE(fs::exists(path));
    std::ifstream in(path);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    lengths[file] = n;
  }
  EXPECT_TRUE(lengths.contains("Feature/QorCpuVrDxe/QorCpuVrDxe.cpp"));
  EXPECT_TRUE(lengths.contains("Kit/Library/UefiDriverEntryPoint/DriverEntryPoint.cpp"));
  std::uint64_t previous = 0;
  for (const LineEntry& row : table.lines()) {
    EXPECT_GE(row.address, previous);
    previous = row.address;
    if (row.file.empty()) continue;
    EXPECT_LE(row.line, lengths[row.file]) << row.file;
  }
  EXPECT_TRUE(std::any_of(table.lines().begin(), table.lines().end(), [](const LineEntry& r) { return r.isStmt; }));
}

// From inside the driver's entry point the chain of inlined calls leads out
// to the image's entry, each caller at the line of its call.
TEST_P(SymbolTableTest, EntryPointChainEndsAtTheImageEntry) {
  const SymbolTable table = tableOf(GetParam());
  const auto& all = table.functions();
  const auto it = std::find_if(all.begin(), all.end(),
                               [](const FunctionRange& f) { return f.name == "QorCpuVrDxeEntryPoint"; });
  ASSERT_NE(it, all.end());
  const auto chain = table.inlineChain(it->start);
  // Innermost first: what the entry point inlined at its first
  // instruction, then the entry point itself.
  const auto self = std::find_if(chain.begin(), chain.end(),
                                 [](const SourceLocation& l) { return l.function == "QorCpuVrDxeEntryPoint"; });
  ASSERT_NE(self, chain.end());
  if (self != chain.begin()) {
    const auto [first, last] = bodyOf("Feature/QorCpuVrDxe/QorCpuVrDxe.cpp", "QorCpuVrDxeEntryPoint");
    EXPECT_EQ(self->file, "Feature/QorCpuVrDxe/QorCpuVrDxe.cpp");
    EXPECT_GE(self->line, first);
    EXPECT_LE(self->line, last);
  }
  if (it->inlined) {
    // Inlined into the glue that the image's entry calls.
    ASSERT_GE(chain.size(), 3u);
    EXPECT_EQ(chain.back().function, "_ModuleEntryPoint");
    EXPECT_EQ(chain.back().file, "Kit/Library/UefiDriverEntryPoint/DriverEntryPoint.cpp");
    const auto [first, last] = bodyOf(chain.back().file, "_ModuleEntryPoint");
    EXPECT_GE(chain.back().line, first);
    EXPECT_LE(chain.back().line, last);
    EXPECT_EQ(chain[chain.size() - 2].file, "Feature/QorCpuVrDxe/AutoGen.cpp");
    EXPECT_EQ(table.outerFunctionAt(it->start)->name, "_ModuleEntryPoint");
  } else {
    EXPECT_EQ(chain.end() - self, 1);
    EXPECT_EQ(table.outerFunctionAt(it->start)->name, "QorCpuVrDxeEntryPoint");
  }
  // Outside every function: nothing.
  EXPECT_FALSE(table.symbolize(0).has_value());
  EXPECT_TRUE(table.inlineChain(0).empty());
}

INSTANTIATE_TEST_SUITE_P(Images, SymbolTableTest, ::testing::ValuesIn(kImages),
                         [](const auto& info) { return std::string(info.param.name); });

// The shipped image has no DWARF: an empty table, not an error.
TEST(SymbolTableShippedImageTest, ImageWithoutDebugInformationGivesAnEmptyTable) {
  const SymbolTable table = SymbolTable::read(ObjectFile::read(QOR_EFI_IMAGE));
  EXPECT_TRUE(table.empty());
  EXPECT_FALSE(table.symbolize(0x1000).has_value());
}

}  // namespace
}  // namespace qor::emu::symbols
