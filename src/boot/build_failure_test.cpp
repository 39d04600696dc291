// What a failing build leaves behind: nothing. A build that fails after its
// MCP servers, language servers, skill store, session service, background
// scope and temporary directories were made gives every one of them back.

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ablation/ablation.h"
#include "base/path.h"
#include "boot/boot.h"
#include "config/config.h"
#include "control/controller.h"
#include "extension/builder.h"
#include "extension/receipts.h"
#include "extension/runtime.h"
#include "jobs/jobs.h"
#include "plugin/spec.h"
#include "pluginpkg/installed.h"
#include "secrets/host_paths.h"
#include "secrets/mask.h"
#include "sessiontemp/sessiontemp.h"
#include "sidecar/manager.h"
#include "testing/fake_sidecar/fake_sidecar_package.h"
#include "testing/mcp/peers.h"
#include "testing/temp_home.h"
#include "testing/wait.h"
#include "tool/registry.h"

namespace tw::boot {
namespace {

namespace fs = std::filesystem;

// The live child processes of this process (zombies count as gone), with
// their names in `names`. The process's own helpers (forked copies of it,
// which live as long as it does) do not count.
int liveChildren(std::string* names = nullptr) {
  int n = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return -1;
  const pid_t self = ::getpid();
  std::string own;
  std::getline(std::ifstream("/proc/self/comm"), own);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    const size_t open = line.find('(');
    if (open != std::string::npos && line.substr(open + 1, close - open - 1) == own) continue;
    if (ppid == self && state != 'Z') {
      ++n;
      if (names) *names += line.substr(0, close + 1) + " ";
    }
  }
  ::closedir(d);
  return n;
}

int entriesWithPrefix(const std::string& dir, std::string_view prefix) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

class BuildFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) saved_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  Options options(std::shared_ptr<config::Config> cfg) {
    Options o;
    o.workspace_root = fs::canonical(ws_.path()).string();
    o.require_credentials = false;
    o.config = std::move(cfg);
    o.err = &err_;
    return o;
  }

  tw::testing::TempHome home_;
  tw::testing::TempDir ws_;
  tw::testing::TempDir tmp_;
  std::optional<std::string> saved_tmpdir_;
  std::ostringstream err_;
};

// A provider entry that resolves but whose adapter does not exist: the
// preflight passes it and making its provider fails.
config::ProviderEntry unbuildable() {
  config::ProviderEntry e;
  e.name = "broken";
  e.kind = "no-such-adapter";
  e.base_url = "http://127.0.0.1:9/v1";
  e.model = "b";
  e.models = {"b"};
  return e;
}

TEST_F(BuildFailureTest, EachFailingStepReleasesWhatTheBuildStarted) {
  TW_REQUIRE_MCP_PEER(script, "@modelcontextprotocol/server-everything");
  struct Case {
    const char* step;
    std::function<void(config::Config&, const std::string& root)> set;
    std::string error;  // the beginning of the build's error
  };
  const std::vector<Case> cases = {
      {"planner provider", [](config::Config& c, const std::string&) { c.agent.planner_model = "broken"; },
       "planner_model \"broken\": "},
      {"guardian provider", [](config::Config& c, const std::string&) { c.agent.guardian_model = "broken"; },
       "guardian_model \"broken\": "},
      {"subagent store",
       [](config::Config&, const std::string& root) {
         // The child sessions' directory is a file.
         const std::string store = SessionStoreRoot(root);
         fs::create_directories(store);
         std::ofstream(JoinPath(store, ".subagents")) << "not a directory";
       },
       ""},
  };
  for (const Case& c : cases) {
    auto cfg = std::make_shared<config::Config>(config::Default());
    cfg->providers.push_back(unbuildable());
    cfg->lsp.enabled = true;
    Options o = options(cfg);
    c.set(*cfg, o.workspace_root);
    plugin::Spec everything;
    everything.Name = "everything";
    everything.Command = "node";
    everything.Args = {script};
    o.extra_plugins = {everything};
    auto scope = std::make_shared<jobs::SessionBackgroundScope>(jobs::NewManager(nullptr));
    o.background_scope = scope;

    Result<BuildResult> built = BuildRuntime(Background(), o);
    if (built.ok()) {
      built->controller->Close();
      ADD_FAILURE() << c.step << ": the build succeeded";
      continue;
    }
    if (!c.error.empty()) {
      EXPECT_EQ(built.error().Message().rfind(c.error, 0), 0u) << c.step << ": " << built.error().Message();
    }
    // The MCP server's process is gone, the scope's reference is back, the
    // temporary directories are removed.
    std::string names;
    EXPECT_TRUE(tw::testing::Eventually([] { return liveChildren() == 0; }))
        << c.step << ": " << liveChildren(&names) << " " << names;
    EXPECT_FALSE(scope->Acquire()) << c.step;
    scope->Release(false);
    scope->Release(false);
    EXPECT_TRUE(scope->Acquire()) << c.step << ": a reference leaked";
    EXPECT_EQ(entriesWithPrefix(tmp_.path(), sessiontemp::kDirPrefix), 0) << c.step;
    fs::remove_all(SessionStoreRoot(o.workspace_root));
  }
}

