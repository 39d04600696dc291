/*
 * Tests the rendered text of a skill file and the store's create, update and delete on real files.
 * RenderSkillFile is called directly, while the MutateTest fixture gives each test its own home
 * and project folder and builds stores over them. Many checks compare whole error messages, so a
 * changed wording shows up here. Files that a test writes past the store need an Invalidate before
 * the store is asked again.
 */
#include "skill/mutate.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/path.h"
#include "skill/store.h"
#include "testing/temp_home.h"

namespace tw::skill {
namespace {

namespace fs = std::filesystem;

// The helper returns a value, so it uses EXPECT; ASSERT works only in functions returning void.
mode_t modeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(RenderSkillFileTest, Cases) {
  // Run mode "inline" drops the model, effort, tools and read-only flag although they are given,
  // and "Manual" is written in lower case.
  EXPECT_EQ(
      RenderSkillFile("lint", "Lint it", "Run it.\n\n  \n", "inline", "gpt-5", "high", {"grep"}, true, "", "Manual"),
      "---\nname: lint\ndescription: Lint it\ninvocation: manual\n---\n\nRun it.\n");
  // The blank tool entry and the empty effort vanish, " m1 " and " teal " are trimmed, and "auto"
  // writes no invocation key.
  EXPECT_EQ(RenderSkillFile("rev", "Reviews: code", "Body", "subagent", " m1 ", "", {" read_file ", " ", "grep"}, true,
                            " teal ", "auto"),
            "---\nname: rev\ndescription: \"Reviews: code\"\ncolor: teal\nrunAs: subagent\nmodel: m1\nread-only: "
            "true\nallowed-tools: [read_file, grep]\n---\n\nBody\n");
}

class MutateTest : public ::testing::Test {
 protected:
  void SetUp() override { ws_ = fs::canonical(ws_dir_.path()).string(); }
  std::shared_ptr<Store> store(Options o = {}) {
    // Only empty folders are filled in, so a test may set its own.
    if (o.HomeDir.empty()) o.HomeDir = home_.home();
    if (o.DataHome.empty()) o.DataHome = home_.data_home();
    if (o.ProjectRoot.empty() && !no_project_) o.ProjectRoot = ws_;
    o.Stderr = [](std::string_view) {};
    return Store::New(std::move(o));
  }
  testing::TempHome home_;
  testing::TempDir ws_dir_;
  std::string ws_;
  // Set before calling store() to get one without a project; otherwise an empty ProjectRoot would
  // be replaced by ws_.
  bool no_project_ = false;
};

TEST_F(MutateTest, CreateInTheScopesFolder) {
  auto s = store();
  Result<std::string> p = s->Create("notes", "project");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(*p, ws_ + "/.tarnwick/skills/notes/SKILL.md");
  // Create sets both modes explicitly, so these values do not depend on the umask of the test run.
  EXPECT_EQ(modeOf(Dir(*p)), 0755u);
  EXPECT_EQ(modeOf(*p), 0644u);
  EXPECT_EQ(s->Load(Background(), "notes")->Description, "One-liner — what does this skill do?");
  Result<std::string> again = s->CreateWithContent("notes", "project", "x");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "skill \"notes\" already exists at " + *p);
  // "custom" is not the project scope, so the file goes to the global folder and loads with scope
  // "global".
  Result<std::string> custom = s->CreateWithContent("team", "custom", "---\ndescription: t\n---\n");
  ASSERT_TRUE(custom.ok());
  EXPECT_EQ(*custom, home_.data_home() + "/skills/team/SKILL.md");
  EXPECT_EQ(s->Load(Background(), "team")->Scope, "global");
  // A folder without a SKILL.md takes one.
  fs::create_directories(ws_ + "/.tarnwick/skills/empty");
  EXPECT_TRUE(s->CreateWithContent("empty", "project", "---\ndescription: e\n---\n").ok());
  // A leading dot, a blank and the empty name are each refused before any folder is made.
  for (const char* bad : {".hidden", "a b", ""}) {
    Result<std::string> r = s->CreateWithContent(bad, "project", "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "invalid skill name " + Quote(bad) + " — use letters, digits, '_', '-', '.'");
  }
  no_project_ = true;
  Result<std::string> none = store()->CreateWithContent("x", "project", "x");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(),
            "project scope requires a workspace — run from a project directory, or use global scope");
}

// A write that fails part way leaves no SKILL.md behind, so the next
// attempt succeeds.
TEST_F(MutateTest, AFailedWriteLeavesNothingThatBlocksARetry) {
  auto s = store();
  // 64 KiB of body is far above the limit of 1024 bytes set below, so the write has to break off.
  const std::string content = "---\ndescription: big\n---\n" + std::string(64 * 1024, 'x') + "\n";
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets write
  // fail with an error the store can handle.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered; the hard one stays, so the old value can be set again. The
  // limit holds for the whole process, which is why it is restored before the first check on the
  // result.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Result<std::string> failed = s->CreateWithContent("big", "project", content);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(failed.ok());
  const std::string dir = ws_ + "/.tarnwick/skills/big";
  // The folder itself remains, but the temporary file is gone. The streamed path is evaluated only
  // when the check fails, when there is an entry to show.
  EXPECT_TRUE(fs::is_empty(dir)) << fs::begin(fs::directory_iterator(dir))->path();
  Result<std::string> retry = s->CreateWithContent("big", "project", content);
  ASSERT_TRUE(retry.ok()) << retry.error().Message();
  // Equal sizes show that the retry wrote the whole content and not just a first part.
  EXPECT_EQ(fs::file_size(*retry), content.size());
}

TEST_F(MutateTest, UpdateChecksScopeAndLinks) {
  auto s = store();
  ASSERT_TRUE(s->CreateWithContent("lint", "project", "---\ndescription: old\n---\n").ok());
  ASSERT_TRUE(s->CreateWithContent("shared", "global", "---\ndescription: g\n---\n").ok());
  // An Error is true on failure, so EXPECT_FALSE means that the update worked.
  EXPECT_FALSE(s->UpdateContent("lint", "project", "---\ndescription: new\n---\n"));
  EXPECT_EQ(s->Load(Background(), "lint")->Description, "new");
  // "shared" exists only in the global folder, so asking for it in the project scope finds it and
  // then refuses.
  EXPECT_EQ(
      s->UpdateContent("shared", "project", "x").Message(),
      "skill \"shared\" resolves at scope \"global\", not \"project\" — refusing to edit a different scope's file");
  EXPECT_EQ(s->UpdateContent("init", "builtin", "x").Message(), "skill \"init\" is built in and cannot be edited");
  EXPECT_EQ(s->UpdateContent("nope", "project", "x").Message(), "skill \"nope\" not found");
  // A skill folder that is a link inside the project root (to a hidden
  // folder of the root, which discovery does not walk).
  const std::string kept = ws_ + "/.tarnwick/skills/.kept/linked";
  fs::create_directories(kept);
  std::ofstream(kept + "/SKILL.md") << "---\ndescription: linked\n---\n";
  fs::create_directory_symlink(kept, ws_ + "/.tarnwick/skills/linked");
  // The link was made without the store, which has to be told to look again.
  s->Invalidate("test");
  EXPECT_EQ(s->UpdateContent("linked", "project", "x").Message(),
            "skill \"linked\" cannot be edited: path uses symbolic link " + ws_ + "/.tarnwick/skills/linked");
  // Delete must refuse as well; otherwise it would act through the link on the folder behind it.
  EXPECT_EQ(s->Delete("linked", "project").Message(),
            "skill \"linked\" cannot be deleted: path uses symbolic link " + ws_ + "/.tarnwick/skills/linked");
  EXPECT_TRUE(fs::exists(kept + "/SKILL.md"));
  // One linked out of the root is no skill at all, and its file is not the
  // store's to change.
  testing::TempDir elsewhere;
  elsewhere.WriteFile("away/SKILL.md", "---\ndescription: away\n---\n");
  fs::create_directory_symlink(elsewhere.Join("away"), ws_ + "/.tarnwick/skills/away");
  s->Invalidate("test");
  EXPECT_EQ(s->UpdateContent("away", "project", "x").Message(), "skill \"away\" not found");
  // Calls the check directly, because UpdateContent stops at "not found" before reaching it.
  EXPECT_EQ(s->validateMutablePath(elsewhere.Join("away/SKILL.md"), "project").Message(),
            "path is outside configured project skill roots");
}

TEST_F(MutateTest, DeleteStaysInsideTheRoots) {
  auto s = store();
  ASSERT_TRUE(s->CreateWithContent("lint", "project", "---\ndescription: l\n---\n").ok());
  // A further file in the folder shows that deletion takes the whole folder, not just SKILL.md.
  fs::create_directories(ws_ + "/.tarnwick/skills/lint/references");
  std::ofstream(ws_ + "/.tarnwick/skills/lint/references/a.md") << "A";
  EXPECT_FALSE(s->Delete("lint", "project"));
  EXPECT_FALSE(fs::exists(ws_ + "/.tarnwick/skills/lint"));
  EXPECT_FALSE(s->Load(Background(), "lint"));

  // A folder not named like its skill: the file alone goes.
  fs::create_directories(ws_ + "/.tarnwick/skills/deploy/scripts");
  // The front matter name "release" wins over the folder name "deploy", so the skill is loaded and
  // deleted as "release".
  std::ofstream(ws_ + "/.tarnwick/skills/deploy/SKILL.md") << "---\nname: release\ndescription: r\n---\n";
  s->Invalidate("test");
  EXPECT_FALSE(s->Delete("release", "project"));
  EXPECT_TRUE(fs::exists(ws_ + "/.tarnwick/skills/deploy/scripts"));
  EXPECT_FALSE(fs::exists(ws_ + "/.tarnwick/skills/deploy/SKILL.md"));

  // With the custom path "~", the flat skill ~/SKILL.md is a file of the
  // home folder: the home folder stays.
  const std::string home = home_.home();
  std::ofstream(home + "/SKILL.md") << "---\ndescription: home\n---\n";
  std::ofstream(home + "/keep.txt") << "keep";
  auto custom = store({.CustomPaths = {"~"}});
  // A SKILL.md directly in a root is a flat skill named after the file, hence "SKILL". The home
  // folder is the root itself, so only the file may be removed.
  ASSERT_TRUE(custom->Load(Background(), "SKILL"));
  EXPECT_FALSE(custom->Delete("SKILL", "custom"));
  EXPECT_FALSE(fs::exists(home + "/SKILL.md"));
  EXPECT_TRUE(fs::exists(home + "/keep.txt"));
  EXPECT_EQ(custom->Delete("init", "builtin").Message(), "skill \"init\" is built in and cannot be deleted");
}

TEST_F(MutateTest, UpdateWithDiscoveryOffIsOutsideTheRoots) {
  auto s = store();
  ASSERT_TRUE(s->CreateWithContent("lint", "project", "---\ndescription: l\n---\n").ok());
  // The second store uses the same folders but has no roots, so even an existing project skill is
  // outside them.
  auto off = store({.DisableDiscovery = true});
  EXPECT_EQ(off->validateMutablePath(ws_ + "/.tarnwick/skills/lint/SKILL.md", "project").Message(),
            "path is outside configured project skill roots");
}

}  // namespace
}  // namespace tw::skill
