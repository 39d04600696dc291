/*
 * Tests package hooks from the manifest on disk to the loaded list, and in one case on through a
 * Runner that starts a real script. Packages are written into a temporary directory and registered
 * with Install, after which Load or appendPluginHooks reads them back. The last two tests need no
 * installed package: they call the placeholder and platform functions directly.
 */
#include "hook/plugin.h"

#include <mutex>

#include "base/context.h"
#include "base/path.h"
#include "gtest/gtest.h"
#include "hook/runner.h"
#include "pluginpkg/installed.h"
#include "pluginpkg/package.h"
#include "testing/temp_home.h"

namespace tw::hook {
namespace {

// Each test gets its own temporary directory. The space in "data home" makes the path checks cover
// names with blanks.
class PluginHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.Join("data home");
    ws_ = tmp_.Join("ws");
    tmp_.WriteFile("ws/.keep", "");
  }
  // Installs the package directory rel (under the temporary directory).
  void Install(const std::string& name, const std::string& rel, bool enabled = true, std::string version = "") {
    pluginpkg::InstalledPlugin row;
    row.name = name;
    row.root = tmp_.Join(rel);
    row.enabled = enabled;
    row.version = std::move(version);
    // Upsert gives back an error that tests true on failure, so ASSERT_FALSE demands success; a
    // failed assertion ends only this helper, not the calling test.
    ASSERT_FALSE(pluginpkg::Upsert(home_, row));
  }
  // Calls appendPluginHooks alone, without the settings files that Load adds around it.
  std::vector<ResolvedHook> LoadAll(std::string ws) {
    std::vector<ResolvedHook> list;
    appendPluginHooks(list, home_, ws);
    return list;
  }

  tw::testing::TempDir tmp_;
  std::string home_, ws_;
};

TEST_F(PluginHooksTest, AClaudePackageGuardBlocksBashAndSeesWhereItRuns) {
  // With a space in the path, the script name holds together only because the manifest puts the
  // command in double quotes.
  const std::string rel = "pkgs/guard pkg";
  const std::string root = tmp_.Join(rel);
  tmp_.WriteFile(rel + "/.claude-plugin/plugin.json", R"({"name":"guard","version":"1.2.0"})");
  tmp_.WriteFile(rel + "/hooks/hooks.json", R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[
    {"type":"command","command":"\"${CLAUDE_PLUGIN_ROOT}/hooks/guard.sh\""}]}]}})");
  // The script saves its environment and input inside the package so that the test can read them
  // afterwards; exit code 2 blocks the call, and the line on stderr becomes part of the reason.
  tmp_.WriteFile(rel + "/hooks/guard.sh",
                 "#!/bin/sh\nenv > \"$TARNWICK_PLUGIN_ROOT/env.txt\"\ncat > \"$TARNWICK_PLUGIN_ROOT/stdin.txt\"\n"
                 "echo 'no shell here' >&2\nexit 2\n",
                 0755);
  Install("guard", rel, true, "1.2.0");

  LoadOptions opts;
  opts.project_root = ws_;
  opts.data_home = home_;
  std::vector<ResolvedHook> hooks = Load(opts);
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].scope, "plugin");
  EXPECT_EQ(hooks[0].event, "PreToolUse");
  EXPECT_EQ(hooks[0].source, JoinPath(root, ".claude-plugin/plugin.json"));
  EXPECT_EQ(hooks[0].cwd, root);
  EXPECT_EQ(hooks[0].command, "\"" + root + "/hooks/guard.sh\"");
  EXPECT_EQ(hooks[0].execution_mode, "shell");

  std::mutex mu;
  std::vector<std::string> lines;
  auto runner = Runner::New(hooks, ws_, nullptr, [&](const std::string& l) {
    std::lock_guard lock(mu);
    lines.push_back(l);
  });
  // The matcher is Bash, a Claude tool name: it leaves read_file alone but applies to the tool
  // called bash here.
  EXPECT_FALSE(runner->PreToolUse(Background(), "read_file", R"({"path":"a"})").blocked);
  Runner::Blocked b = runner->PreToolUse(Background(), "bash", R"({"command":"rm -rf x"})");
  EXPECT_TRUE(b.blocked);
  EXPECT_TRUE(HasPrefix(b.reason, "hook [plugin/PreToolUse] ")) << b.reason;
  EXPECT_NE(b.reason.find("no shell here"), std::string::npos) << b.reason;
  std::string env = tmp_.ReadFile(rel + "/env.txt");
  for (const std::string& want : std::vector<std::string>{"TARNWICK_PLUGIN_ROOT=" + root, "CLAUDE_PLUGIN_ROOT=" + root,
                                                          "CLAUDE_PROJECT_DIR=" + ws_, "TARNWICK_WORKSPACE_ROOT=" + ws_,
                                                          "TARNWICK_PLUGIN_NAME=guard", "TARNWICK_PLUGIN_VERSION=1.2.0",
                                                          "TARNWICK_HOME=" + home_}) {
    // The surrounding newlines demand a whole line, so a value with something added to it does not
    // pass.
    EXPECT_NE(env.find("\n" + want + "\n"), std::string::npos) << want << "\n" << env;
  }
  EXPECT_NE(tmp_.ReadFile(rel + "/stdin.txt").find("rm -rf x"), std::string::npos);

  // A disabled package adds no hooks, and nothing else fills the list because neither settings
  // file was written.
  ASSERT_FALSE(pluginpkg::SetEnabled(home_, "guard", false));
  EXPECT_TRUE(Load(opts).empty());
}

