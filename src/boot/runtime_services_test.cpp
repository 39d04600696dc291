/*
 * Follows language servers from configuration to a running process. LSPSpecs merges configured
 * entries over the built-in ones, and verifiedLSPSpecs works from a loaded config and attaches a
 * content check to approved project servers. LanguageServerLauncher then decides at start time
 * whether a program may run, using the reasons LanguageServerApprovalReason gives. A load,
 * approve, reload order matters for project servers, because a loaded config does not pick up a
 * later approval. The remaining tests pin the text of the environment section.
 */
#include "boot/runtime_services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include "base/path.h"
#include "config/config.h"
#include "config/load.h"
#include "config/project_programs.h"
#include "sandbox/wrap.h"
#include "testing/lsp/peers.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"
#include "testing/wait.h"

namespace tw::boot {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Three of the four configured names (go, kotlin, python) overlay built-in entries and only
// "added" is new, so the size of 16 stands for 15 defaults plus one. A new default server changes
// that number.
TEST(LSPSpecsTest, ConfiguredServersOverlayTheDefaults) {
  config::LSPConfig cfg;
  cfg.servers["go"].command = "my-gopls";
  cfg.servers["go"].args = {"serve"};
  cfg.servers["kotlin"].extensions = {".kt"};
  cfg.servers["kotlin"].install_hint = "ask the admin";
  cfg.servers["added"].extensions = {".zz"};
  cfg.servers["python"].env = {{"PYRIGHT_PYTHON", "/usr/bin/python3"}};
  cfg.servers["python"].language_id = "py";
  lsp::SpecTable specs = LSPSpecs(cfg);
  EXPECT_EQ(specs.size(), 16u);
  EXPECT_EQ(specs["go"].command, "my-gopls");
  EXPECT_THAT(specs["go"].args, ElementsAre("serve"));
  EXPECT_EQ(specs["go"].language_id, "go");
  // An empty configured command keeps the default and its fallbacks.
  EXPECT_EQ(specs["kotlin"].command, "kotlin-lsp");
  EXPECT_THAT(specs["kotlin"].fallbacks, ElementsAre("intellij-server"));
  EXPECT_THAT(specs["kotlin"].extensions, ElementsAre(".kt"));
  EXPECT_EQ(specs["kotlin"].install_hint, "ask the admin");
  // A name without a built-in entry is kept although it has no command, and its key serves as the
  // language ID.
  EXPECT_EQ(specs["added"].command, "");
  EXPECT_EQ(specs["added"].language_id, "added");
  EXPECT_EQ(specs["python"].language_id, "py");
  EXPECT_EQ(specs["python"].env.at("PYRIGHT_PYTHON"), "/usr/bin/python3");
  // Only env and language_id were configured for python, so the default arguments survive. The
  // overlay works field by field, not entry by entry.
  EXPECT_THAT(specs["python"].args, ElementsAre("--stdio"));
  // An entry the config does not mention keeps its default, here a language ID that differs from
  // its key.
  EXPECT_EQ(specs["bash"].language_id, "shellscript");

  // The "go" entry stays in the map but is now blank. A blank entry neither removes the server nor
  // blanks its command.
  cfg.servers["go"].command.clear();
  cfg.servers["go"].args.clear();
  EXPECT_EQ(LSPSpecs(cfg)["go"].command, "gopls");
}

// Uses a server declared in the workspace's own tarnwick.toml, which has to be approved before it
// counts. The config is loaded and never approved here.
TEST(LSPSpecsTest, OnlyApprovedProjectServersCarryACheck) {
  testing::TempHome home;
  home.WriteFile("ws/tarnwick.toml", "[lsp.servers.srv]\ncommand = \"node\"\nargs = [\"./server.js\"]\n");
  home.WriteFile("ws/server.js", "v1");
  Result<std::unique_ptr<config::Config>> cfg = config::LoadForRoot(home.Join("ws"));
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  lsp::SpecTable specs = verifiedLSPSpecs(**cfg);
  // Awaiting approval: the entry never reaches the table.
  EXPECT_EQ(specs.count("srv"), 0u);
  // What is left in the table are servers the project file did not declare, and none of them has a
  // check to run.
  for (const auto& [language, s] : specs) EXPECT_FALSE(s.verify) << language;
}

// An approved project server carries the check of its approval: once its
// declared file changed, the manager refuses to start it with the check's
// error.
TEST(LSPSpecsTest, AnApprovedServerWhoseFileChangedFailsItsCheck) {
  testing::TempHome home;
  home.WriteFile("ws/tarnwick.toml",
                 "[lsp.servers.srv]\ncommand = \"node\"\nargs = [\"./server.js\"]\nextensions = [\".zz\"]\n");
  home.WriteFile("ws/server.js", "v1");
  home.WriteFile("ws/a.zz", "alpha\n");
  const std::string root = home.Join("ws");
  Result<std::unique_ptr<config::Config>> cfg = config::LoadForRoot(root);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  // Approve returns an error value that is true on failure, so ASSERT_FALSE means the approval was
  // stored.
  ASSERT_FALSE(config::ProjectProgramStore(home.data_home()).Approve(root, (*cfg)->PendingProjectPrograms()));
  // The first config was loaded before the approval and still holds the server as pending, so it
  // has to be loaded again for "srv" to reach the table.
  cfg = config::LoadForRoot(root);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  lsp::SpecTable specs = verifiedLSPSpecs(**cfg);
  ASSERT_EQ(specs.count("srv"), 1u);
  // This asks whether a check is set at all. The next line runs it, and a false error means the
  // files still match what was approved.
  ASSERT_TRUE(specs["srv"].verify);
  EXPECT_FALSE(specs["srv"].verify());
  // Built-in servers carry no check.
  EXPECT_FALSE(specs["go"].verify);

  // The file changes after the specs were built and after the check passed once. The failure below
  // therefore shows that the check reads the content again when the server is about to start.
  home.WriteFile("ws/server.js", "v2");
  std::shared_ptr<lsp::Manager> manager = lsp::Manager::New(root, specs);
  // The .zz extension selects "srv", and this first request is what makes the manager try to start
  // it.
  Result<std::string> got = manager->Hover(Background(), "a.zz", 1, "alpha");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), config::kErrProjectProgramChanged)) << got.error().Message();
  // The refusal comes before any process exists, so nothing is left running.
  EXPECT_TRUE(manager->ServerPIDs().empty());
  manager->Close();
}

