/*
 * Runs the edit functions on real files in a temporary home and a temporary project and reads the
 * outcome back through the configuration loader, so writing and reloading are checked together. A
 * test first writes the declaring files, then calls an edit, then looks at the merged
 * configuration, at one file alone or at the raw text. Where approval matters it also asks for the
 * server's activation decision, which is stored apart from the declaration. Paths in the results
 * are compared as well, since they show which file an edit chose.
 */
#include "config/mcp_edits.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/environment.h"
#include "base/path.h"
#include "config/load.h"
#include "config/mcp_activation.h"
#include "config/paths.h"
#include "testing/temp_home.h"

namespace tw::config {
namespace {

class MCPEditsTest : public ::testing::Test {
 protected:
  void WriteUser(std::string_view text) { home_.WriteFile("home/.tarnwick/config.toml", text); }
  std::string UserText() { return home_.ReadFile("home/.tarnwick/config.toml"); }
  // Loads afresh at each call, so an edit shows at once. The config of a bare Find(*Effective(),
  // ...) dies at the end of the statement: use the pointer there, copy the entry, or keep the
  // config in a local.
  std::unique_ptr<Config> Effective() {
    Result<std::unique_ptr<Config>> cfg = LoadForRoot(project_.path());
    EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
    // After a failed load the caller gets an empty config instead of null; the failure itself is
    // already recorded above.
    return cfg.ok() ? std::move(*cfg) : std::make_unique<Config>();
  }
  // The pointer leads into cfg.plugins and is valid only as long as cfg; nullptr means that no
  // entry has the name.
  static const PluginEntry* Find(const Config& cfg, std::string_view name) {
    for (const PluginEntry& p : cfg.plugins) {
      if (p.name == name) return &p;
    }
    return nullptr;
  }
  // Type and source stay unset: an empty type counts as stdio, and without a source an upsert goes
  // to the user's file.
  static PluginEntry Entry(std::string name, std::string command, std::vector<std::string> args = {}) {
    PluginEntry e;
    e.name = std::move(name);
    e.command = std::move(command);
    e.args = std::move(args);
    return e;
  }

  tw::testing::TempHome home_;
  tw::testing::TempDir project_;
};

TEST_F(MCPEditsTest, InstallRefusesANameTheProjectDeclares) {
  project_.WriteFile(".mcp.json", R"({"mcpServers":{"x":{"command":"srv"}}})");
  PluginEditResult r = InstallUserPluginForRoot(project_.path(), true, Entry("x", "node"));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(),
            "MCP server \"x\" is already configured by project_mcp_json; edit or remove that declaration before "
            "installing a global server with the same name");
  EXPECT_EQ(r.path, "");
  struct stat st;
  // The user's file did not exist before, so a failing stat shows that the refusal created
  // nothing.
  EXPECT_NE(::stat(userConfigPath().c_str(), &st), 0);
}

TEST_F(MCPEditsTest, InstallRecordsActivationOrPutsTheFileBack) {
  WriteUser("config_version = 12\n[[plugins]]\nname = \"x\"\ncommand = \"old\"\n");
  PluginEditResult r = InstallUserPluginForRoot(project_.path(), true, Entry("x", "new"));
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.path, userConfigPath());
  EXPECT_EQ(Find(*Effective(), "x")->command, "new");
  EXPECT_EQ(Code(MCPServerDecision(project_.path(), *Find(*Effective(), "x"))), "enabled");

  // A store that cannot be changed: the earlier entry comes back, a new one goes.
  home_.WriteFile("home/.tarnwick/mcp-activation.json", "damaged");
  r = InstallUserPluginForRoot(project_.path(), true, Entry("x", "newer"));
  ASSERT_TRUE(r.err);
  // The value to come back is "new" from the install that succeeded, neither "old" from the start
  // nor the refused "newer".
  EXPECT_EQ(Find(*Effective(), "x")->command, "new");
  // Installing without activation still has to change the store, to drop the root's override, so
  // the damaged store fails this call too.
  r = InstallUserPluginForRoot(project_.path(), false, Entry("y", "fresh"));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(Find(*Effective(), "y"), nullptr);
  EXPECT_NE(Find(*Effective(), "x"), nullptr);
}

