// The lcov tracefile and the line coverage of the images' own line tables.
#include "Coverage/LineCoverage.h"
#include "Symbols/Symbols.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qor::test {
namespace {

using emu::coverage::FileCoverage;

TEST(LcovTracefile, WritesEachFileWithItsFunctionsAndLinesAndTheirTotals) {
  const std::vector<FileCoverage> files = {
      {"Feature/A.cpp", {{3, true}, {5, false}, {9, true}}, {{"Alpha", 3, true}, {"Beta", 9, false}}, {}},
      {"/abs/B.h", {{7, false}}, {}, {}},
  };
  EXPECT_EQ(emu::coverage::lcovTracefile(files, "efi", "/src/root"),
            "TN:efi\nSF:/src/root/Feature/A.cpp\n"
            "FN:3,Alpha\nFN:9,Beta\nFNDA:1,Alpha\nFNDA:0,Beta\nFNF:2\nFNH:1\n"
            "DA:3,1\nDA:5,0\nDA:9,1\nLF:3\nLH:2\nend_of_record\n"
            "TN:efi\nSF:/abs/B.h\nFNF:0\nFNH:0\nDA:7,0\nLF:1\nLH:0\nend_of_record\n");
}

TEST(CoverageDifferences, ListsOnlyLinesBothHaveThatOneExecuted) {
  // Line 2: the efi image passed over its code. Line 5: the host image's
  // only code for it is a copy no boot entered, no difference.
  const std::vector<FileCoverage> efi = {{"A.cpp", {{1, true}, {2, false}, {3, true}, {5, true}}, {}, {1, 2, 3, 5}},
                                         {"OnlyEfi.cpp", {{1, true}}, {}, {1}}};
  const std::vector<FileCoverage> host = {{"A.cpp", {{1, true}, {2, true}, {4, false}, {5, false}}, {}, {1, 2, 4}}};
  const auto differences = emu::coverage::coverageDifferences(efi, host);
  ASSERT_EQ(differences.size(), 1u);
  EXPECT_EQ(differences[0].file, "A.cpp");
  EXPECT_EQ(differences[0].line, 2u);
  EXPECT_FALSE(differences[0].firstExecuted);
}

class ImageLineCoverage : public ::testing::TestWithParam<const char*> {};

// On the images the build writes: every watched address is a statement's
// start of a source line, a reached address marks its lines executed and
// the function holding it, and nothing else.
TEST_P(ImageLineCoverage, ReachedAddressMarksItsLinesAndFunctionOnly) {
  std::string path = GetParam();
  if (path.ends_with(".efi")) path = path.substr(0, path.size() - 4) + ".debug";
  const auto table = emu::symbols::SymbolTable::read(emu::symbols::ObjectFile::read(path));
  const auto watched = emu::coverage::watchedAddresses(table);
  ASSERT_FALSE(watched.empty());
  EXPECT_TRUE(std::is_sorted(watched.begin(), watched.end()));

  const auto entry = std::find_if(table.functions().begin(), table.functions().end(),
                                  [](const auto& f) { return f.name == "QorCpuVrDxeEntryPoint"; });
  ASSERT_NE(entry, table.functions().end());
  const auto first = std::lower_bound(watched.begin(), watched.end(), entry->start);
  ASSERT_NE(first, watched.end());
  const auto location = table.lineAt(*first);
  ASSERT_TRUE(location);

  const auto none = emu::coverage::lineCoverage(table, {});
  const auto one = emu::coverage::lineCoverage(table, {*first});
  std::size_t executedLines = 0;
  for (const FileCoverage& file : none) {
    for (const auto& [line, executed] : file.lines) EXPECT_FALSE(executed) << file.file << ":" << line;
  }
  bool sawDriver = false;
  std::size_t executedFunctions = 0;
  for (const FileCoverage& file : one) {
    sawDriver = sawDriver || file.file == "Feature/QorCpuVrDxe/QorCpuVrDxe.cpp";
    for (const auto& [line, executed] : file.lines) executedLines += executed ? 1 : 0;
    for (const auto& function : file.functions) {
      // The reached address lies in the entry point and in every function
      // whose code (out-of-line or an inlined copy) holds it.
      bool holds = false;
      for (const auto& range : table.functions()) {
        holds = holds || (range.name == function.name && *first >= range.start && *first < range.end);
      }
      EXPECT_EQ(function.executed, holds) << function.name;
      executedFunctions += function.executed ? 1 : 0;
    }
  }
  EXPECT_TRUE(sawDriver);
  EXPECT_GE(executedFunctions, 1u);
  EXPECT_GE(executedLines, 1u);
  const auto driver = std::find_if(one.begin(), one.end(), [&](const FileCoverage& f) { return f.file == location->file; });
  ASSERT_NE(driver, one.end());
  EXPECT_TRUE(driver->lines.at(location->line));
}

INSTANTIATE_TEST_SUITE_P(Images, ImageLineCoverage, ::testing::Values(QOR_EFI_IMAGE, QOR_HOST_IMAGE));

}  // namespace
}  // namespace qor::test
