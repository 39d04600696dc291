/*
 * Checks how activation overrides for MCP servers are stored, and how a stored override, a
 * plug-in's declaration and the workspace's files combine into a decision. The store tests work on
 * one JSON file in a temporary directory, covering its layout, key matching, damaged content and a
 * lock held by a second process. The decision tests write real config, .env and script files, then
 * reload them before each decision, so an edit on disk shows up in the next answer. The last tests
 * pin the exact text that gets hashed or shown to the user, where a single changed byte matters.
 */
#include "config/mcp_activation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "base/path.h"
#include "config/activation.h"
#include "config/load.h"
#include "identitylock/identitylock.h"
#include "mcplaunch/fingerprint.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace tw::config {
namespace {

// Runs in a child process and holds the lock file named by its first argument until it is killed.
// Readiness is signalled only after the lock is taken, so a parent that has seen it can count on
// contention.
TW_TEST_HELPER(HoldActivationLock) {
  Result<identitylock::Release> rel =
      identitylock::AcquireMode(Background(), args.at(0), identitylock::Mode::kExclusive);
  if (!rel.ok()) return 1;
  tw::testing::SignalReady();
  // Keeps rel in scope while the process sleeps; the test ends it with SIGKILL, so the return
  // below is not reached there.
  pause();
  return 0;
}

class MCPActivationStoreTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.Join("mcp-activation.json"); }
  tw::testing::TempDir dir_;
};

// A missing file counts as an empty version 1 store, not as an error.
TEST_F(MCPActivationStoreTest, MissingFileAndClear) {
  MCPActivationStore store(Path());
  Result<MCPActivationStore::Loaded> loaded = store.Load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->version, 1);
  EXPECT_TRUE(loaded->overrides.empty());
  Result<MCPActivationStore::Found> found = store.Lookup("global", "", "user_config", "", "x");
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found->found);
  // Error converts to true when it holds a failure, so ASSERT_FALSE on a store call means that the
  // call succeeded.
  ASSERT_FALSE(store.Clear("global", "", "user_config", "", "x"));
  // Clearing a key that was never stored still writes the file, and an empty list is written as
  // null rather than [].
  EXPECT_EQ(dir_.ReadFile("mcp-activation.json"), "{\n  \"version\": 1,\n  \"overrides\": null\n}\n");
  // An absent store or a blank server name does nothing.
  MCPActivationStore none("");
  EXPECT_FALSE(none.SetEnabled("global", "", "", "", "x", true, ""));
  EXPECT_FALSE(store.SetEnabled("global", "", "", "", "  ", true, ""));
}

// Keys are normalised before they are compared. " ws " with " srv " and "ws" with "srv" are one
// key, so the third call replaces the first row in place and id1 becomes id2.
TEST_F(MCPActivationStoreTest, FileLayoutAndUpserts) {
  MCPActivationStore store(Path());
  ASSERT_FALSE(store.SetEnabled("workspace", " ws ", "project_config", "", " srv ", true, "id1"));
  // A scope spelled "Workspace" is not taken as "workspace": the row is stored as global and its
  // workspace value is dropped.
  ASSERT_FALSE(store.SetEnabled("Workspace", "ignored", "user_config", "plugin_package", "srv", false, ""));
  ASSERT_FALSE(store.SetEnabled("workspace", "ws", "project_config", "", "srv", true, "id2"));
  // Blank workspace, owner and identity fields are left out of a row, while "enabled" is written
  // even when false.
  EXPECT_EQ(dir_.ReadFile("mcp-activation.json"),
            "{\n  \"version\": 1,\n  \"overrides\": [\n"
            "    {\n      \"scope\": \"workspace\",\n      \"workspace\": \"ws\",\n"
            "      \"source\": \"project_config\",\n      \"server\": \"srv\",\n      \"enabled\": true,\n"
            "      \"identity\": \"id2\"\n    },\n"
            "    {\n      \"scope\": \"global\",\n      \"source\": \"user_config\",\n"
            "      \"owner\": \"plugin_package\",\n      \"server\": \"srv\",\n      \"enabled\": false\n    }\n"
            "  ]\n}\n");
  struct stat st;
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  // The store must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Lookups normalise in the same way: the workspace "x" is ignored for the global scope and "
  // srv" is trimmed, so this finds the second row.
  Result<MCPActivationStore::Found> found = store.Lookup("global", "x", "user_config", "plugin_package", " srv");
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->found);
  EXPECT_FALSE(found->enabled);

  ASSERT_FALSE(store.Clear("workspace", "ws", "project_config", "", "srv"));
  found = store.Lookup("workspace", "ws", "project_config", "", "srv");
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found->found);
}

