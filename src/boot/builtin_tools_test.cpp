/*
 * Checks the registry steps and the shell label through their results: names in order, warnings,
 * emitted events and tool identity. The built-in tools live in a process-wide list, so tests that
 * use them register them first. The last two tests run real tools on temporary files, under a
 * temporary home, to see what a review's registry refuses. Each of them also reads something
 * permitted, so a tool that refused everything would not pass.
 */
#include "boot/builtin_tools.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/path.h"
#include "config/config.h"
#include "config/paths.h"
#include "event/event.h"
#include "persistentshell/manager.h"
#include "secrets/host_paths.h"
#include "testing/temp_home.h"
#include "tool/builtin/bash.h"
#include "tool/builtin/builtin.h"
#include "tool/registry.h"

#include <unistd.h>

namespace tw::boot {
namespace {

// Without a work directory the enabled built-in tools are added and the ones
// that touch files, commands or the network are replaced by confined forms.
TEST(BuiltinToolsTest, WithoutAWorkDirectory) {
  // The lookups below read the process-wide list, so it has to be filled before any case runs.
  tool::builtin::RegisterBuiltins();
  // The work directory stays empty, which selects the branch that confines the process-wide tools.
  tool::builtin::Workspace ws;
  ws.sandbox.shell = {sandbox::ShellKind::kBash, "/bin/bash"};
  struct Case {
    std::vector<std::string> enabled;
    std::vector<std::string> names;
    std::string err;
  };
  // "pwsh" is looked up as "bash" and keeps that name because the sandbox shell is bash; "nope"
  // costs a warning but does not stop the others.
  const std::vector<Case> cases = {
      {{"grep"}, {"grep"}, ""},
      {{"read_file", "pwsh", "nope"}, {"read_file", "bash"}, "warning: unknown built-in tool \"nope\"\n"},
      {{}, {}, ""},
  };
  for (const Case& c : cases) {
    tool::Registry reg;
    std::ostringstream err;
    AddBuiltinTools(reg, ws, c.enabled, err);
    std::vector<std::string> want = c.names;
    // The expected names come from the built-in list itself, so the case holds when tools are
    // added. It also shows that replacing a tool keeps its place in the order.
    if (c.enabled.empty()) {
      for (const tool::ToolPtr& t : tool::Builtins()) want.push_back(t->Name());
    }
    EXPECT_EQ(reg.Names(), want);
    EXPECT_EQ(err.str(), c.err);
    for (const char* name : {"bash", "grep", "read_file", "write_file", "web_fetch"}) {
      if (tool::ToolPtr t = reg.Get(name)) {
        // The lookup returns the shared plain tool, so a different pointer shows that the entry
        // was replaced. Tools the case did not enable are skipped.
        EXPECT_NE(t, tool::LookupBuiltin(name)) << name << " is not confined";
      }
    }
  }
}

TEST(BuiltinToolsTest, ShellLabel) {
  using sandbox::ShellKind;
  struct Case {
    ShellKind kind;
    std::string path, configured, login, want;
  };
  // In the third row the login shell is trimmed and cut to "bash", which equals the label, so no
  // suffix follows. Kind 7 matches no case and takes the default name.
  const std::vector<Case> cases = {
      {ShellKind::kBash, "/bin/bash", "", "/bin/zsh", "bash (tool subprocess; user login shell: zsh)"},
      {ShellKind::kBash, "/bin/bash", "", "", "bash"},
      {ShellKind::kBash, "/bin/bash", "", " /usr/bin/bash ", "bash"},
      {ShellKind::kZsh, "/bin/zsh", "", "/bin/zsh", "zsh"},
      {ShellKind::kSh, "/bin/sh", "", "/bin/bash", "sh (tool subprocess; user login shell: bash)"},
      {ShellKind::kPowerShell, "/usr/bin/pwsh", "", "/bin/bash",
       "powershell (tool subprocess; user login shell: bash)"},
      {static_cast<ShellKind>(7), "", "", "", "bash"},
      // A configured path names the shell by its resolved path.
      {ShellKind::kBash, " /opt/bin/bash ", "/opt/bin/bash", "/bin/bash", "/opt/bin/bash"},
      {ShellKind::kBash, "/opt/bin/bash", "/opt/bin/bash", "/bin/zsh",
       "/opt/bin/bash (tool subprocess; user login shell: zsh)"},
      {ShellKind::kBash, "", "/opt/bin/bash", "", "bash"},
      // A login shell that holds a line break, or is no name, is left out.
      {ShellKind::kBash, "/bin/bash", "", "/bin/zsh\nrm -rf x", "bash"},
      {ShellKind::kBash, "/bin/bash", "", "/bin/z\rsh", "bash"},
      {ShellKind::kBash, "/bin/bash", "", ".", "bash"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolvedShellLabel(c.kind, c.path, c.configured, c.login), c.want) << c.login;
  }
}

TEST(BuiltinToolsTest, WebSearchStep) {
  struct Case {
    bool offline;
    std::vector<std::string> enabled;
    std::string model;
    bool notice;
  };
  // The model "nope/none" cannot be resolved, which gives the notice. The offline row and the row
  // whose list lacks "web_search" return before resolution, so the same model stays silent there.
  // An empty model assigns nothing and is silent too.
  const std::vector<Case> cases = {
      {false, {}, "nope/none", true}, {false, {"read_file", "web_search"}, "nope/none", true},
      {true, {}, "nope/none", false}, {false, {"read_file"}, "nope/none", false},
      {false, {}, "", false},
  };
  for (const Case& c : cases) {
    config::Config cfg = config::Default();
    cfg.environment.offline = c.offline;
    cfg.tools.enabled = c.enabled;
    cfg.agent.web_search_model = c.model;
    std::vector<event::Event> got;
    // The events are read right after the call, so the test relies on the sink delivering them
    // before Emit returns.
    auto sink = std::make_shared<event::FuncSink>([&](event::Event e) { got.push_back(std::move(e)); });
    tool::Registry reg;
    AddWebSearch(reg, cfg, &cfg.providers.front(), sink);
    EXPECT_FALSE(reg.Get("web_search"));
    // Fatal on a mismatch, since the lines below index the first event.
    ASSERT_EQ(got.size(), c.notice ? 1u : 0u) << c.model << " offline " << c.offline;
    if (!c.notice) continue;
    EXPECT_EQ(got[0].kind, event::Kind::kNotice);
    EXPECT_EQ(got[0].code, "web_search_model_unavailable");
    EXPECT_TRUE(got[0].text.starts_with("Assigned web search model is unavailable; no other account will be used. "))
        << got[0].text;
    // Strictly longer than the fixed text, so the resolver's reason must have been appended.
    EXPECT_GT(got[0].text.size(),
              std::string("Assigned web search model is unavailable; no other account will be used. ").size());
  }
  // No sink: nothing to tell and nothing registered.
  config::Config cfg = config::Default();
  // An assigned model that fails to resolve would want to emit a notice, so this reaches the check
  // for a null sink.
  cfg.agent.web_search_model = "nope/none";
  tool::Registry reg;
  AddWebSearch(reg, cfg, nullptr, nullptr);
  EXPECT_FALSE(reg.Get("web_search"));
}

// A connection that searches natively serves the web_search tool.
TEST(BuiltinToolsTest, WebSearchRegisteredForAServingConnection) {
  config::Config cfg = config::Default();
  config::ProviderEntry p;
  p.name = "local";
  p.kind = "anthropic";
  // The test registers the tool but runs no search, so nothing has to listen at this address.
  p.base_url = "http://127.0.0.1:9";
  p.model = "m";
  p.models = {"m"};
  p.web_search = true;
  cfg.providers = {p};
  tool::Registry reg;
  AddWebSearch(reg, cfg, &cfg.providers.front(), nullptr);
  tool::ToolPtr t = reg.Get("web_search");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->ReadOnly());
  // The connection could still serve; the enabled list alone now keeps the tool out.
  cfg.tools.enabled = {"read_file"};
  tool::Registry without;
  AddWebSearch(without, cfg, &cfg.providers.front(), nullptr);
  EXPECT_FALSE(without.Get("web_search"));
}

// The shell bindings replace the built-in shell tool by a bound copy, and
// change nothing without what they bind.
TEST(BuiltinToolsTest, ShellBindings) {
  using namespace tool::builtin;
  RegisterBuiltins();
  tool::Registry reg;
  const tool::ToolPtr bash = ConfineBash(SessionDataGuard(), sandbox::Confinement());
  reg.Add(bash);
  bindTeamSecretEnvironment(reg, nullptr);
  bindPersistentShell(reg, nullptr);
  // The same pointer, not just an equal tool: neither call may add a copy when it has nothing to
  // bind.
  EXPECT_EQ(reg.Get("bash"), bash);

  auto shell = std::make_shared<persistentshell::Manager>();
  // The two bindings are applied one after the other, and the checks below look for both, so the
  // second must keep what the first one set.
  bindPersistentShell(reg, shell);
  bindTeamSecretEnvironment(reg, [](const Context&, std::string_view, std::string_view, std::string_view) {
    return Result<std::vector<std::string>>(std::vector<std::string>{"TARNWICK_SECRET_A=1"});
  });
  // The registry goes on holding the tool after the temporary handle from Get is gone, which keeps
  // these options readable.
  const BashOptions* bound = BashOptionsOf(reg.Get("bash"));
  ASSERT_NE(bound, nullptr);
  EXPECT_EQ(bound->persistent, shell);
  EXPECT_TRUE(bound->team_secrets);
  EXPECT_EQ(reg.Names(), std::vector<std::string>{"bash"});
}

}  // namespace
}  // namespace tw::boot

