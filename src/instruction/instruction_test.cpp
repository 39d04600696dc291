/*
 * Runs the resolver on a temporary directory tree, and tests its path and line helpers on literal
 * strings. The fixture sets up a repository, a user directory and a home side by side, and Run
 * passes all three to ResolveWithHome, so results do not depend on the real home. Tests write
 * files, links or FIFOs first, then compare documents, expanded bodies and the order of diagnostic
 * codes. The final test uses no fixture and touches no files.
 */
#include "instruction/instruction.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/path.h"
#include "base/strings.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/temp_home.h"

namespace tw::instruction {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The repository gets an empty ".git" directory, which is enough for the search for a git root.
// The user directory lies outside the home, so the two act as separate import roots.
class InstructionTest : public ::testing::Test {
 protected:
  InstructionTest() : root_(tmp_.Join("repo")), user_(tmp_.Join("user")), home_(tmp_.Join("home")) {
    fs::create_directories(root_ + "/.git");
    fs::create_directories(user_);
    fs::create_directories(home_);
  }
  // Creates missing parent directories. Binary mode and a std::string keep each byte as given,
  // including NULs, which the encoding test needs.
  void Write(const std::string& path, const std::string& text) {
    fs::create_directories(Dir(path));
    std::ofstream(path, std::ios::binary) << text;
  }
  Resolution Run(const std::string& target) { return internal::ResolveWithHome(root_, target, user_, home_); }
  static std::vector<std::string> Codes(const Resolution& r) {
    std::vector<std::string> out;
    for (const Diagnostic& d : r.diagnostics) out.push_back(d.code);
    return out;
  }