TEST_F(PluginHooksTest, NativeManifestFieldsResolveAgainstTheRoot) {
  const std::string root = tmp_.Join("native");
  // The first three PreToolUse hooks give args, even if empty, and so run in exec mode; the fourth
  // has none and runs in shell mode.
  tmp_.WriteFile("native/tarnwick-plugin.json", R"({"apiVersion":"tarnwick/plugin/v2","name":"nat",
    "contributes":{"hooks":{
      "PreToolUse":[
        {"command":"bin/check","args":[]},
        {"command":"bin/check","args":["${TARNWICK_PLUGIN_ROOT}/x","$CLAUDE_PLUGIN_ROOTx"]},
        {"command":"bin/check","args":[],"payloadFormat":"claude"},
        {"command":"${CLAUDE_PLUGIN_ROOT}/s.sh $CLAUDE_PLUGIN_ROOT/t $CLAUDE_PLUGIN_ROOTy %TARNWICK_PLUGIN_ROOT%",
         "cwd":"sub","contextFile":"ctx.md","timeout":700,"async":true,"match":"bash","description":"d",
         "env":{" ":"dropped","TARNWICK_PLUGIN_ROOT":"mine","TARNWICK_PLUGIN_VERSION":"7","K":"$TARNWICK_PLUGIN_ROOT/k"}}],
      "PostToolUse":[{"command":"post"}],
      "pretooluse":[{"command":"never"}],
      "Bogus":[{"command":"never"}]}}})");
  Install("nat", "native");

  std::vector<ResolvedHook> hooks = LoadAll("");
  // One PostToolUse and four PreToolUse hooks remain; pretooluse and Bogus are dropped, as the
  // case of an event name counts.
  ASSERT_EQ(hooks.size(), 5u);
  // Events in ascending byte order: PostToolUse before PreToolUse.
  EXPECT_EQ(hooks[0].event, "PostToolUse");
  EXPECT_EQ(hooks[0].command, "post");
  EXPECT_EQ(hooks[0].source, JoinPath(root, "tarnwick-plugin.json"));

  EXPECT_EQ(hooks[1].execution_mode, "exec");
  EXPECT_EQ(hooks[1].command, JoinPath(root, "bin/check"));
  ASSERT_TRUE(hooks[1].argv);
  EXPECT_TRUE(hooks[1].argv->empty());
  EXPECT_EQ(hooks[1].cwd, root);

  ASSERT_TRUE(hooks[2].argv);
  // The x directly after the bare form makes it a different name, so the second argument stays as
  // it is.
  EXPECT_EQ(*hooks[2].argv, (std::vector<std::string>{root + "/x", "$CLAUDE_PLUGIN_ROOTx"}));

  EXPECT_EQ(hooks[3].command, "bin/check");  // Claude format: looked up on the search path
  EXPECT_EQ(hooks[3].payload_format, "claude");

  const ResolvedHook& h = hooks[4];
  EXPECT_EQ(h.execution_mode, "shell");
  EXPECT_FALSE(h.argv);
  // Three of the four placeholders expand; the one followed by y does not.
  EXPECT_EQ(h.command, root + "/s.sh " + root + "/t $CLAUDE_PLUGIN_ROOTy " + root);
  EXPECT_EQ(h.cwd, JoinPath(root, "sub"));
  EXPECT_EQ(h.context_file, JoinPath(root, "ctx.md"));
  EXPECT_EQ(h.timeout, 700);
  EXPECT_TRUE(h.async);
  EXPECT_EQ(h.match, "bash");
  EXPECT_EQ(h.description, "d");
  EXPECT_EQ(h.env.count(" "), 0u);
  // The manifest's own value loses to the fixed variable, which is set after it.
  EXPECT_EQ(h.env.at("TARNWICK_PLUGIN_ROOT"), root);
  EXPECT_EQ(h.env.at("TARNWICK_PLUGIN_VERSION"), "7");  // no installed version to replace it
  EXPECT_EQ(h.env.at("K"), root + "/k");
  // Without a project the workspace variables are empty, not missing.
  EXPECT_EQ(h.env.at("TARNWICK_WORKSPACE_ROOT"), "");
  EXPECT_EQ(h.env.at("CLAUDE_PROJECT_DIR"), "");
}