// The installed packages' sidecars run with the runtime and end with it; a
// build that fails after they started leaves none running.
TEST_F(BuildFailureTest, ASidecarEndsWithTheRuntimeOrTheFailedBuild) {
  tw::testing::FakeSidecarPackage pkg("acme", home_.data_home() + "/plugins-");
  pluginpkg::LoadInstalledFunc previous = pluginpkg::SetLoadInstalledForTest([&](std::string_view) {
    pluginpkg::LoadResult r;
    r.packages.push_back({pkg.installed, pkg.package, {}});
    return r;
  });
  auto cfg = std::make_shared<config::Config>(config::Default());
  cfg->providers.push_back(unbuildable());
  Options o = options(cfg);
  o.skill_watch = false;
  Result<BuildResult> built = BuildRuntime(Background(), o);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  ASSERT_TRUE(built->extensions);
  ASSERT_TRUE(built->extensions->Get("acme"));
  EXPECT_EQ(liveChildren(), 1);
  built->controller->Close();
  EXPECT_TRUE(tw::testing::Eventually([] { return liveChildren() == 0; }));

  cfg->agent.planner_model = "broken";
  Result<BuildResult> failed = BuildRuntime(Background(), options(cfg));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message().rfind("planner_model \"broken\": ", 0), 0u) << failed.error().Message();
  EXPECT_EQ(pkg.Log().empty(), false);
  std::string names;
  EXPECT_TRUE(tw::testing::Eventually([] { return liveChildren() == 0; })) << liveChildren(&names) << " " << names;
  pluginpkg::SetLoadInstalledForTest(previous);
}

// The runtime's resources end with its generation's scope when that holds
// sidecars: every one of them is released once the controller closes. A runtime without sidecars releases its own chain
// and disposes its (empty) scope as well.
TEST_F(BuildFailureTest, TheGenerationsScopeReleasesTheRuntime) {
  tw::testing::FakeSidecarPackage pkg("acme", home_.data_home() + "/plugins-");
  pluginpkg::LoadInstalledFunc previous = pluginpkg::SetLoadInstalledForTest([&](std::string_view) {
    pluginpkg::LoadResult r;
    r.packages.push_back({pkg.installed, pkg.package, {}});
    return r;
  });
  auto cfg = std::make_shared<config::Config>(config::Default());
  cfg->lsp.enabled = true;
  Options o = options(cfg);
  o.skill_watch = false;
  Result<BuildResult> built = BuildRuntime(Background(), o);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  ASSERT_TRUE(built->runtime);
  // The sidecar manager, its UI hub and event subscription; the skill
  // stores, the MCP host, the language servers and the two markers.
  EXPECT_EQ(built->runtime->Len(), 8u);
  built->controller->Close();
  EXPECT_TRUE(built->runtime->Closed());
  EXPECT_EQ(built->runtime->Len(), 0u);
  EXPECT_TRUE(tw::testing::Eventually([] { return liveChildren() == 0; }));
  pluginpkg::SetLoadInstalledForTest(previous);

  Result<BuildResult> plain = BuildRuntime(Background(), o);
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_EQ(plain->runtime->Len(), 0u);
  plain->controller->Close();
  EXPECT_TRUE(plain->runtime->Closed());
}