// A short file the user wrote keeps every byte of its own; adds and removes
// change its [[plugins]] tables only.
TEST_F(MCPEditsTest, AddsAndRemovesChangeOnlyThePluginTablesOfTheUserFile) {
  const std::string mine = "# my settings\nconfig_version = 12\n\n[ui]\nshow_reasoning = true  # kept\n";
  WriteUser(mine);
  auto count = [](const std::string& text) {
    size_t n = 0;
    // Searching on from at + 1 moves past the last hit, so each table header is counted once.
    for (size_t at = text.find("[[plugins]]"); at != std::string::npos; at = text.find("[[plugins]]", at + 1)) ++n;
    return n;
  };
  ASSERT_FALSE(InstallUserPluginForRoot(project_.path(), true, Entry("x", "srv-x", {"--a"})).err);
  std::string text = UserText();
  // The user's own text must stay in front unchanged, with new tables following it.
  EXPECT_TRUE(text.starts_with(mine)) << text;
  EXPECT_EQ(count(text), 1u) << text;
  // No section with default values may be written out along with the new table.
  EXPECT_EQ(text.find("[sandbox]"), std::string::npos) << text;
  ASSERT_FALSE(InstallUserPluginForRoot(project_.path(), true, Entry("y", "srv-y")).err);
  text = UserText();
  EXPECT_TRUE(text.starts_with(mine)) << text;
  EXPECT_EQ(count(text), 2u) << text;
  EXPECT_EQ(Find(*Effective(), "x")->args, std::vector<std::string>{"--a"});
  EXPECT_TRUE(Effective()->ui.show_reasoning);

  ASSERT_TRUE(RemovePluginFromEffectiveSourceForRoot(project_.path(), "x").removed);
  ASSERT_TRUE(RemovePluginFromEffectiveSourceForRoot(project_.path(), "y").removed);
  text = UserText();
  // The last newline of the user's text is left out of the comparison, so the check does not
  // depend on the line ending where the tables stood.
  EXPECT_TRUE(text.starts_with(mine.substr(0, mine.size() - 1))) << text;
  EXPECT_EQ(count(text), 0u) << text;
  EXPECT_EQ(Find(*Effective(), "y"), nullptr);
}

TEST_F(MCPEditsTest, RemoveTakesTheEffectiveDeclarationOnly) {
  WriteUser("config_version = 12\n[[plugins]]\nname = \"x\"\ncommand = \"user\"\n");
  project_.WriteFile("tarnwick.toml", "config_version = 12\n[[plugins]]\nname = \"x\"\ncommand = \"proj\"\n");
  EXPECT_EQ(Find(*Effective(), "x")->command, "proj");
  // Spaces around the name are ignored: " x " finds x.
  PluginRemoval r = RemovePluginFromEffectiveSourceForRoot(project_.path(), " x ");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.removed);
  EXPECT_EQ(r.path, project_.Join("tarnwick.toml"));
  // With the project's declaration gone, the user's entry of the same name shows through again.
  EXPECT_EQ(Find(*Effective(), "x")->command, "user");

  // An unknown name is no error; the result just has removed unset and an empty path.
  r = RemovePluginFromEffectiveSourceForRoot(project_.path(), "nobody");
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(r.removed);
  EXPECT_EQ(r.path, "");
}

TEST_F(MCPEditsTest, UpsertGoesToTheDeclaringFile) {
  project_.WriteFile("tarnwick.toml", "config_version = 12\n[[plugins]]\nname = \"x\"\ncommand = \"proj\"\n");
  // No source: the user's file, even when the project declares the name.
  PluginEditResult r = UpsertPluginInSourceForRoot(project_.path(), Entry("x", "npx -y some-server"));
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.path, userConfigPath());
  // The user's file is read alone here because the project's x would hide the new entry in the
  // merged configuration.
  Result<std::unique_ptr<Config>> user = LoadForEditReadOnlyStrict(userConfigPath());
  ASSERT_TRUE(user.ok());
  const PluginEntry* p = Find(**user, "x");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->command, "npx");
  // The one command string was split on the way in: "npx" stays the command, the other two words
  // become arguments.
  EXPECT_EQ(p->args, (std::vector<std::string>{"-y", "some-server"}));

  PluginEntry pkg = Entry("p", "srv");
  pkg.source = std::string(kSourcePluginPackage);
  r = UpsertPluginInSourceForRoot(project_.path(), pkg);
  EXPECT_EQ(r.err.Message(), "MCP server \"p\" is managed by an installed plugin package");
  EXPECT_EQ(MCPConfigPathForEntry(project_.path(), pkg), "");

  PluginEntry bad = Entry("", "srv");
  EXPECT_TRUE(UpsertPluginInSourceForRoot(project_.path(), bad).err);
}