TEST_F(PluginHooksTest, PackagesContributeInListOrderAndLoadSitsBetweenProjectAndGlobal) {
  // Installed in reverse name order, so that the expected order cannot come from the order of
  // installing.
  for (const char* name : {"b-pkg", "a-pkg"}) {
    tmp_.WriteFile(std::string(name) + "/tarnwick-plugin.json",
                   std::string(R"({"apiVersion":"tarnwick/plugin/v2","name":")") + name +
                       R"(","contributes":{"hooks":{"Stop":[{"command":"echo )" + name + R"("}]}}})");
    Install(name, name);
  }
  tmp_.WriteFile("data home/settings.json", R"({"hooks":{"Stop":[{"command":"global"}]}})");
  LoadOptions opts;
  opts.data_home = home_;
  std::vector<ResolvedHook> hooks = Load(opts);
  ASSERT_EQ(hooks.size(), 3u);
  EXPECT_EQ(hooks[0].command, "echo a-pkg");  // the installed list is kept by name
  EXPECT_EQ(hooks[1].command, "echo b-pkg");
  EXPECT_EQ(hooks[2].scope, "global");
  std::vector<ResolvedHook> none;
  appendPluginHooks(none, "  ", ws_);
  EXPECT_TRUE(none.empty());
}

// The root is /r, so each result shows exactly what was replaced. The cases include a placeholder
// at the end of the text, two in a row, and signs that start no known token.
TEST(PluginRootTest, Placeholders) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"${CLAUDE_PLUGIN_ROOT}/a", "/r/a"},
      {"$CLAUDE_PLUGIN_ROOT/a", "/r/a"},
      {"$CLAUDE_PLUGIN_ROOTa", "$CLAUDE_PLUGIN_ROOTa"},
      {"$CLAUDE_PLUGIN_ROOT_", "$CLAUDE_PLUGIN_ROOT_"},
      {"x $CLAUDE_PLUGIN_ROOT", "x /r"},
      {"%CLAUDE_PLUGIN_ROOT%x", "/rx"},
      {"${TARNWICK_PLUGIN_ROOT}${TARNWICK_PLUGIN_ROOT}", "/r/r"},
      {"$TARNWICK_PLUGIN_ROOT.", "/r."},
      {"%TARNWICK_PLUGIN_ROOT%", "/r"},
      {"$$ %% ${OTHER}", "$$ %% ${OTHER}"},
  };
  for (const Case& c : cases) EXPECT_EQ(expandPluginRoot(c.in, "/r"), c.want) << c.in;
  // One $ and the 18 characters of the name make 19; with a 9 after it the bare form is refused.
  EXPECT_EQ(pluginRootTokenLen("$CLAUDE_PLUGIN_ROOT"), 19u);
  EXPECT_EQ(pluginRootTokenLen("$CLAUDE_PLUGIN_ROOT9"), 0u);
}

TEST(PluginRootTest, WindowsShellScriptsRunThroughBash) {
  tw::testing::TempDir tmp;
  tmp.WriteFile("hooks/check.sh", "#!/bin/bash\nexit 0\n");
  pluginpkg::Hook h;
  h.command = "hooks/check.sh";
  // Passing "windows" by name applies its rules on whatever host runs the test; no process is
  // started.
  HookConfig c = pluginHookExecutionConfigForPlatform(tmp.path(), "windows", h);
  EXPECT_EQ(c.shell, "bash");
  EXPECT_EQ(c.command, "'" + JoinPath(tmp.path(), "hooks/check.sh") + "'");
  HookConfig linux = pluginHookExecutionConfigForPlatform(tmp.path(), "linux", h);
  // On Linux the shell stays unset and the relative command is not joined to the root.
  EXPECT_EQ(linux.shell, "");
  EXPECT_EQ(linux.command, "hooks/check.sh");
}

}  // namespace
}  // namespace tw::hook
