/*
 * Tests the natural order on pairs of names and the search on a small tree in the test's temporary
 * folder. The tree mixes matching, ignored and hidden entries, so a single query shows grouping
 * and skipping together.
 */
#include "fileref/fileref.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tw::fileref {
namespace {

namespace fs = std::filesystem;

TEST(NaturalLess, DigitsByValueCaseIgnored) {
  EXPECT_TRUE(NaturalLess("file2", "file10"));
  EXPECT_FALSE(NaturalLess("file10", "file2"));
  EXPECT_TRUE(NaturalLess("Alpha", "beta"));
  EXPECT_TRUE(NaturalLess("a", "ab"));
  // The values 1 and 2 decide, not the longer run.
  EXPECT_TRUE(NaturalLess("x01", "x2"));
  EXPECT_FALSE(NaturalLess("same", "same"));
}

TEST(Search, GroupsLimitsAndSkippedFolders) {
  // The process id keeps parallel runs apart, and the removal clears what an aborted run left.
  fs::path root = fs::path(::testing::TempDir()) / ("tw-fileref-" + std::to_string(getpid()));
  fs::remove_all(root);
  for (auto d : {"src/main", "lib/mainline", "node_modules/main", ".git/main", "docs"})
    fs::create_directories(root / d);
  for (auto f : {"src/main.cpp", "docs/domain.md", "src/main/x.txt", ".mainrc", "node_modules/main/main.js"}) {
    std::ofstream(root / f) << "";
  }
  std::vector<SearchResult> r = Search(root.string(), " MAIN ", 20);
  std::vector<std::string> paths;
  for (auto& x : r) paths.push_back(x.Path + (x.IsDir ? "/" : ""));
  // Folders lead although "docs" is walked first. "domain" matches as it contains "main", and
  // x.txt is found through its folder alone.
  EXPECT_EQ(paths, (std::vector<std::string>{"lib/mainline/", "src/main/", "docs/domain.md", "src/main.cpp",
                                             "src/main/x.txt"}));
  // Both places go to the two folders, leaving none for files.
  EXPECT_EQ(Search(root.string(), "main", 2).size(), 2u);
  EXPECT_TRUE(Search(root.string(), "m", 20).empty());
  EXPECT_TRUE(Search(root.string(), "src/m", 20).empty());
  EXPECT_TRUE(Search(root.string(), "main", 0).empty());
  // The leading dot admits hidden entries and belongs to the searched text, so "main.cpp" no
  // longer matches.
  std::vector<SearchResult> hidden = Search(root.string(), ".main", 20);
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_EQ(hidden[0].Path, ".mainrc");
  fs::remove_all(root);
}

}  // namespace
}  // namespace tw::fileref