// A rebuilt runtime publishes its generation only once it is put in place
// of the one it replaces. One closed instead leaves nothing behind: its
// sidecar ends, its scope is disposed, the old runtime keeps its sidecar
// and stays the published generation, and every reference on the session's
// background scope comes back.
TEST_F(BuildFailureTest, ARebuildPublishesWhenPutInPlaceAndLeavesNothingWhenDropped) {
  tw::testing::FakeSidecarPackage pkg("acme", home_.data_home() + "/plugins-");
  pluginpkg::LoadInstalledFunc previous = pluginpkg::SetLoadInstalledForTest([&](std::string_view) {
    pluginpkg::LoadResult r;
    r.packages.push_back({pkg.installed, pkg.package, {}});
    return r;
  });
  auto cfg = std::make_shared<config::Config>(config::Default());
  Options o = options(cfg);
  o.skill_watch = false;
  auto scope = std::make_shared<jobs::SessionBackgroundScope>(jobs::NewManager(nullptr));
  o.background_scope = scope;
  Result<BuildResult> first = BuildRuntime(Background(), o);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(first->snapshot);
  const uint64_t old_generation = first->snapshot->Generation();
  const std::shared_ptr<extension::PublishGate> gate = first->owner->gate;
  EXPECT_EQ(gate->Published(), old_generation);
  EXPECT_EQ(liveChildren(), 1);

  Options r = options(cfg);
  r.skill_watch = false;
  Result<BuildResult> dropped = Rebuild(Background(), first->controller, r);
  ASSERT_TRUE(dropped.ok()) << dropped.error().Message();
  EXPECT_EQ(dropped->owner, first->owner);
  EXPECT_EQ(liveChildren(), 2);
  EXPECT_EQ(gate->Published(), old_generation);
  dropped->controller->Close();
  std::string names;
  EXPECT_TRUE(tw::testing::Eventually([] { return liveChildren() == 1; })) << liveChildren(&names) << " " << names;
  EXPECT_TRUE(dropped->runtime->Closed());
  EXPECT_EQ(gate->Published(), old_generation);
  EXPECT_TRUE(gate->DrainingGenerations().empty());
  EXPECT_TRUE(first->extensions->Get("acme"));

  Result<BuildResult> kept = Rebuild(Background(), first->controller, r);
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  EXPECT_EQ(gate->Published(), old_generation);
  Error activated = control::ActivateControllerReplacement(first->controller, kept->controller);
  ASSERT_FALSE(activated) << activated.Message();
  EXPECT_EQ(gate->Published(), kept->snapshot->Generation());
  EXPECT_EQ(gate->DrainingGenerations(), std::vector<uint64_t>{old_generation});
  first->controller->Close();
  EXPECT_TRUE(first->runtime->Closed());
  EXPECT_TRUE(tw::testing::Eventually([] { return liveChildren() == 1; })) << liveChildren(&names) << " " << names;
  kept->controller->Close();
  EXPECT_TRUE(tw::testing::Eventually([] { return liveChildren() == 0; })) << liveChildren(&names) << " " << names;
  // Only the test's own reference was left: giving it back closes the scope.
  scope->Release(false);
  EXPECT_TRUE(scope->Acquire());
  pluginpkg::SetLoadInstalledForTest(previous);
}