TEST_F(MCPEditsTest, UpsertKeepingDecisionKeepsAnApprovalWhileNoNewFileIsNamed) {
  project_.WriteFile("tarnwick.toml",
                     "config_version = 12\n[[plugins]]\nname = \"s\"\ncommand = \"node\"\nargs = [\"srv.js\"]\n");
  project_.WriteFile("srv.js", "1");
  project_.WriteFile("extra.js", "2");
  ASSERT_FALSE(DefaultMCPActivationStore()->SetServerEnabled(project_.path(), true, *Find(*Effective(), "s")));

  // Copying the loaded entry keeps its source, which leads the edit back to tarnwick.toml; an
  // entry built by hand has none.
  PluginEntry edit = *Find(*Effective(), "s");
  // "--verbose" names no file of the project, so the approval carries over.
  edit.args = {"srv.js", "--verbose"};
  PluginEditResult r = UpsertPluginKeepingDecision(project_.path(), edit);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.path, project_.Join("tarnwick.toml"));
  EXPECT_EQ(Code(MCPServerDecision(project_.path(), *Find(*Effective(), "s"))), "enabled");

  // extra.js exists in the project, so this argument brings in a file the approval did not cover.
  edit.args = {"srv.js", "extra.js"};
  r = UpsertPluginKeepingDecision(project_.path(), edit);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(Code(MCPServerDecision(project_.path(), *Find(*Effective(), "s"))), "changed_since_enabled");
}

TEST_F(MCPEditsTest, ClearAuthenticationInTheDeclaringFile) {
  WriteUser(
      "config_version = 12\n[[plugins]]\nname = \"h\"\ntype = \"http\"\nurl = \"https://e.example/mcp?api_key=k&x=1\"\n"
      "[plugins.headers]\nAuthorization = \"Bearer t\"\nX-Plain = \"v\"\n"
      "[[plugins]]\nname = \"plain\"\ncommand = \"srv\"\n");
  PluginAuthClear r = ClearPluginAuthenticationInSourceForRoot(project_.path(), "plain");
  ASSERT_FALSE(r.err) << r.err.Message();
  // An entry with nothing to clear is a success without a change.
  EXPECT_FALSE(r.changed);
  r = ClearPluginAuthenticationInSourceForRoot(project_.path(), "h");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.path, userConfigPath());
  std::unique_ptr<Config> cfg = Effective();
  const PluginEntry* h = Find(*cfg, "h");
  ASSERT_NE(h, nullptr);
  // Only the api_key parameter leaves the query; x=1 stays.
  EXPECT_EQ(h->url, "https://e.example/mcp?x=1");
  // Authorization is gone and X-Plain remains.
  EXPECT_EQ(h->headers.size(), 1u);
  EXPECT_EQ(ClearPluginAuthenticationInSourceForRoot(project_.path(), "none").err.Message(),
            "clear plugin authentication: no plugin \"none\"");
}

TEST_F(MCPEditsTest, ImportIntoTheUserFile) {
  WriteUser("config_version = 12\n[[plugins]]\nname = \"a\"\ncommand = \"old\"\n");
  // The first entry updates a, the second adds b, and the third updates the b just added: 3 given,
  // 1 added, 2 updated.
  Result<MCPImportCounts> c = ImportCCSwitchMCPEntries({Entry("a", "new"), Entry("b", "srv"), Entry("b", "srv2")});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->given, 3);
  EXPECT_EQ(c->added, 1);
  EXPECT_EQ(c->updated, 2);
  std::unique_ptr<Config> cfg = Effective();
  int a = 0, b = 0;
  for (const PluginEntry& p : cfg->plugins) {
    a += p.name == "a";
    b += p.name == "b";
  }
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  // Of two imported entries with one name, the later wins.
  EXPECT_EQ(Find(*cfg, "b")->command, "srv2");
  EXPECT_EQ(Find(*cfg, "b")->source, kSourceUserConfig);

  c = ImportCCSwitchMCPEntries({});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->given + c->added + c->updated, 0);
  EXPECT_FALSE(ImportCCSwitchMCPEntries({Entry("", "x")}).ok());

  ASSERT_FALSE(env::Set("TARNWICK_HOME", ""));
  auto none = [] { return Result<std::string>(Error::New("no such directory")); };
  OSDirLookups old = SetOSDirLookupsForTest({none, none, none});
  c = ImportCCSwitchMCPEntries({Entry("a", "x")});
  // The lookups are put back before the assertions, because a failing ASSERT leaves the test at
  // once and later tests would run with the replaced ones.
  SetOSDirLookupsForTest(old);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "cc-switch import: cannot resolve user config path");
}

}  // namespace
}  // namespace tw::config
