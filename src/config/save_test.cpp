/*
 * Checks that saved configuration loads back with the same values, that a project save keeps the
 * text it does not need to change, and that refused saves give their reason. The tests start from
 * Default() or from a file written into a temporary directory, change fields, save, and compare
 * the resulting text or the reloaded record. The fixture points the lock registry into the
 * temporary home before each test. A test that points it elsewhere to make locking fail has to put
 * it back before its next normal save. Expected files are compared exactly, blank lines included,
 * so a change in rendering shows up here.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/edit_lock.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/render.h"
#include "testing/temp_home.h"

namespace tw::config {
namespace {

class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override { SetConfigEditLockRegistryDirForTest(home_.Join("locks")); }
  void TearDown() override { SetConfigEditLockRegistryDirForTest(""); }
  std::string Project() const { return project_.Join("tarnwick.toml"); }
  // Gives 0 when the file cannot be read, so a missing file fails the mode check. The mask drops
  // the file type: a regular file's 0100644 becomes 0644.
  static unsigned Mode(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  // Holds the user's file and the lock registry; the project file lives in a directory of its own,
  // so a project path is not taken for the user's.
  tw::testing::TempHome home_;
  tw::testing::TempDir project_;
};

// The values are picked to strain quoting: a key with a space, a quote inside an environment
// value, a backslash in a password and raw JSON of mixed types.
TEST_F(SaveTest, RenderedFilesDecodeBackToTheSameValues) {
  Config c = Default();
  c.ui.theme = "dark";
  // Present but empty, which is not the same as absent: the optional has a value and must be
  // rendered as an empty list.
  c.desktop.provider_access = std::vector<std::string>{};
  c.agent.subagent_models = {{"review", "a/b"}, {"odd key", "x"}};
  c.providers[0].extra_body["n"] = json::RawMessage("{\"a\":[1,2.5,\"s\"],\"b\":true}");
  // (A present but empty level list loads as absent: the loader normalises it.)
  c.providers[0].model_overrides["m.1"] = {.supported_efforts = std::vector<std::string>{"low"}, .vision = true};
  c.plugins.push_back({.name = "s", .command = "npx", .args = {"-y", "srv"}, .env = {{"K", "a\"b"}}});
  c.lsp.servers["clangd"] = {.command = "clangd", .extensions = {".cc"}};
  c.network.proxy.password = "p\\w";
  c.tools.bash_timeout_seconds = 0;

  const std::string text = RenderTOMLForScope(&c, "full");
  // Validated before loading, so that a rendering fault is reported together with the text that
  // caused it.
  Error err = ValidateBytes(text);
  ASSERT_FALSE(err) << err.Message() << "\n" << text;
  home_.WriteFile("home/.tarnwick/config.toml", text, 0600);
  Result<std::unique_ptr<Config>> back = LoadUserConfigReadOnly();
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Comparing a second rendering covers every rendered field without naming each. A field missing
  // from both texts would go unnoticed, though.
  EXPECT_EQ(RenderTOMLForScope(back->get(), "full"), text);
  EXPECT_EQ((*back)->providers[0].extra_body.at("n").str(), "{\"a\":[1,2.5,\"s\"],\"b\":true}");

  const std::string project = RenderTOMLForScope(&c, "project");
  EXPECT_NE(project.find("[network]"), std::string::npos);  // differs from the defaults
  EXPECT_EQ(project.find("[secrets]"), std::string::npos);
  // On load, narrow() puts the user's approval mode back whatever the project says, so a project
  // rendering has no use for the key.
  EXPECT_EQ(project.find("default_tool_approval_mode"), std::string::npos);
  EXPECT_FALSE(ValidateBytes(project));
  EXPECT_EQ(RenderTOMLProjectDelta(nullptr), "");
  Config d = Default();
  // An empty delta is what lets an incremental save return without writing.
  EXPECT_EQ(RenderTOMLProjectDelta(&d), "");
  EXPECT_EQ(renderStringArray({"a", "b\"c"}), "[\"a\", \"b\\\"c\"]");
  EXPECT_EQ(renderStringArray({}), "[]");
}

TEST_F(SaveTest, ProjectSaveChangesOnlyTheChangedTable) {
  // Comments stand at the top, on a key's line, above a table and at the end, to show which of
  // them survive a save.
  const std::string original =
      "# my project settings\n"
      "config_version = 12 # pinned\n"
      "\n"
      "# the look\n"
      "[ui]\n"
      "theme = \"dark\"\n"
      "\n"
      "# the end\n";
  project_.WriteFile("tarnwick.toml", original);
  std::unique_ptr<Config> cfg = LoadForEditWithoutCredentials(Project());
  ASSERT_FALSE(cfg->edit_load_err);
  cfg->ui.theme = "light";
  ASSERT_FALSE(cfg->SaveTo(Project()));
  // Replaced text loses its comments: the rewritten version line drops "# pinned", and "# the end"
  // goes because it counts as part of the replaced [ui] table. The comments above untouched text
  // stay.
  EXPECT_EQ(project_.ReadFile("tarnwick.toml"),
            "# my project settings\n"
            "config_version = 12\n"
            "\n"
            "# the look\n"
            "[ui]\n"
            "theme = \"light\"\n"
            "\n\n");
  EXPECT_EQ(Mode(Project()), 0644u);
  // The last table keeps the delta's final blank line, so saving again,
  // changed or not, gives the same lines: no blank line is added.
  for (const char* theme : {"light", "dark", "dark"}) {
    // The second "dark" is the unchanged save. The file's config_version line still puts a line
    // into the delta, so the text is merged again and not skipped.
    std::unique_ptr<Config> again = LoadForEditWithoutCredentials(Project());
    again->ui.theme = theme;
    ASSERT_FALSE(again->SaveTo(Project()));
    EXPECT_EQ(
        project_.ReadFile("tarnwick.toml"),
        "# my project settings\nconfig_version = 12\n\n# the look\n[ui]\ntheme = \"" + std::string(theme) + "\"\n\n\n");
  }

  // Nothing differs and nothing needs cleaning: the file is not written.
  project_.WriteFile("tarnwick.toml", "# only a comment\n");
  // The file is not empty, so it is not rendered whole, and its delta is blank, so the save
  // returns early.
  std::unique_ptr<Config> same = LoadForEditWithoutCredentials(Project());
  ASSERT_FALSE(same->SaveTo(Project()));
  EXPECT_EQ(project_.ReadFile("tarnwick.toml"), "# only a comment\n");
}

TEST_F(SaveTest, ProjectCleanUps) {
  project_.WriteFile("tarnwick.toml",
                     "[[plugins]]\nname = \"x\"\ncommand = \"srv\"\n[skills]\nmax_depth = 4\npaths = []\n"
                     // A second run after another table goes too, or it would load again.
                     "[[plugins]]\nname = \"y\"\ncommand = \"srv\"\n");
  std::unique_ptr<Config> cfg = LoadForEditWithoutCredentials(Project());
  ASSERT_FALSE(cfg->edit_load_err);
  // With no project plugin left, both runs of [[plugins]] have to go.
  cfg->plugins.clear();
  // Back to the empty value, so the max_depth line is removed while the rest of [skills] stays.
  cfg->skills.max_depth = 0;
  // An empty list that is set still counts as set, so a [desktop] table is added for it.
  cfg->desktop.provider_access = std::vector<std::string>{};
  ASSERT_FALSE(cfg->SaveTo(Project()));
  // paths = [] was written by the file itself and stays.
  EXPECT_EQ(project_.ReadFile("tarnwick.toml"), "\n[skills]\npaths = []\n\n[desktop]\nprovider_access = []\n");
}

// What an incremental save writes loads back as it was saved: a system
// prompt keeps its last line feed, and a line of it that looks like a
// table header stays inside it.
TEST_F(SaveTest, ProjectSaveLoadsBackTheSystemPrompt) {
  project_.WriteFile("tarnwick.toml", "# mine\n[agent]\ntemperature = 0.5\n\n# look\n[ui]\ntheme = \"dark\"\n");
  // The second round works on the file the first one saved, so it also replaces a prompt that is
  // already there.
  for (const char* prompt : {"Be brief.\n", "See the notes.\n[notes]\nkeep = 1\n"}) {
    std::unique_ptr<Config> cfg = LoadForEditWithoutCredentials(Project());
    ASSERT_FALSE(cfg->edit_load_err);
    cfg->agent.system_prompt = prompt;
    ASSERT_FALSE(cfg->SaveTo(Project()));
    std::unique_ptr<Config> back = LoadForEditWithoutCredentials(Project());
    ASSERT_FALSE(back->edit_load_err) << back->edit_load_err.Message();
    EXPECT_EQ(back->agent.system_prompt, prompt);
    EXPECT_EQ(back->ui.theme, "dark");
    // The comment above [ui] must stay with its table although the [agent] table before it is
    // rewritten.
    EXPECT_NE(project_.ReadFile("tarnwick.toml").find("# look\n[ui]"), std::string::npos);
  }
}

// A table the line editor cannot change without breaking the file is
// refused with the reason, and the file stays as it was.
TEST_F(SaveTest, ProjectSaveRefusesAnEditThatWouldBreakTheFile) {
  const std::string original = "# inline\nui = { theme = \"dark\" }\n";
  project_.WriteFile("tarnwick.toml", original);
  std::unique_ptr<Config> cfg = LoadForEditWithoutCredentials(Project());
  ASSERT_FALSE(cfg->edit_load_err);
  ASSERT_EQ(cfg->ui.theme, "dark");
  cfg->ui.theme = "light";
  Error err = cfg->SaveTo(Project());
  EXPECT_EQ(err.Message(), "save config " + Project() +
                               ": table [ui] is written as a value on line 2 (an inline table or dotted keys); write "
                               "it as a [ui] table to let it be edited");
  EXPECT_EQ(project_.ReadFile("tarnwick.toml"), original);
}

TEST_F(SaveTest, UserFileAndRefusals) {
  const std::string user = userConfigPath();
  // Written as 0644 on purpose, so the mode check below proves that the save tightens it to 0600.
  home_.WriteFile("home/.tarnwick/config.toml", "# mine\n[ui]\ntheme = \"dark\"\n", 0644);
  std::unique_ptr<Config> cfg = LoadForEditWithoutCredentials(user);
  ASSERT_FALSE(cfg->SaveTo(user));
  // The user's file is rendered whole, so "# mine" does not survive, unlike comments in a project
  // file.
  EXPECT_EQ(home_.ReadFile("home/.tarnwick/config.toml"), RenderTOMLForScope(cfg.get(), "user"));
  EXPECT_EQ(Mode(user), 0600u);

  project_.WriteFile("tarnwick.toml", "config_version = 3\n");
  // The load still returns a record that carries the error, and SaveTo refuses on it before
  // looking at the file.
  std::unique_ptr<Config> broken = LoadForEditWithoutCredentials(Project());
  EXPECT_EQ(broken->SaveTo(Project()).Message(), "save config loaded from \"" + Project() + "\": config " + Project() +
                                                     ": unsupported config_version 3; current schema is 12");
  EXPECT_EQ(Default().SaveToScope(" ", "full").Message(), "save: empty config path");
  // Only "user", or "full" on the user file, is a user-file save; any other
  // scope text renders as full without the user file's checks.
  {
    // No registry can be created under /proc, so the lock fails. LockUserConfigEdits still returns
    // a release function, and the failure appears only at the save.
    SetConfigEditLockRegistryDirForTest("/proc/no-such-registry");
    ReleaseFunc held = LockUserConfigEdits();
    for (const char* scope : {"user", "full"}) {
      // rfind with position 0 tests for a prefix; the rest of the message depends on the system.
      EXPECT_EQ(cfg->SaveToScope(user, scope).Message().rfind("save user config: ", 0), 0u) << scope;
    }
    EXPECT_FALSE(cfg->SaveToScope(user, "Full")) << "Full";
    held();
    SetConfigEditLockRegistryDirForTest(home_.Join("locks"));
  }

  SetConfigEditLockRegistryDirForTest("/proc/no-such-registry");
  ReleaseFunc release = LockUserConfigEdits();
  Error err = cfg->SaveTo(user);
  EXPECT_EQ(err.Message().rfind("save user config: lock config edits: ", 0), 0u) << err.Message();
  release();
  SetConfigEditLockRegistryDirForTest(home_.Join("locks"));
  // The same record saves once the registry works again, so an earlier lock failure does not stick
  // to it.
  EXPECT_FALSE(cfg->SaveTo(user));
}

// The file says dark and the caller's record light. Finding light afterwards proves that the file
// was not reloaded over the caller's change.
TEST_F(SaveTest, SaveForRootWritesTheCallersChanges) {
  project_.WriteFile("tarnwick.toml", "[ui]\ntheme = \"dark\"\n");
  Config cfg = Default();
  cfg.ui.theme = "light";
  ASSERT_FALSE(cfg.SaveForRoot(project_.path()));
  EXPECT_EQ(project_.ReadFile("tarnwick.toml"), "[ui]\ntheme = \"light\"\n\n\n");
}

TEST_F(SaveTest, EditConfigFile) {
  project_.WriteFile("tarnwick.toml", "# keep\n[ui]\ntheme = \"dark\"\n");
  ASSERT_FALSE(EditConfigFile(Project(), false, [](Config& c) {
    // The theme is not touched here, yet it must survive, because the [ui] table is rewritten from
    // the loaded record.
    c.ui.show_reasoning = true;
    return Error();
  }));
  EXPECT_EQ(project_.ReadFile("tarnwick.toml"), "# keep\n[ui]\ntheme = \"dark\"\nshow_reasoning = true\n\n\n");
  // The error comes back unchanged. Getting this far also shows that the first call released its
  // lock.
  EXPECT_EQ(EditConfigFile(Project(), false, [](Config&) { return Error::New("no"); }).Message(), "no");
  EXPECT_EQ(EditConfigFile(Project(), false, nullptr).Message(), "edit config: nil callback");
}

}  // namespace
}  // namespace tw::config