TEST_F(MCPActivationStoreTest, ReadingCompactsAndKeepsVersion) {
  // Four rows shrink to two. " a " and "a" share a key, so the later value (false) wins but keeps
  // the first position; the row with a blank server is dropped; the workspace row survives without
  // a workspace value.
  dir_.WriteFile("mcp-activation.json",
                 R"({"version": 7, "extra": 1, "overrides": [
                   {"scope": "global", "server": " a ", "enabled": true},
                   {"scope": "workspace", "server": "b", "enabled": true},
                   {"scope": "global", "server": "a", "enabled": false},
                   {"scope": "global", "server": "  ", "enabled": true}]})");
  MCPActivationStore store(Path());
  Result<MCPActivationStore::Loaded> loaded = store.Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_EQ(loaded->version, 7);
  ASSERT_EQ(loaded->overrides.size(), 2u);
  EXPECT_EQ(loaded->overrides[0].server, "a");
  EXPECT_FALSE(loaded->overrides[0].enabled);
  EXPECT_EQ(loaded->overrides[1].scope, "workspace");
  EXPECT_EQ(loaded->overrides[1].workspace, "");

  // A write puts the version back to 1, although loading had reported the 7 found in the file. The
  // rows are then a, b and the new c.
  ASSERT_FALSE(store.SetEnabled("global", "", "", "", "c", true, ""));
  loaded = store.Load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->version, 1);
  EXPECT_EQ(loaded->overrides.size(), 3u);
}

// Content that does not parse makes reads and changes alike return an error, and the bytes on disk
// stay as they were, so a user's decisions are not wiped by a later write.
TEST_F(MCPActivationStoreTest, DamagedStoreIsNeverReplaced) {
  dir_.WriteFile("mcp-activation.json", "not json");
  MCPActivationStore store(Path());
  EXPECT_FALSE(store.Load().ok());
  EXPECT_FALSE(store.Lookup("global", "", "", "", "x").ok());
  EXPECT_TRUE(store.SetEnabled("global", "", "", "", "x", true, ""));
  EXPECT_TRUE(store.Clear("global", "", "", "", "x"));
  EXPECT_EQ(dir_.ReadFile("mcp-activation.json"), "not json");
}

TEST_F(MCPActivationStoreTest, LockHeldByAnotherProcessFailsTheChange) {
  MCPActivationStore store(Path());
  ASSERT_FALSE(store.SetEnabled("global", "", "", "", "x", true, ""));
  const std::string before = dir_.ReadFile("mcp-activation.json");
  // The lock is a separate file next to the store, and the child must hold exactly this path for
  // the change below to be blocked.
  tw::testing::ChildProcess child = tw::testing::SpawnSelf("HoldActivationLock", {dir_.Join(".mcp-activation.lock")});
  ASSERT_TRUE(child.WaitReady());
  // Shortens the wait so that the blocked call fails after about 200 ms. The setting outlives the
  // call, so it is put back before anything is asserted.
  SetMCPActivationLockTimeoutForTest(std::chrono::milliseconds(200));
  Error err = store.SetEnabled("global", "", "", "", "y", true, "");
  SetMCPActivationLockTimeoutForTest(std::chrono::seconds(5));
  // The child sleeps until a signal comes, so it is killed and reaped before the expectations run.
  child.Kill(SIGKILL);
  child.Wait();
  EXPECT_TRUE(err);
  EXPECT_EQ(dir_.ReadFile("mcp-activation.json"), before);
}

TEST(MCPActivationPathTest, JoinsTrimmedDirectory) {
  EXPECT_EQ(MCPActivationPath(" /h/.tarnwick "), "/h/.tarnwick/mcp-activation.json");
}

// ---------------------------------------------------------------------------
// Decisions.

class MCPDecisionTest : public ::testing::Test {
 protected:
  void WriteUser(std::string_view text) { home_.WriteFile("home/.tarnwick/config.toml", text); }
  void WriteProject(std::string_view text) { project_.WriteFile("tarnwick.toml", text); }