// A run without subagents has no spawn_agents and no read_subagent_result,
// and a subagent skill refuses to run; a run without the planner builds
// without one even when its model is unknown.
TEST_F(BuildFailureTest, AblationArmsLeaveSubagentsAndThePlannerOut) {
  auto cfg = std::make_shared<config::Config>(config::Default());
  Options o = options(cfg);
  o.skill_watch = false;
  Result<BuildResult> full = BuildRuntime(Background(), o);
  ASSERT_TRUE(full.ok()) << full.error().Message();
  EXPECT_NE(full->tools->Get("spawn_agents"), nullptr);
  EXPECT_NE(full->tools->Get("read_subagent_result"), nullptr);
  full->controller->Close();

  o.ablation = ablation::Set::Of({std::string(ablation::kSubagent)});
  Result<BuildResult> without = BuildRuntime(Background(), o);
  ASSERT_TRUE(without.ok()) << without.error().Message();
  EXPECT_EQ(without->tools->Get("spawn_agents"), nullptr);
  EXPECT_EQ(without->tools->Get("read_subagent_result"), nullptr);
  tool::ToolPtr run_skill = without->tools->Get("run_skill");
  ASSERT_NE(run_skill, nullptr);
  Result<std::string> ran = run_skill->Execute(Background(), R"({"name":"explore","arguments":"look around"})");
  const std::string text = ran.ok() ? *ran : ran.error().Message();
  EXPECT_NE(text.find("subagent skill \"explore\" is disabled for this run (subagent ablation arm)"), std::string::npos)
      << text;
  without->controller->Close();

  auto planned = std::make_shared<config::Config>(config::Default());
  planned->agent.planner_model = "x";
  Options p = options(planned);
  p.skill_watch = false;
  Result<BuildResult> refused = BuildRuntime(Background(), p);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message().rfind("planner_model \"x\": ", 0), 0u) << refused.error().Message();
  p.ablation = ablation::Set::Of({std::string(ablation::kPlanner)});
  Result<BuildResult> unplanned = BuildRuntime(Background(), p);
  ASSERT_TRUE(unplanned.ok()) << unplanned.error().Message();
  unplanned->controller->Close();

  // Without implicit skill invocation the model gets no skill tools.
  auto no_skills = std::make_shared<config::Config>(config::Default());
  no_skills->skills.disable_implicit_invocation = true;
  Options n = options(no_skills);
  n.skill_watch = false;
  Result<BuildResult> skill_less = BuildRuntime(Background(), n);
  ASSERT_TRUE(skill_less.ok()) << skill_less.error().Message();
  for (const char* name : {"read_skill", "run_skill", "install_skill"}) {
    EXPECT_EQ(skill_less->tools->Get(name), nullptr) << name;
  }
  skill_less->controller->Close();
}

}  // namespace
}  // namespace tw::boot

namespace tw::boot {
namespace {

// The masking of the data home's bot credentials lasts as long as the
// runtime: a failed build gives it back at once, a built runtime when it
// closes. A damaged bot connection file shows whether it is in force.
TEST_F(BuildFailureTest, TheBotCredentialMaskingLastsAsLongAsTheRuntime) {
  const std::string dir = JoinPath(home_.data_home(), "bot-channels");
  fs::create_directories(dir);
  std::ofstream(JoinPath(dir, "connections.json")) << "{";

  auto broken = std::make_shared<config::Config>(config::Default());
  broken->providers.push_back(unbuildable());
  broken->agent.planner_model = "broken";
  Result<BuildResult> failed = BuildRuntime(Background(), options(broken));
  ASSERT_FALSE(failed.ok());
  (void)secrets::Masker();
  EXPECT_FALSE(secrets::BoundaryError()) << "the failed build kept its installation";
  EXPECT_TRUE(secrets::HostSecretPath(JoinPath(dir, "connections.json")));

  Options o = options(std::make_shared<config::Config>(config::Default()));
  o.skill_watch = false;
  Result<BuildResult> built = BuildRuntime(Background(), o);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  (void)secrets::Masker();
  EXPECT_TRUE(secrets::BoundaryError());
  built->controller->Close();
  (void)secrets::Masker();
  EXPECT_FALSE(secrets::BoundaryError());
}

}  // namespace
}  // namespace tw::boot