TEST(EnvironmentSectionTest, OfflineAddsItsParagraph) {
  testing::TempHome home;
  config::Config cfg;
  // enabled has three states. False switches the section off, while reset() leaves it unset, which
  // counts as on.
  cfg.environment.enabled = false;
  cfg.environment.offline = true;
  // The offline paragraph does not depend on the switch. With the section off it is the whole
  // result, leading blank line included, so it can follow other text directly.
  EXPECT_EQ(EnvironmentSection(Background(), cfg, home.Join("ws")),
            "\n\nThis environment has no outbound network access: web requests and package installs will fail with "
            "proxy or connection errors. Do not retry them or look for a working proxy \xE2\x80\x94 answer from local "
            "sources such as the repository contents, git history, and code search.");
  cfg.environment.enabled.reset();
  const std::string section = EnvironmentSection(Background(), cfg, home.Join("ws"));
  EXPECT_THAT(section, StartsWith("## Environment\n"));
  // With the section on, the same paragraph comes last, after the tool list.
  EXPECT_THAT(section, ::testing::EndsWith(std::string(kOfflineParagraph)));
}

TEST(EnvironmentSectionTest, SwitchAndShape) {
  testing::TempHome home;
  config::Config cfg;
  cfg.environment.enabled = false;
  // With the section off and offline not set there is nothing to say, and the result is empty
  // rather than a bare heading.
  EXPECT_EQ(EnvironmentSection(Background(), cfg, home.Join("ws")), "");
  cfg.environment.enabled.reset();
  const std::string section = EnvironmentSection(Background(), cfg, home.Join("ws"));
  EXPECT_THAT(section, StartsWith("## Environment\n\n- OS: linux/"));
  EXPECT_THAT(section, HasSubstr("\n- Shell: "));
  EXPECT_THAT(section, HasSubstr("\n\nDetected tools:\n"));
  // The version is read from the host, so this expectation needs git installed where the test
  // runs.
  EXPECT_THAT(section, HasSubstr("\n- git: git version "));
}

