/*
 * Exercises the grant update and the one-line saves on real files in a temporary home. The grant
 * tests call PersistWorkspaceWriteAccess several times on one workspace and read the grant back
 * after the calls, so later expectations depend on what earlier calls stored. The save tests write
 * a configuration by hand, save one setting and compare the file's text or load it again. A
 * separate table checks which endpoint URLs are recognised and what path is taken from them.
 */
#include "config/persist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/path.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/edit_lock.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/project_grants.h"
#include "config/render.h"
#include "testing/temp_home.h"

namespace tw::config {
namespace {

// Gives each test its own home and workspace. The edit lock registry is moved into that home
// before the test body and reset in TearDown, which runs before the temporary directories are
// destroyed.
class PersistTest : public ::testing::Test {
 protected:
  void SetUp() override { SetConfigEditLockRegistryDirForTest(home_.Join("locks")); }
  void TearDown() override { SetConfigEditLockRegistryDirForTest(""); }
  // Returns 0 when the file can't be examined, so a missing file fails a comparison with 0600
  // instead of passing unnoticed.
  static unsigned Mode(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  // Creates the directory under the user's home, so that roots made from it are stored with the
  // "${HOME}" prefix.
  std::string Dir(std::string_view rel) {
    std::string dir = JoinPath(userHomeDir(), rel);
    std::filesystem::create_directories(dir);
    return dir;
  }
  // Opens a new store for each read instead of holding one across updates. A failed read is
  // reported and gives an empty grant, so the test can go on to its own comparisons.
  ProjectGrant Grant() {
    Result<ProjectGrant> g = NewProjectGrantStore(home_.data_home()).Grant(ws_.path());
    EXPECT_TRUE(g.ok()) << g.error().Message();
    return g.ok() ? *g : ProjectGrant{};
  }

  tw::testing::TempHome home_;
  tw::testing::TempDir ws_;
};

TEST_F(PersistTest, WriteAccessAndRules) {
  const std::string out = Dir("proj/out");
  // The same directory is passed twice; the second is covered by the first, added a moment earlier
  // in the same update.
  ASSERT_FALSE(PersistWorkspaceWriteAccess(home_.data_home(), ws_.path(), {out, out}, "Bash(make:*)"));
  const std::string file = JoinPath(home_.data_home(), "project-grants.json");
  EXPECT_EQ(Mode(file), 0600u);
  // The raw text is searched because the stored form matters here: the variable is kept unexpanded
  // in the file.
  EXPECT_NE(
      home_.ReadFile("home/.tarnwick/project-grants.json").find("\"allow_write\": [\n        \"${HOME}/proj/out\"\n"),
      std::string::npos)
      << home_.ReadFile("home/.tarnwick/project-grants.json");
  EXPECT_EQ(Grant().allow_write, std::vector<std::string>{"${HOME}/proj/out"});
  EXPECT_EQ(Grant().allow, std::vector<std::string>{"Bash(make:*)"});

  // A covered directory and a covered rule change nothing.
  ASSERT_FALSE(PersistWorkspaceWriteAccess(home_.data_home(), ws_.path(), {Dir("proj/out/deep")}, "Bash(make test)"));
  EXPECT_EQ(Grant().allow_write, std::vector<std::string>{"${HOME}/proj/out"});
  EXPECT_EQ(Grant().allow, std::vector<std::string>{"Bash(make:*)"});

  // A blank rule only adds roots; a broader rule replaces the narrower ones
  // and goes last.
  ASSERT_FALSE(PersistWorkspaceWriteAccess(home_.data_home(), ws_.path(), {ws_.path()}, "  "));
  ASSERT_FALSE(PersistWorkspaceWriteAccess(home_.data_home(), ws_.path(), {}, "Read"));
  ASSERT_FALSE(PersistWorkspaceWriteAccess(home_.data_home(), ws_.path(), {}, "Bash"));
  // The workspace lies outside the user's home, so its root is stored as a plain absolute path.
  EXPECT_EQ(Grant().allow_write, (std::vector<std::string>{"${HOME}/proj/out", ws_.path()}));
  // After the "Read" call the list was {Bash(make:*), Read}. "Bash" covers the first entry, which
  // is dropped, and is then added at the end.
  EXPECT_EQ(Grant().allow, (std::vector<std::string>{"Read", "Bash"}));
}

TEST_F(PersistTest, CoverageHelpers) {
  const std::string home = userHomeDir();
  EXPECT_EQ(expandPersistedWritePath("  ", home), "");
  EXPECT_EQ(expandPersistedWritePath("${HOME}/a", home), JoinPath(home, "a"));
  EXPECT_TRUE(writeRootCovered({"${HOME}/a"}, JoinPath(home, "a/b"), home));
  // "ab" begins with the text "a" but is a different directory, so whole path components must
  // match.
  EXPECT_FALSE(writeRootCovered({"${HOME}/a"}, JoinPath(home, "ab"), home));
  EXPECT_TRUE(writeRootCovered({"  "}, "  ", home));  // blank: compared as text
  // "Bash(make:*)" and "Bash(ls)" go because the new rule covers them, and the blank goes as well.
  // The entry equal to the new rule stays, as does "Read", in the old order.
  EXPECT_EQ(pruneCoveredPermissionRules({"Bash(make:*)", " ", "Read", "Bash(ls)", "Bash"}, "Bash"),
            (std::vector<std::string>{"Read", "Bash"}));
  // Rules that differ only by surrounding blanks are the same rule.
  EXPECT_EQ(coveredPermissionRule({"Read", " Bash(git:*) "}, "Bash(git status:*)"), "Bash(git:*)");
  EXPECT_EQ(coveredPermissionRule({" Read "}, "Read  "), "Read");
  // Coverage runs one way: the narrower stored rule doesn't cover the broader new one.
  EXPECT_EQ(coveredPermissionRule({"Bash(git status:*)"}, "Bash(git:*)"), "");
}

TEST_F(PersistTest, DefaultModelLine) {
  const std::string path = userConfigPath();
  Config cfg = Default();
  const std::string text = "# mine\ndefault_model = \"a/b\" # was\n[ui]\n# the theme\ntheme = \"dark\"\n";
  {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  cfg.default_model = "p/m2";
  ASSERT_FALSE(SaveDefaultModelTo(&cfg, path));
  // The whole top-level line is replaced, so its trailing "# was" goes with it, while the comments
  // on lines of their own stay. The section saves tested below keep a trailing comment.
  EXPECT_EQ(home_.ReadFile("home/.tarnwick/config.toml"),
            "# mine\ndefault_model = \"p/m2\"\n[ui]\n# the theme\ntheme = \"dark\"\n");
  EXPECT_EQ(SaveDefaultModelTo(nullptr, path).Message(), "save default model: nil config");
}

TEST_F(PersistTest, WebSearchModelLine) {
  const std::string path = userConfigPath();
  Config cfg = Default();
  cfg.agent.web_search_model = "deepseek/chat";
  // Without a file the whole configuration is saved.
  ASSERT_FALSE(SaveWebSearchModelTo(&cfg, path));
  // The file was rendered whole, so the setting is checked by loading it instead of comparing
  // text.
  Result<std::unique_ptr<Config>> loaded = LoadForRootWithoutCredentialsReadOnly(ws_.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_EQ((*loaded)->agent.web_search_model, "deepseek/chat");

  // With a file only that line changes.
  const std::string text =
      "# mine\n[agent]\n# the model\nweb_search_model = \"old\"   # keep\ntemperature = 0.5\n\n[ui]\ntheme = \"dark\"\n";
  {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  // Quotes inside the value must be escaped, or the string would end early and the line would no
  // longer be valid TOML.
  cfg.agent.web_search_model = "a \"b\"";
  ASSERT_FALSE(SaveWebSearchModelTo(&cfg, path));
  // The trailing comment is kept, but the three blanks before it become one. The other lines are
  // compared in full to show that they did not change.
  EXPECT_EQ(home_.ReadFile("home/.tarnwick/config.toml"),
            "# mine\n[agent]\n# the model\nweb_search_model = \"a \\\"b\\\"\" # keep\ntemperature = 0.5\n\n[ui]\n"
            "theme = \"dark\"\n");
  // The file was created by fopen above; the save must leave it with the private mode of the
  // user's configuration.
  EXPECT_EQ(Mode(path), 0600u);

  EXPECT_EQ(SaveWebSearchModelTo(nullptr, path).Message(), "save search model: nil config");
  // From here the save must stop with the load error itself, unchanged, although the file on disk
  // is readable.
  cfg.edit_load_err = Error::New("broken file");
  EXPECT_EQ(SaveWebSearchModelTo(&cfg, path).Message(), "broken file");
}

}  // namespace
}  // namespace tw::config

namespace tw::config {
namespace {

TEST(DeepSeekEndpointPathTest, OfficialHostOnly) {
  struct Case {
    const char* url;
    bool official;
    const char* path;
  };
  // Accepted URLs may have surrounding blanks, capitals in scheme and host, and trailing slashes,
  // which are cut from the path; an escape such as %20 stays encoded. Another scheme, a port (even
  // the default 443), a query (even an empty one), a fragment, a user name or a longer host name
  // each lead to rejection.
  const Case cases[] = {
      {"https://api.deepseek.com/v1/", true, "/v1"},
      {" HTTPS://API.DEEPSEEK.COM/v1/ ", true, "/v1"},
      {"https://api.deepseek.com", true, ""},
      {"https://api.deepseek.com//", true, ""},
      {"https://api.deepseek.com/beta/a%20b", true, "/beta/a%20b"},
      {"http://api.deepseek.com/v1", false, ""},
      {"https://api.deepseek.com:443/v1", false, ""},
      {"https://api.deepseek.com/v1?x=1", false, ""},
      {"https://api.deepseek.com/v1?", false, ""},
      {"https://api.deepseek.com/v1#frag", false, ""},
      {"https://user@api.deepseek.com/v1", false, ""},
      {"https://api.deepseek.com.evil.example/v1", false, ""},
      {"not a url", false, ""},
  };
  for (const Case& c : cases) {
    DeepSeekEndpointPath got = deepSeekOpenAIEndpointPath(c.url);
    // Validity is compared separately because an empty path is ambiguous: the bare host gives ""
    // as well as a rejected URL.
    EXPECT_EQ(got.valid, c.official) << c.url;
    EXPECT_EQ(got.path, c.path) << c.url;
  }
}

}  // namespace
TEST_F(PersistTest, DisabledSkillsLineKeepsTheRestOfTheFile) {
  const std::string path = userConfigPath();
  const std::string text =
      "# mine\n[skills]\n# off for now\ndisabled_skills = [\"a\"]  # keep\n\n[ui]\ntheme = \"dark\"\n";
  {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  Config cfg = Default();
  cfg.skills.disabled_skills = {"a", "deploy"};
  ASSERT_FALSE(SaveDisabledSkillsTo(&cfg, path));
  // Only the list changes, apart from the two blanks before "# keep", which become one.
  EXPECT_EQ(
      home_.ReadFile("home/.tarnwick/config.toml"),
      "# mine\n[skills]\n# off for now\ndisabled_skills = [\"a\", \"deploy\"] # keep\n\n[ui]\ntheme = \"dark\"\n");
  // A file without the table gets it appended.
  {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("# only a comment\n", f);
    std::fclose(f);
  }
  ASSERT_FALSE(SaveDisabledSkillsTo(&cfg, path));
  // Where the new table lands is left open; loading shows that the list is found, and the search
  // below shows that the old comment survived.
  Result<std::unique_ptr<Config>> loaded = LoadForRootWithoutCredentialsReadOnly(ws_.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_EQ((*loaded)->skills.disabled_skills, (std::vector<std::string>{"a", "deploy"}));
  EXPECT_NE(home_.ReadFile("home/.tarnwick/config.toml").find("# only a comment"), std::string::npos);
  EXPECT_EQ(SaveDisabledSkillsTo(nullptr, path).Message(), "save disabled skills: nil config");
}

}  // namespace tw::config