  // Loads the config afresh on each call, which is how edits to .env or the TOML files reach the
  // entry. It uses EXPECT and ADD_FAILURE because ASSERT macros need a void function; an unknown
  // name therefore fails the test and yields a blank entry.
  PluginEntry Plugin(std::string_view name) {
    Result<std::unique_ptr<Config>> cfg = LoadForRoot(project_.path());
    EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
    if (cfg.ok()) {
      for (const PluginEntry& p : (*cfg)->plugins) {
        if (p.name == name) return p;
      }
    }
    ADD_FAILURE() << "no plug-in " << name;
    return PluginEntry{};
  }
  // The returned view stays valid because Code hands out string literals.
  std::string_view DecisionOf(std::string_view name) { return Code(MCPServerDecision(project_.path(), Plugin(name))); }

  tw::testing::TempHome home_;
  tw::testing::TempDir project_;
};

TEST_F(MCPDecisionTest, ProjectServersWaitForTheUser) {
  WriteUser("config_version = 12\n[[plugins]]\nname = \"mine\"\ncommand = \"node\"\n");
  // "proj" refers to a variable and to a workspace script, the two kinds of outside input that its
  // digest covers. "off" differs in auto_start.
  WriteProject(
      "config_version = 12\n"
      "[[plugins]]\nname = \"proj\"\ncommand = \"node\"\nargs = [\"tools/srv.js\", \"${TOKEN}\"]\n"
      "[[plugins]]\nname = \"off\"\ncommand = \"node\"\nauto_start = false\n");
  project_.WriteFile("tools/srv.js", "console.log(1)\n");
  project_.WriteFile(".env", "TOKEN=abc\nOTHER=1\n");

  // Nothing is stored yet, so the defaults apply: a user server is on, a project server waits, and
  // a project server with auto_start = false is off.
  EXPECT_EQ(DecisionOf("mine"), "enabled");
  EXPECT_EQ(DecisionOf("proj"), "awaiting_user_decision");
  EXPECT_EQ(DecisionOf("off"), "disabled");
  EXPECT_TRUE(AwaitsUser(MCPServerDecision(project_.path(), Plugin("proj"))));

  std::unique_ptr<MCPActivationStore> store = DefaultMCPActivationStore();
  EXPECT_EQ(store->Path(), JoinPath(home_.data_home(), "mcp-activation.json"));
  // Approves "proj" as it stands now, with TOKEN=abc and the first version of the script.
  ASSERT_FALSE(store->SetServerEnabled(project_.path(), true, Plugin("proj")));
  EXPECT_EQ(DecisionOf("proj"), "enabled");
  EXPECT_TRUE(MCPServerEnabled(project_.path(), Plugin("proj")));

  // An unrelated .env value leaves the approval alone; the one it uses does not.
  project_.WriteFile(".env", "TOKEN=abc\nOTHER=2\n");
  EXPECT_EQ(DecisionOf("proj"), "enabled");
  project_.WriteFile(".env", "TOKEN=xyz\nOTHER=2\n");
  EXPECT_EQ(DecisionOf("proj"), "changed_since_enabled");
  // An explicit start approves the new state, so the changed TOKEN no longer counts as a
  // difference.
  ASSERT_FALSE(RecordExplicitStart(project_.path(), Plugin("proj")));
  EXPECT_EQ(DecisionOf("proj"), "enabled");

  // Editing the workspace script it names.
  project_.WriteFile("tools/srv.js", "console.log(2)\n");
  EXPECT_EQ(DecisionOf("proj"), "changed_since_enabled");

  // A switched-off override wins over everything.
  ASSERT_FALSE(store->SetServerEnabled(project_.path(), false, Plugin("mine")));
  EXPECT_EQ(DecisionOf("mine"), "disabled");

  // The same server in another workspace has its own key.
  const ActivationIdentityResult id = ActivationIdentity(project_.path(), Plugin("proj"));
  EXPECT_EQ(id.workspace, mcplaunch::WorkspaceFingerprint(project_.path()));
}

// A store that cannot be read must not turn a waiting project server on, nor a user server off.
TEST_F(MCPDecisionTest, StoreErrorsGiveTheUndecidedState) {
  PluginEntry proj;
  proj.name = "p";
  proj.command = "node";
  proj.source = std::string(kSourceProjectConfig);
  PluginEntry user = proj;
  user.source = std::string(kSourceUserConfig);
  home_.WriteFile("home/.tarnwick/mcp-activation.json", "{");
  std::unique_ptr<MCPActivationStore> store = DefaultMCPActivationStore();
  // The error comes back together with a usable default, so a caller may report the one and act on
  // the other.
  auto [d, err] = Decision(store.get(), project_.path(), proj);
  EXPECT_TRUE(err);
  EXPECT_EQ(d, MCPDecision::kAwaitingUserDecision);
  EXPECT_EQ(Decision(store.get(), project_.path(), user).first, MCPDecision::kEnabled);
  // A null store behaves like one with no matching row.
  EXPECT_EQ(Decision(nullptr, project_.path(), proj).first, MCPDecision::kAwaitingUserDecision);
  // IsEnabled has no room for a default beside the error, so it returns the error alone.
  EXPECT_FALSE(IsEnabled(store.get(), project_.path(), proj).ok());
}