// What a confined command could have written, or what would run outside
// the sandbox, needs the user's approval; a system program that runs
// confined does not.
TEST(LanguageServerLaunchTest, WhatNeedsApproval) {
  testing::TempHome home;
  const std::string ws = home.Join("ws");
  const std::string extra = home.Join("extra");
  home.WriteFile("ws/tc/bin/rust-analyzer", "#!/bin/sh\n", 0755);
  home.WriteFile("extra/bin/gopls", "#!/bin/sh\n", 0755);
  home.WriteFile("home/.cargo/bin/rust-analyzer", "#!/bin/sh\n", 0755);
  home.WriteFile("ws/.keep", "");
  // The link's target is a system program, but the link itself sits in the workspace, where a
  // command could point it elsewhere. Its row below therefore expects the workspace reason.
  ASSERT_EQ(::symlink("/usr/bin/env", home.Join("ws/env-link").c_str()), 0);
  sandbox::Confinement enforce;
  enforce.mode = "enforce";
  enforce.write_roots = {ws, extra};
  // Copied from enforce so that only the mode differs. The same program, /usr/bin/env, then needs
  // approval in one case and not in the other.
  sandbox::Confinement off = enforce;
  off.mode = "off";
  sandbox::Confinement minimal = enforce;
  // Takes the host's temporary and cache folders out of the writable set. The .cargo program,
  // which needs approval under enforce, then needs none.
  minimal.minimal_writes = true;
  minimal.session_temp = home.Join("session-tmp");
  home.WriteFile("session-tmp/gopls", "#!/bin/sh\n", 0755);
  struct Case {
    // One row is a confinement, a program, whether the host can confine it, and the expected end
    // of the reason. An empty want means that no approval is needed.
    const sandbox::Confinement* sb;
    std::string program;
    bool confinable;
    std::string want;
  } cases[] = {
      {&enforce, "/usr/bin/env", true, ""},
      {&enforce, home.Join("ws/tc/bin/rust-analyzer"), true, "it lies inside the workspace, where commands write"},
      {&enforce, home.Join("ws/env-link"), true, "it lies inside the workspace, where commands write"},
      {&enforce, home.Join("extra/bin/gopls"), true, "it lies in " + extra + ", which confined commands may write"},
      // Under the host's temporary directory here, which is writable too.
      {&enforce, home.Join("home/.cargo/bin/rust-analyzer"), true, ", which confined commands may write"},
      // Without the host's temporary and cache folders, only the session's own.
      {&minimal, home.Join("home/.cargo/bin/rust-analyzer"), true, ""},
      {&minimal, home.Join("session-tmp/gopls"), true,
       "it lies in " + home.Join("session-tmp") + ", which confined commands may write"},
      {&enforce, "/usr/bin/env", false, "the command sandbox is not usable on this host, so it would run outside it"},
      {&off, "/usr/bin/env", false, "the command sandbox is off, so it would run outside it"},
  };
  for (const Case& c : cases) {
    const std::string got = LanguageServerApprovalReason(*c.sb, ws, c.program, c.confinable);
    if (c.want.empty()) {
      // Every string ends with the empty string, so EndsWith could not fail here. Rows that expect
      // no reason need an exact comparison.
      EXPECT_EQ(got, "") << c.program;
    } else {
      // Only the end is compared because the row for .cargo leaves out the directory, which
      // depends on the host's temporary path.
      EXPECT_THAT(got, ::testing::EndsWith(c.want)) << c.program;
    }
  }
}