  // Must be declared before the paths below, because members are initialised in declaration order
  // and those paths are built from it.
  testing::TempDir tmp_;
  std::string root_, user_, home_;
};

// The deepest file is written before the one in "src", so the expected order can only come from
// the walk down from the root.
TEST_F(InstructionTest, PrecedenceAndBlockHeadings) {
  Write(user_ + "/TARNWICK.md", "user rule\n");
  Write(root_ + "/AGENTS.md", "root rule\n");
  Write(root_ + "/src/ui/AGENTS.local.md", "\n  ui local rule  \n");
  Write(root_ + "/src/CLAUDE.md", "src rule");
  Resolution r = Run(root_ + "/src/ui");
  EXPECT_TRUE(r.diagnostics.empty());
  ASSERT_EQ(r.documents.size(), 4u);
  EXPECT_EQ(r.documents[0].scope, "user");
  EXPECT_EQ(r.documents[0].depth, -1);
  EXPECT_EQ(r.documents[1].scope, "project");
  EXPECT_EQ(r.documents[2].scope, "ancestor");
  EXPECT_EQ(r.documents[3].scope, "local");
  EXPECT_EQ(r.documents[3].depth, 2);
  EXPECT_EQ(r.documents[3].order, 3);
  EXPECT_EQ(Block(r.documents),
            "# Instructions\n\nStanding guidance resolved for this workspace and target path. Later entries are more "
            "specific and take precedence when rules conflict; the current user request still has highest "
            "priority.\n\n"
            "## user/TARNWICK.md (user)\n\nuser rule\n\n"
            "## workspace/AGENTS.md (project, applies to workspace)\n\nroot rule\n\n"
            "## workspace/src/CLAUDE.md (ancestor, applies to workspace/src)\n\nsrc rule\n\n"
            "## workspace/src/ui/AGENTS.local.md (local, applies to workspace/src/ui)\n\nui local rule");
  EXPECT_EQ(Block({}), "");
}

// Two kinds of duplicate: the root's AGENTS.md (priority 10) beats the user's copy (0), while
// TARNWICK.md and CLAUDE.md, one file under two names, tie at 10 and the first one read stays.
TEST_F(InstructionTest, DuplicatesKeepTheMostSpecific) {
  Write(user_ + "/AGENTS.md", "same text");
  Write(root_ + "/AGENTS.md", "same text");
  Write(root_ + "/CLAUDE.md", "other");
  fs::create_symlink("CLAUDE.md", root_ + "/TARNWICK.md");
  Resolution r = Run(root_);
  ASSERT_EQ(r.documents.size(), 2u);
  EXPECT_EQ(r.documents[0].path, root_ + "/TARNWICK.md");  // read first of the two linked names
  EXPECT_EQ(r.documents[1].path, root_ + "/AGENTS.md");
  EXPECT_EQ(r.documents[1].scope, "project");
}

TEST_F(InstructionTest, Imports) {
  // One import line for each outcome, in order: expanded, cycle, duplicate, outside, missing, and
  // a plain mention that is no import at all.
  Write(root_ + "/AGENTS.md", "top\n@docs/style.md\n@AGENTS.md\n@docs/style.md\n@../x.md\n@missing.md\n@name\n");
  Write(root_ + "/docs/style.md", "style <b>");
  // The file exists, so its rejection is due to where it lies and not to its absence.
  Write(tmp_.Join("x.md"), "outside");
  Resolution r = Run(root_);
  ASSERT_EQ(r.documents.size(), 1u);
  EXPECT_EQ(r.documents[0].body,
            "top\n<instruction-import path=\"docs/style.md\">\nstyle <b>\n</instruction-import>\n"
            "@AGENTS.md  <!-- skipped: import cycle -->\n"
            "@docs/style.md  <!-- skipped: duplicate import -->\n"
            "@../x.md  <!-- rejected: import_outside_source -->\n"
            "@missing.md\n@name");
  // Five lines were not expanded but only three codes appear: a duplicate is noted in the body
  // alone, and "@name" is ordinary text.
  EXPECT_THAT(Codes(r), ElementsAre("import_cycle", "import_outside_source", "import_unreadable"));
  EXPECT_EQ(r.diagnostics[1].path, "../x.md");
  EXPECT_EQ(r.diagnostics[1].line, 5);
  EXPECT_EQ(r.diagnostics[1].message, "rejected instruction import \"../x.md\" from \"" + root_ + "/AGENTS.md\"");
  ASSERT_EQ(r.documents[0].imports.size(), 1u);
  EXPECT_EQ(r.documents[0].imports[0].path, root_ + "/docs/style.md");
}

// AGENTS.md is expanded at depth 0, i1 to i4 at depths 1 to 4, and i5 reaches the limit at 5. Its
// text is included, but "@i6.md" stays a plain line, without a note or a diagnostic.
TEST_F(InstructionTest, ChainOfSixExpandsFive) {
  Write(root_ + "/AGENTS.md", "@i1.md");
  for (int i = 1; i <= 6; ++i) {
    Write(root_ + "/i" + std::to_string(i) + ".md",
          "level " + std::to_string(i) + "\n@i" + std::to_string(i + 1) + ".md");
  }
  Resolution r = Run(root_);
  ASSERT_EQ(r.documents.size(), 1u);
  EXPECT_EQ(r.documents[0].imports.size(), 5u);
  EXPECT_THAT(r.documents[0].body, HasSubstr("level 5\n@i6.md\n</instruction-import>"));
  EXPECT_THAT(r.documents[0].body, ::testing::Not(HasSubstr("level 6")));
  EXPECT_TRUE(r.diagnostics.empty());
}

// The same "~/.claude" import is accepted from the user's document and refused from the
// workspace's, whose only import root is the repository. The two links to secret.md cover both
// ways out: as an import, which leaves a note in the body, and as a document, which leaves only a
// diagnostic.
TEST_F(InstructionTest, UserImportsFromHomeAndLinksOutOfTheWorkspace) {
  Write(home_ + "/.claude/rules.md", "claude rules");
  Write(user_ + "/TARNWICK.md", "@~/.claude/rules.md");
  Write(root_ + "/AGENTS.md", "@~/.claude/rules.md\n@link.md");
  Write(tmp_.Join("secret.md"), "secret");
  fs::create_symlink(tmp_.Join("secret.md"), root_ + "/link.md");
  fs::create_symlink(tmp_.Join("secret.md"), root_ + "/CLAUDE.md");
  Resolution r = Run(root_);
  ASSERT_EQ(r.documents.size(), 2u);
  EXPECT_EQ(r.documents[0].body, "<instruction-import path=\".claude/rules.md\">\nclaude rules\n</instruction-import>");
  EXPECT_EQ(r.documents[1].body,
            "@~/.claude/rules.md  <!-- rejected: import_outside_source -->\n"
            "@link.md  <!-- rejected: import_symlink_escape -->");
  EXPECT_THAT(Codes(r), ElementsAre("import_outside_source", "import_symlink_escape", "document_symlink_escape"));
  for (const Document& d : r.documents) EXPECT_THAT(d.body, ::testing::Not(HasSubstr("secret")));
}

// Unreadable files are silent as documents but reported as imports. That is why the FIFO and the
// huge file at the root add no codes of their own, and the two import lines in TARNWICK.md add one
// each.
TEST_F(InstructionTest, FifosHugeFilesAndEncodings) {
  ASSERT_EQ(::mkfifo((root_ + "/AGENTS.md").c_str(), 0644), 0);
  {
    std::ofstream big(root_ + "/CLAUDE.md");
    big << "huge";
    // Seeking past the end makes a file of 52428801 bytes, far over the limit of 1048576, while
    // writing only a few of them.
    big.seekp(50 << 20);
    big << "x";
  }
  ASSERT_EQ(::mkfifo((root_ + "/pipe.md").c_str(), 0644), 0);
  Write(root_ + "/TARNWICK.md", "@pipe.md\n@CLAUDE.md");
  // "hi" in little-endian UTF-16 after its byte order mark. The length of 6 is given because the
  // string would otherwise end at the first NUL.
  Write(root_ + "/AGENTS.local.md", std::string("\xFF\xFE"
                                                "h\0i\0",
                                                6));
  // An empty file in the target directory must yield neither a document nor a diagnostic.
  Write(root_ + "/empty/AGENTS.md", "");
  Resolution r = Run(root_ + "/empty");
  ASSERT_EQ(r.documents.size(), 2u);
  EXPECT_EQ(r.documents[0].body, "@pipe.md\n@CLAUDE.md");
  EXPECT_EQ(r.documents[1].body, "hi");
  EXPECT_THAT(Codes(r), ElementsAre("import_unreadable", "import_unreadable"));
}

TEST_F(InstructionTest, RootsAndTargets) {
  Write(root_ + "/AGENTS.md", "root");
  Write(root_ + "/sub/AGENTS.md", "sub");
  // No root: the nearest git root above the target.
  Resolution found = internal::ResolveWithHome("", root_ + "/sub", "", home_);
  ASSERT_EQ(found.documents.size(), 2u);
  EXPECT_EQ(found.documents[0].directory, root_);
  // A target outside the root: one diagnostic, the root's documents alone.
  Resolution outside = Run(tmp_.Join("elsewhere"));
  EXPECT_THAT(Codes(outside), ElementsAre("target_outside_workspace"));
  ASSERT_EQ(outside.documents.size(), 1u);
  EXPECT_EQ(outside.documents[0].body, "root");
  // No git root at all: the target is the root.
  const std::string lone = tmp_.Join("lone");
  // This directory is beside the repository, not in it. The search climbs past the temporary
  // directory too, so the case relies on no ".git" being found further up.
  Write(lone + "/AGENTS.md", "lone");
  Resolution alone = internal::ResolveWithHome("", lone, "", home_);
  ASSERT_EQ(alone.documents.size(), 1u);
  EXPECT_EQ(alone.documents[0].scope, "project");
}

// An empty optional marks a line that must not be taken as an import. The rejected lines lack a
// separator or dot, do not start with "@", or contain a space or tab.
TEST(InstructionParse, ImportLines) {
  struct Case {
    std::string line;
    std::optional<std::string> target;
  };
  const std::vector<Case> cases = {
      {"@docs/style.md", "docs/style.md"},
      {"  @../shared.md  ", "../shared.md"},
      {"@a\\b", "a\\b"},
      {"@name", std::nullopt},
      {"@", std::nullopt},
      {"see @x.md", std::nullopt},
      {"@x.md more", std::nullopt},
      {"@x\t.md", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string target;
    const bool ok = internal::parseImportTarget(c.line, &target);
    EXPECT_EQ(ok, c.target.has_value()) << c.line;
    if (ok) {
      EXPECT_EQ(target, *c.target);
    }
  }
  EXPECT_THAT(internal::directoryChain("/r", "/r/a/b"), ElementsAre("/r", "/r/a", "/r/a/b"));
  EXPECT_THAT(internal::directoryChain("/r", "/x"), ElementsAre("/r"));
  EXPECT_TRUE(internal::pathWithin("/r", "/r"));
  // Both strings start with "/r", so a plain prefix test would wrongly accept this pair.
  EXPECT_FALSE(internal::pathWithin("/rx", "/r"));
  EXPECT_THAT(internal::userInstructionImportRoots("/u", "/h"),
              ElementsAre("/u", "/h/.tarnwick", "/h/.agents", "/h/.agent", "/h/.claude"));
}

}  // namespace
}  // namespace tw::instruction