TEST(MCPDigestTest, WorkspaceFilesAndEncoding) {
  tw::testing::TempDir root;
  root.WriteFile("a.js", "x");
  // Mode 0000 makes the file visible to stat but not readable, which leads to the "unreadable"
  // marker further down.
  root.WriteFile("secret", "y", 0000);
  // Text that leaves the root, names nothing, is blank or names a directory yields no digest, so
  // such arguments add nothing to the declaration's inputs.
  EXPECT_FALSE(workspaceFileDigest(root.path(), "../outside").has_value());
  EXPECT_FALSE(workspaceFileDigest(root.path(), "/usr/bin/env").has_value());
  EXPECT_FALSE(workspaceFileDigest(root.path(), "missing.js").has_value());
  EXPECT_FALSE(workspaceFileDigest(root.path(), "  ").has_value());
  EXPECT_FALSE(workspaceFileDigest(root.path(), ".").has_value());  // a directory
  auto d = workspaceFileDigest(root.path(), " a.js ");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->first, "a.js");
  EXPECT_EQ(d->second, "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881");
  // An absolute path inside the root gives the same relative key as the short form.
  d = workspaceFileDigest(root.path(), root.Join("a.js"));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->first, "a.js");
  // Root can read the file whatever its mode, so the marker can only be checked for other users.
  if (::geteuid() != 0) {
    d = workspaceFileDigest(root.path(), "secret");
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->second, "unreadable");
  }

  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},        {"\b\f\n\r\t\x01", R"("\b\f\n\r\t\u0001")"},
      {"<>&", R"("\u003c\u003e\u0026")"}, {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\xff\xfe", R"("\ufffd\ufffd")"},  {"é\xef\xbf\xbd", "\"é\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    std::string out;
    json::AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }

  // The type is trimmed and lower-cased, ${X} stays unexpanded, Env is sorted by key and the empty
  // headers become null.
  PluginEntry e;
  e.name = "one";
  e.type = " STDIO ";
  e.command = "node";
  e.args = {"${X}"};
  e.env = {{"B", "2"}, {"A", "1"}};
  EXPECT_EQ(declarationText(e),
            R"({"Type":"stdio","Command":"node","URL":"","Args":["${X}"],"Env":{"A":"1","B":"2"},"Headers":null})");
  // The name is not part of the text, so two entries that differ only in name share a digest.
  PluginEntry other = e;
  other.name = "two";
  EXPECT_EQ(declarationText(other), declarationText(e));
  EXPECT_EQ(projectDeclarationDigest(root.path(), other), projectDeclarationDigest(root.path(), e));
}

TEST(MCPLaunchLineTest, Cases) {
  PluginEntry stdio;
  stdio.command = "node";
  stdio.args = {"srv.js"};
  // PATH is on the list of shown variables, so its value is printed; the value of TOKEN is
  // replaced by an ellipsis. PATH comes first because names are sorted.
  stdio.env = {{"TOKEN", "s"}, {"PATH", "/usr/bin"}};
  EXPECT_EQ(MCPLaunchLine(stdio), "PATH=\"/usr/bin\" TOKEN=\u2026 node srv.js");

  PluginEntry quoted;
  quoted.command = "x";
  // Names match regardless of case but are printed as written, and quotes and newlines in a value
  // are escaped.
  quoted.env = {{"dyld_insert_libraries", "a\"b\n"}};
  EXPECT_EQ(MCPLaunchLine(quoted), "dyld_insert_libraries=\"a\\\"b\\n\" x");

  PluginEntry http;
  http.type = "HTTP";
  http.url = "https://example.com/mcp";
  // Only the header names appear, sorted and joined by commas.
  http.headers = {{"X-B", "secret"}, {"Authorization", "Bearer t"}};
  EXPECT_EQ(MCPLaunchLine(http), "http https://example.com/mcp headers: Authorization,X-B");
}

}  // namespace
}  // namespace tw::config