// Outside the sandbox a server starts only once `tarnwick trust` approved
// exactly that program, its arguments and its content; `tarnwick trust`
// lists it until then. Inside it runs in bubblewrap without asking.
TEST(LanguageServerLaunchTest, UnconfinedStartsOnlyOnceApproved) {
  testing::TempHome home;
  const std::string ws = home.Join("ws");
  home.WriteFile("ws/a.zz", "alpha\n");
  // The server is declared in the home directory's config and not in a project file, so the
  // project server check plays no part and the launcher alone decides.
  home.WriteFile("home/.tarnwick/config.toml",
                 "[sandbox]\nbash = \"off\"\n[lsp.servers.zz]\ncommand = \"" + testing::FakeLSPServer() +
                     "\"\nextensions = [\".zz\"]\n",
                 0600);
  Result<std::unique_ptr<config::Config>> cfg = config::LoadForRoot(ws);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  const sandbox::Confinement sb = CommandSandbox(**cfg, {ws}, {});
  // The refusal text below quotes the reason for a sandbox that is off, so any other mode would
  // make the later expectations meaningless.
  ASSERT_EQ(sb.mode, "off");
  sessiontemp::Manager temps = sessiontemp::New();
  // The test's own hold on the session's temporary directory. It is given back by Release near the
  // end, where the server's hold has to keep the directory alone.
  temps.Retain();
  // Captures cfg by reference, so a manager made after cfg is loaded again sees the new arguments.
  // The sandbox settings stay those computed above.
  auto manager = [&] {
    lsp::ManagerOptions o;
    o.launch = LanguageServerLauncher(ws, sb, temps, home.data_home());
    return lsp::Manager::New(ws, verifiedLSPSpecs(**cfg), std::move(o));
  };
  std::shared_ptr<lsp::Manager> refused = manager();
  Result<std::string> got = refused->Hover(Background(), "a.zz", 1, "alpha");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "language server \"" + testing::FakeLSPServer() + "\" (" + testing::FakeLSPServer() +
                ") starts only once you approve it for this workspace: the command sandbox is off, so it would run "
                "outside it. Review and approve it with `tarnwick trust` in " +
                ws);
  EXPECT_TRUE(refused->ServerPIDs().empty());
  refused->Close();

  std::vector<config::ProjectProgram> pending = PendingLanguageServerPrograms(**cfg, ws, home.data_home());
  std::vector<std::string> names;
  for (const config::ProjectProgram& p : pending) names.push_back(p.kind + ":" + p.name);
  // Contains allows for other pending entries beside this one. The whole list is approved next,
  // which is why the list must be empty afterwards.
  EXPECT_THAT(names, ::testing::Contains("lsp_program:zz"));
  ASSERT_FALSE(config::ProjectProgramStore(home.data_home()).Approve(ws, pending));
  EXPECT_THAT(PendingLanguageServerPrograms(**cfg, ws, home.data_home()), IsEmpty());
  // A new manager with the same launcher inputs now starts the server, so the approval was found
  // through the store in the data home.
  std::shared_ptr<lsp::Manager> approved = manager();
  EXPECT_TRUE(approved->Hover(Background(), "a.zz", 1, "alpha").ok());
  approved->Close();

  // Other arguments are another program.
  home.WriteFile("home/.tarnwick/config.toml",
                 "[sandbox]\nbash = \"off\"\n[lsp.servers.zz]\ncommand = \"" + testing::FakeLSPServer() +
                     "\"\nargs = [\"--other\"]\nextensions = [\".zz\"]\n",
                 0600);
  cfg = config::LoadForRoot(ws);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  std::shared_ptr<lsp::Manager> changed = manager();
  got = changed->Hover(Background(), "a.zz", 1, "alpha");
  // A server that did start yields an empty string here and fails the match, instead of reading an
  // error from a good result.
  EXPECT_THAT(got.ok() ? "" : got.error().Message(), HasSubstr("starts only once you approve it"));
  changed->Close();

  // The rest needs a working sandbox. On a host without one the test ends here and passes on what
  // was checked so far.
  if (!sandbox::Available()) return;
  sandbox::Confinement confined = sb;
  // The config still carries the --other argument that was refused a moment ago. The start
  // succeeds without an approval because the server is now confined.
  confined.mode = "enforce";
  lsp::ManagerOptions o;
  o.launch = LanguageServerLauncher(ws, confined, temps, home.data_home());
  std::shared_ptr<lsp::Manager> m = lsp::Manager::New(ws, verifiedLSPSpecs(**cfg), std::move(o));
  Result<std::string> inside = m->Hover(Background(), "a.zz", 1, "alpha");
  ASSERT_TRUE(inside.ok()) << inside.error().Message();
  char exe[4096];
  // readlink does not terminate the buffer, so the returned length bounds the string. A failed
  // call gives -1, which becomes an empty name and fails the match below.
  const ssize_t n = ::readlink(("/proc/" + std::to_string(m->ServerPIDs().at("zz")) + "/exe").c_str(), exe, sizeof exe);
  // With the network on, the namespace helper stands in front of bubblewrap
  // until the forwarder is up.
  EXPECT_THAT(Base(std::string(exe, n > 0 ? static_cast<size_t>(n) : 0)),
              ::testing::AnyOf("bwrap", "tarnwick-sandbox-net"));
  // The server holds a lease of the session's temporary directory until it ended.
  const std::string tmp = temps.Dir();
  ASSERT_FALSE(tmp.empty());
  temps.Release();
  // The test's hold is gone, yet the directory is still there because the running server has its
  // own.
  EXPECT_EQ(::access(tmp.c_str(), F_OK), 0);
  m->Close();
  // The directory may disappear a little after Close returns, so the test polls instead of
  // checking once.
  EXPECT_TRUE(testing::Eventually([&] { return ::access(tmp.c_str(), F_OK) != 0; }));
}

}  // namespace
}  // namespace tw::boot