namespace tw::boot {
namespace {

// A review's tools read the workspace but keep to the user's read deny
// rules, grep included, and offer nothing that writes.
TEST(BuiltinToolsTest, AReviewsToolsKeepToTheReadDenyRules) {
  tw::testing::TempHome home;
  tw::testing::TempDir ws;
  // Both files match the search pattern and differ in their last digit, so the output shows which
  // of them grep read.
  ws.WriteFile("secret.txt", "TOPSECRET-1\n");
  ws.WriteFile("open.txt", "TOPSECRET-2\n");
  config::Config cfg = config::Default();
  cfg.permissions.deny = {"read_file(*secret.txt)"};
  char buf[4096];
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  const std::string cwd = buf;
  // The grep call below names no path and so searches the current directory, which therefore has
  // to be the workspace. The old one is restored at the end because it belongs to the whole
  // process.
  ASSERT_EQ(::chdir(ws.path().c_str()), 0);
  RegisterProvidersAndBuiltins();
  std::ostringstream err;
  std::shared_ptr<tool::Registry> reg =
      ReviewToolRegistry(cfg, ws.path(), {"read_file", "grep", "write_file", "use_capability"}, err);
  // "use_capability" has no built-in tool and is skipped; the rest keep the order of the allowed
  // list.
  EXPECT_EQ(reg->Names(), (std::vector<std::string>{"read_file", "grep", "write_file"}));
  Result<std::string> found = reg->Get("grep")->Execute(Background(), R"({"pattern":"TOPSECRET"})");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_NE(found->find("TOPSECRET-2"), std::string::npos) << *found;
  EXPECT_EQ(found->find("TOPSECRET-1"), std::string::npos) << *found;
  // Once the unknown name is skipped nothing is left, and that must mean no tools, although an
  // empty enabled list means all of them to AddBuiltinTools.
  EXPECT_TRUE(ReviewToolRegistry(cfg, ws.path(), {"use_capability"}, err)->Names().empty());
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
}

// A review's reading tools refuse the data home's credential stores (the
// team secret slots among them) even when no runtime registered them first.
TEST(ReviewToolRegistryTest, TheCredentialStoresAreRefused) {
  tw::testing::TempHome home;
  tw::testing::TempDir ws;
  // Clears paths that earlier tests in this process may have registered, so the refusal must come
  // from building the review registry itself.
  secrets::internal::ResetHostSecretPathsForTest();
  // Asked for only after the temporary home exists, so that the slots are created under it.
  const std::string slots = JoinPath(config::TarnwickHomeDir(), "team-secret-slots");
  ws.WriteFile("open.txt", "readable\n");
  ASSERT_EQ(::system(("mkdir -p " + slots + " && printf 'slot-value-1' > " + slots + "/ts-1").c_str()), 0);
  RegisterProvidersAndBuiltins();
  std::ostringstream err;
  std::shared_ptr<tool::Registry> reg = ReviewToolRegistry(config::Default(), ws.path(), {"read_file"}, err);
  ASSERT_NE(reg->Get("read_file"), nullptr);
  Result<std::string> slot = reg->Get("read_file")->Execute(Background(), R"({"path":")" + slots + R"(/ts-1"})");
  // An error and an output without the value both pass: what counts is that the value does not
  // come out, not how the refusal is worded.
  EXPECT_TRUE(!slot.ok() || slot->find("slot-value-1") == std::string::npos);
  // A file outside the stores must still be readable, which rules out a tool that simply fails on
  // every path.
  Result<std::string> open =
      reg->Get("read_file")->Execute(Background(), R"({"path":")" + JoinPath(ws.path(), "open.txt") + R"("})");
  ASSERT_TRUE(open.ok()) << open.error().Message();
  EXPECT_NE(open->find("readable"), std::string::npos);
}

}  // namespace
}  // namespace tw::boot
