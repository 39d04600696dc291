#include "fileref/fileref.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tw::fileref {
namespace {

namespace fs = std::filesystem;

TEST(NaturalLess, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  } cases[] = {
      {"file2", "file10", true}, {"file10", "file2", false},
      {"a1", "a01", true},       {"a01", "a1", false},
      {"1abc", "abc", true},     {"abc", "1abc", false},
      {"a1", "a_b", true},       {"abc", "abcd", true},
      {"abcd", "abc", false},    {"File", "file", false},
      {"file", "File", false},   {"Alpha", "beta", true},
      {"x٣", "x4", true},        {"x4", "x٣", false},
      {"ÉCOLE", "école", false}, {"n99999999999999999999", "n9223372036854775807", false},
  };
  for (const Case& c : cases) EXPECT_EQ(NaturalLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("tw-fileref-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void file(const std::string& rel) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << "x";
  }
  std::vector<std::string> search(std::string_view q, int limit = 20) {
    std::vector<std::string> out;
    for (const SearchResult& r : Search(root_.string(), q, limit)) out.push_back(r.Path + (r.IsDir ? "/" : ""));
    return out;
  }
  fs::path root_;
};

TEST_F(SearchTest, GroupsOrderAndQueryForms) {
  file("src/index.txt");
  file("lib/src.txt");
  file("lib/src10.txt");
  file("lib/src2.txt");
  EXPECT_EQ(search(" SRC "),
            (std::vector<std::string>{"src/", "lib/src2.txt", "lib/src10.txt", "lib/src.txt", "src/index.txt"}));
  EXPECT_EQ(search("src"), search(" SRC "));
  EXPECT_TRUE(search("s").empty());
  EXPECT_TRUE(search("src/index").empty());
  EXPECT_TRUE(search("a\\b").empty());
  EXPECT_TRUE(search("src", 0).empty());
  EXPECT_TRUE(Search((root_ / "missing").string(), "src", 20).empty());
}

TEST_F(SearchTest, SkippedFoldersHiddenEntriesAndLinks) {
  file("build/build.txt");
  file("pkg/build/build2.txt");
  file("bin/tool.txt");
  file("tools/bin/tool.txt");
  file(".git/config.env");
  file(".env");
  file("sub/.env");
  file("node_modules/x/node.txt");
  file("a/.DS_Store");
  file("a/Thumbs.db");
  fs::create_symlink(root_ / "tools", root_ / "toollink");
  fs::create_symlink(root_ / "tools/bin/tool.txt", root_ / "tool-file-link");
  EXPECT_TRUE(search("build").empty());
  EXPECT_EQ(search("tool"), (std::vector<std::string>{"tools/", "tools/bin/tool.txt"}));
  EXPECT_EQ(search(".env"), (std::vector<std::string>{".env", "sub/.env"}));
  EXPECT_TRUE(search("node").empty());
  EXPECT_TRUE(search(".ds_store").empty());
  EXPECT_TRUE(search("thumbs").empty());
}

TEST_F(SearchTest, FolderCapAndLimit) {
  for (int i = 1; i <= 8; ++i) file("dir" + std::to_string(i) + "/dirfile" + std::to_string(i) + ".txt");
  std::vector<std::string> r = search("dir");
  ASSERT_EQ(r.size(), 13u);
  EXPECT_EQ(r[0], "dir1/");
  EXPECT_EQ(r[4], "dir5/");
  EXPECT_EQ(r[5], "dir1/dirfile1.txt");
  EXPECT_EQ(search("dir", 3), (std::vector<std::string>{"dir1/", "dir2/", "dir3/"}));
}

TEST_F(SearchTest, WalkStopsAtTenThousandEntries) {
  // Byte order puts "a" first: 10,000 entries there use up the walk, so the
  // match in "b" is never visited; with two fewer it is.
  fs::create_directories(root_ / "a");
  for (int i = 0; i < 9999; ++i) std::ofstream(root_ / "a" / ("f" + std::to_string(i))) << "";
  file("b/needle.txt");
  EXPECT_TRUE(search("needle").empty());
  fs::remove(root_ / "a" / "f0");
  fs::remove(root_ / "a" / "f1");
  EXPECT_EQ(search("needle"), (std::vector<std::string>{"b/needle.txt"}));
}

}  // namespace
}  // namespace tw::fileref
