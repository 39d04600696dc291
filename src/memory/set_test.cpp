/*
 * Checks a set end to end on real files: facts and instruction documents are written to disk, Load
 * turns them into a Set, and its prompt blocks, document paths and writes are compared with exact
 * text. A Set is a snapshot, so the tests of blocks save their facts and documents first and load
 * last. DocPath, WriteDoc and AppendDoc work on the disk when called, so their tests change files
 * around one loaded set, or use none. The environment switch belongs to the whole process, so the
 * fixture clears it after each test.
 */
#include "memory/set.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "base/path.h"
#include "base/strings.h"
#include "gtest/gtest.h"
#include "memory/internal.h"
#include "memory/test_util.h"
#include "memory/tools.h"

namespace tw::memory {
namespace {

namespace fs = std::filesystem;

// Passes no store to load(), so Load derives it from state_ and work_; facts saved through store_
// show up because both name the same place. The user's documents come from a separate data
// directory.
class SetTest : public MemoryTest {
 protected:
  SetTest() { fs::create_directories(work_); }
  // Runs even when an ASSERT ends a test early; a leftover value of "1" would load later sets
  // without memory.
  ~SetTest() override { unsetenv("TARNWICK_EXPERIMENT_NO_MEMORY"); }
  std::shared_ptr<const Set> load() { return Load(work_, state_, std::nullopt, tmp_.Join("data")); }
};

TEST_F(SetTest, PolicyBlockIsTheFixedText) {
  std::shared_ptr<const Set> s = load();
  const std::string policy = s->PolicyBlock();
  // The length and both ends stand in for the whole text, so a change of wording in the middle is
  // noticed when it alters the size.
  EXPECT_EQ(policy.size(), 481u);
  EXPECT_EQ(policy.rfind("# Memory\n\nThe latest host-generated `<session-context>` may contain pinned", 0), 0u);
  EXPECT_TRUE(HasSuffix(policy, "and archive facts that prove wrong with `forget`."));
  // No store and nothing loaded: no policy.
  EXPECT_EQ(Load(work_, "", std::nullopt)->PolicyBlock(), "");
  // With neither a user directory nor a documents directory, the result is empty rather than a
  // relative path.
  EXPECT_EQ(Load(work_, "", std::nullopt)->DocPath("user"), "");
}

TEST_F(SetTest, BlocksAndCompose) {
  WriteAll(JoinPath(work_, "AGENTS.md"), "Answer in French.\n");
  // The line break in the description and the spaces around the body are there on purpose: the
  // index must show "use tabs always" and the pinned block the trimmed body.
  ASSERT_TRUE(store_
                  .Save(Memory{.name = "tabs",
                               .title = "Prefers tabs",
                               .description = "use tabs\nalways",
                               .type = "user",
                               .activation = "pinned",
                               .body = " Tabs, not spaces. "})
                  .ok());
  // Two facts of one name in different scopes share an identity key, which is what marks the
  // global line of the index as overridden.
  ASSERT_TRUE(store_.Save(Memory{.name = "deploy", .description = "how we deploy", .body = "x"}).ok());
  ASSERT_TRUE(store_.Save(Memory{.name = "deploy", .description = "globally", .scope = "global", .body = "y"}).ok());
  std::shared_ptr<const Set> s = load();
  ASSERT_EQ(s->docs.size(), 1u);
  EXPECT_EQ(s->index,
            "- [deploy](project/deploy.md) — [project/project] how we deploy\n"
            "- [deploy](global/deploy.md) — [global/project] globally (overridden by project/deploy.md)\n"
            "- [Prefers tabs](project/tabs.md) — [project/user pinned] use tabs always\n");
  // Neither deploy fact is pinned, so they appear in the index part alone.
  EXPECT_EQ(s->BackgroundDataBlock(),
            "### Pinned preferences and feedback\n\n#### Prefers tabs (project/user)\n\nTabs, not spaces.\n\n"
            "### Background memory index\n\n" +
                std::string(TrimSpace(s->index)));
  const std::string docs = instruction::Block(s->docs);
  EXPECT_NE(docs.find("Answer in French."), std::string::npos);
  EXPECT_EQ(s->SystemBlock(), s->PolicyBlock() + "\n\n" + docs);
  EXPECT_EQ(s->StandingBlock(), docs);
  EXPECT_EQ(s->Block(), s->PolicyBlock() + "\n\n" + s->BackgroundDataBlock() + "\n\n" + docs);
  // Trailing line feeds of the prompt are dropped first, so exactly one blank line separates it
  // from the block.
  EXPECT_EQ(Compose("Base.\n\n\n", s.get()), "Base.\n\n" + s->SystemBlock());
  EXPECT_EQ(Compose(" \n", s.get()), s->SystemBlock());
  EXPECT_EQ(Compose("Base.", nullptr), "Base.");
  EXPECT_FALSE(s->Empty());
}

TEST_F(SetTest, TheExperimentSwitchKeepsOnlyInstructions) {
  WriteAll(JoinPath(work_, "AGENTS.md"), "Rules.\n");
  ASSERT_TRUE(store_.Save(Memory{.name = "n", .body = "x"}).ok());
  // "true" proves that the switch compares with exactly "1".
  for (const char* value : {"1", "true"}) {
    setenv("TARNWICK_EXPERIMENT_NO_MEMORY", value, 1);
    std::shared_ptr<const Set> s = load();
    const bool off = std::string_view(value) == "1";
    EXPECT_EQ(s->docs.size(), 1u) << value;
    EXPECT_EQ(s->PolicyBlock().empty(), off) << value;
    EXPECT_EQ(s->BackgroundDataBlock().empty(), off) << value;
    if (off) {
      EXPECT_EQ(s->SystemBlock(), instruction::Block(s->docs));
    }
    EXPECT_FALSE(s->Empty()) << value;
  }
}

TEST_F(SetTest, DocPathFindsTheFirstExistingName) {
  std::shared_ptr<const Set> s = load();
  EXPECT_EQ(s->DocPath("project"), JoinPath(work_, "AGENTS.md"));
  EXPECT_EQ(s->DocPath("local"), JoinPath(work_, "AGENTS.local.md"));
  EXPECT_EQ(s->DocPath("user"), JoinPath(tmp_.Join("data"), "AGENTS.md"));
  // The set loaded earlier is reused: the answer follows the files that exist now, not those at
  // load time.
  WriteAll(JoinPath(work_, "CLAUDE.md"), "c");
  EXPECT_EQ(s->DocPath("project"), JoinPath(work_, "CLAUDE.md"));
  WriteAll(JoinPath(work_, "AGENTS.md"), "a");
  WriteAll(JoinPath(work_, "TARNWICK.md"), "t");
  EXPECT_EQ(s->DocPath("project"), JoinPath(work_, "TARNWICK.md"));
}

TEST_F(SetTest, WriteDocOnlyWritesRecognisedFilesAndNeverThroughALink) {
  std::shared_ptr<const Set> s = load();
  const std::string agents = JoinPath(work_, "AGENTS.md");
  Result<std::string> w = s->WriteDoc(agents, "abc\n\n\n");
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_EQ(*w, agents);
  EXPECT_EQ(ReadAll(agents), "abc\n");
  // Relative to the process's working directory, the same file is accepted.
  const std::string old_cwd = fs::current_path();
  // The working directory is shared by the process, so the check before it is restored is an
  // EXPECT, which does not leave the test.
  fs::current_path(work_);
  EXPECT_TRUE(s->WriteDoc("AGENTS.md", "rel").ok());
  fs::current_path(old_cwd);
  EXPECT_EQ(ReadAll(agents), "rel\n");

  const std::string other = JoinPath(work_, "README.md");
  WriteAll(other, "keep");
  EXPECT_EQ(s->WriteDoc(other, "x").error().Message(),
            "refusing to write \"" + other + "\": not a recognized memory file");
  EXPECT_EQ(s->WriteDoc(" ", "x").error().Message(), "no path given");
  EXPECT_EQ(ReadAll(other), "keep");

  const std::string local = JoinPath(work_, "AGENTS.local.md");
  // The link has the name of a recognised document, so the name check passes and the refusal comes
  // from the link check.
  ASSERT_EQ(::symlink(other.c_str(), local.c_str()), 0);
  EXPECT_EQ(s->WriteDoc(local, "x").error().Message(), "refusing to write \"" + local + "\" through a symlink");
  EXPECT_EQ(AppendDoc(local, "x").Message(), "refusing to write \"" + local + "\" through a symlink");
  EXPECT_EQ(ReadAll(other), "keep");
}

TEST_F(SetTest, AppendDoc) {
  struct Case {
    std::string before;  // "<missing>": no file
    std::string note;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"<missing>", "note", "# Project memory\n\n## Notes\n\n- note\n"},
      {"<missing>", "  \n ", "<missing>"},
      {"", "two\n lines", "# Project memory\n\n## Notes\n\n- two lines\n"},
      {"# Doc\n\nText\n\n\n", "n", "# Doc\n\nText\n\n## Notes\n\n- n\n"},
      {"# Doc\n\n## Notes\n\n- a\n\n## Other\n\nx\n", "b", "# Doc\n\n## Notes\n\n- a\n- b\n\n## Other\n\nx\n"},
      {"## Notes\n- a\n", "b", "## Notes\n- a\n- b\n"},
      {"# Doc\n\n### Notes\n\n- a\n", "b", "# Doc\n\n### Notes\n\n- a\n\n- b\n"},
  };
  int i = 0;
  for (const Case& c : cases) {
    // Each case gets its own directory; for "<missing>" that directory does not exist either, so
    // AppendDoc has to create it.
    const std::string path = JoinPath(work_, "sub" + std::to_string(i++), "AGENTS.md");
    if (c.before != "<missing>") {
      fs::create_directories(Dir(path));
      WriteAll(path, c.before);
    }
    ASSERT_FALSE(AppendDoc(path, c.note)) << c.before;
    EXPECT_EQ(fs::exists(path) ? ReadAll(path) : "<missing>", c.after) << c.before;
  }
}

}  // namespace
}  // namespace tw::memory
