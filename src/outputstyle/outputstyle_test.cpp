/*
 * Tests the style lookup against folders in a temporary directory, from the built-ins alone to
 * files that override one another. The fixture writes the style files and supplies the folder
 * list, so the user's own styles do not affect the results. The folder order itself is checked on
 * plain strings.
 */
#include "outputstyle/outputstyle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_home.h"

namespace tw::outputstyle {
namespace {

class OutputStyleTest : public ::testing::Test {
 protected:
  // Creates the parent folders as needed. The temporary stream closes at the end of its statement,
  // so the file is complete when a test reads it.
  void Write(const std::string& rel, const std::string& text) {
    const std::filesystem::path p = std::filesystem::path(root_.path()) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // Hides the namespace's Dirs inside the fixture, which would read the real environment and
  // current directory.
  std::vector<std::string> Dirs(bool with_home = true) const {
    return DirsFor(with_home ? root_.path() + "/home" : "", "", root_.path() + "/proj");
  }
  testing::TempDir root_;
};

TEST_F(OutputStyleTest, BuiltinsAndNames) {
  ASSERT_EQ(Builtins().size(), 3u);
  for (const OutputStyle& s : Builtins()) {
    EXPECT_TRUE(s.builtin && s.keep_coding) << s.name;
    EXPECT_TRUE(s.body.starts_with("Communication style — ")) << s.name;
  }
  // Blank names and "default" in any letter case, even padded, select nothing.
  for (std::string_view none : {"", "   ", "default", "  DEFAULT "}) EXPECT_FALSE(Resolve(none, Dirs()).second) << none;
  auto [s, ok] = Resolve(" Concise ", Dirs());
  ASSERT_TRUE(ok);
  EXPECT_EQ(s.name, "concise");
  EXPECT_TRUE(s.builtin);
  EXPECT_FALSE(Resolve("nosuch", Dirs()).second);
  const std::vector<OutputStyle> all = List(Dirs());
  // No style folder exists yet, and missing ones are skipped, so just the built-ins remain.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "concise");
  EXPECT_EQ(all[2].name, "learning");
}

TEST_F(OutputStyleTest, FilesReplaceAndFollowPrecedence) {
  Write("proj/.tarnwick/output-styles/concise.md", "Short answers.\n");
  Write("proj/.claude/output-styles/Pirate.md", "---\nname: Pirate\ndescription: arr\n---\nOld body\n");
  // Has no name field, so it is called "pirate" after its file, and the project's files of that
  // name replace it.
  Write("home/.tarnwick/output-styles/pirate.md", "---\nkeep-coding-instructions: off\n---\nHome body\n");
  // Wins over .claude because .agents comes later. "maybe" is not a word for false, so the base
  // prompt is kept.
  Write("proj/.agents/output-styles/PIRATE.md", "---\nname: PIRATE\nkeep-coding-instructions: maybe\n---\nNew body\n");
  // Sorts after concise.md and would replace it if a blank body counted.
  Write("proj/.tarnwick/output-styles/empty.md", "---\nname: concise\n---\n  \n");
  // The suffix is matched with its letter case, so ".MD" is not a style file.
  Write("proj/.tarnwick/output-styles/upper.MD", "ignored\n");

  auto [concise, ok] = Resolve("concise", Dirs());
  ASSERT_TRUE(ok);
  EXPECT_FALSE(concise.builtin);
  EXPECT_TRUE(concise.keep_coding);
  EXPECT_EQ(concise.body, "Short answers.");
  EXPECT_EQ(Apply("base", concise), "base\n\nShort answers.");

  auto [pirate, found] = Resolve("pirate", Dirs());
  ASSERT_TRUE(found);
  EXPECT_EQ(pirate.name, "PIRATE");  // the later folder's, with its letter case
  EXPECT_EQ(pirate.body, "New body");
  EXPECT_TRUE(pirate.keep_coding);
  EXPECT_FALSE(Resolve("upper", Dirs()).second);

  std::vector<std::string> names;
  for (const OutputStyle& s : List(Dirs())) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"PIRATE", "concise", "explanatory", "learning"}));
}

TEST_F(OutputStyleTest, KeepCodingAndApply) {
  Write("home/.claude/output-styles/terse.md", "---\nkeep-coding-instructions: off\n---\nBody alone\n");
  auto [s, ok] = Resolve("terse", Dirs());
  ASSERT_TRUE(ok);
  EXPECT_FALSE(s.keep_coding);
  EXPECT_EQ(Apply("base", s), "Body alone");
  // With TARNWICK_HOME set the home folders are not searched.
  EXPECT_FALSE(Resolve("terse", DirsFor(root_.path() + "/home", "/x", root_.path() + "/proj")).second);
  // An unknown home likewise leaves only the project folders.
  EXPECT_FALSE(Resolve("terse", Dirs(false)).second);

  OutputStyle keep;
  // Padded on purpose: Apply trims the body itself.
  keep.body = " body ";
  EXPECT_EQ(Apply("base", keep), "base\n\nbody");
  EXPECT_EQ(Apply("  ", keep), "body");
  OutputStyle blank;
  blank.body = " \n";
  EXPECT_EQ(Apply("base", blank), "base");
}

TEST(OutputStyleDirsTest, Order) {
  EXPECT_EQ(
      DirsFor("/h", "", "/p"),
      (std::vector<std::string>{"/h/.claude/output-styles", "/h/.agent/output-styles", "/h/.agents/output-styles",
                                "/h/.tarnwick/output-styles", "/p/.claude/output-styles", "/p/.agent/output-styles",
                                "/p/.agents/output-styles", "/p/.tarnwick/output-styles"}));
  // Any TARNWICK_HOME value drops the four home folders and leaves the project's four.
  EXPECT_EQ(DirsFor("/h", "/t", "/p").size(), 4u);
}

}  // namespace
}  // namespace tw::outputstyle
