#include "boot/boot.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

#include "agent/read_only_registry.h"
#include "agent/subagent_registry.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/config.h"
#include "control/controller.h"
#include "event/recorder_for_test.h"
#include "jobs/jobs.h"
#include "persistentshell/manager.h"
#include "provider/provider.h"
#include "sandbox/confinement.h"
#include "sandbox/wrap.h"
#include "session/persistence.h"
#include "session/service.h"
#include "session/session.h"
#include "sessiontemp/sessiontemp.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"
#include "testing/wait.h"
#include "tool/builtin/bash.h"
#include "tool/registry.h"

namespace tw::boot {
namespace {

namespace fs = std::filesystem;

class BootTest : public ::testing::Test {
 protected:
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
  std::ostringstream err_;
};

// A runtime holds one reference of a background scope it is given and
// gives it back when it closes; a build that fails after taking it gives it
// back at once, leaving no job manager open on its behalf.
TEST_F(BootTest, TheBackgroundScopeIsReleasedExactlyOnce) {
  auto cfg = std::make_shared<config::Config>(config::Default());
  // A prompt file that cannot be read (it is a directory) ends the build
  // after the scope was taken.
  auto broken = std::make_shared<config::Config>(config::Default());
  broken->agent.system_prompt_file = ws_.path();
  broken->system_prompt_file_source = config::PromptFileSource::kUser;

  for (bool fail : {false, true}) {
    auto scope = std::make_shared<jobs::SessionBackgroundScope>(jobs::NewManager(nullptr));
    Options o = options(fail ? broken : cfg);
    o.background_scope = scope;
    Result<BuildResult> built = BuildRuntime(Background(), o);
    ASSERT_EQ(built.ok(), !fail) << (built.ok() ? "" : built.error().Message());
    if (built.ok()) {
      built->controller->Close();
      // Closing again releases nothing more.
      built->controller->Close();
    }
    // Only the creator's reference is left: one more and two releases close
    // the scope, after which no reference can be taken.
    ASSERT_FALSE(scope->Acquire()) << "fail=" << fail;
    scope->Release(false);
    scope->Release(false);
    EXPECT_TRUE(scope->Acquire()) << "fail=" << fail << ": a reference leaked";
  }
}

}  // namespace
}  // namespace tw::boot

namespace tw::boot {
namespace {

// The entries of a directory whose names begin with a prefix.
std::vector<std::string> entriesWithPrefix(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

bool processGone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The session services of runtimes: each build makes its own temporary
// directories and persistent shell unless the caller passes shared ones,
// the shell tool runs in that shell, and closing the runtime removes the
// directories and ends the shell it owns; shared ones stay with the caller.
class BootSessionServicesTest : public BootTest {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    if (old) saved_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  static std::shared_ptr<config::Config> cfg() { return std::make_shared<config::Config>(config::Default()); }

  // One command of the runtime's shell tool, unconfined so that the shell's
  // process id is this system's: which command of its shell it was, the
  // shell's pid and the command's temporary directory.
  struct shellRun {
    int call = 0;
    pid_t pid = 0;
    std::string dir;
    bool operator==(const shellRun&) const = default;
  };
  shellRun runShell(const BuildResult& built) {
    tool::ToolPtr bash = built.tools->Get("bash");
    EXPECT_TRUE(bash);
    if (!bash) return {};
    const Context ctx = sandbox::WithPermissionPreset(Background(), "danger-full-access");
    Result<std::string> out =
        bash->Execute(ctx, R"({"command":"TW_CALLS=$((TW_CALLS+1)); echo \"$TW_CALLS $$ $TMPDIR\""})");
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().Message());
    if (!out.ok()) return {};
    std::istringstream in{std::string(TrimSpace(*out))};
    shellRun r;
    in >> r.call >> r.pid >> r.dir;
    EXPECT_TRUE(in) << *out;
    return r;
  }

  tw::testing::TempDir tmp_;
  std::optional<std::string> saved_tmpdir_;
};

TEST_F(BootSessionServicesTest, ARunOwnsItsTemporaryDirectoriesAndShell) {
  Result<BuildResult> built = BuildRuntime(Background(), options(cfg()));
  ASSERT_TRUE(built.ok()) << built.error().Message();
  std::shared_ptr<persistentshell::Manager> shell = built->controller->PersistentShell();
  const sessiontemp::Manager temps = built->controller->SessionTemp();
  ASSERT_TRUE(shell);
  ASSERT_TRUE(temps);
  EXPECT_EQ(temps.Owners(), 1);
  const tool::builtin::BashOptions* bash = tool::builtin::BashOptionsOf(built->tools->Get("bash"));
  ASSERT_NE(bash, nullptr);
  EXPECT_EQ(bash->persistent, shell);

  // Two commands run in one shell, each in the session's temporary directory.
  const shellRun first = runShell(*built);
  const shellRun second = runShell(*built);
  EXPECT_EQ(first.call, 1);
  EXPECT_EQ(second, (shellRun{2, first.pid, first.dir}));
  const pid_t pid = first.pid;
  const std::string dir = first.dir;
  EXPECT_EQ(dir, temps.Dir());
  EXPECT_EQ(Dir(dir), tmp_.path());
  EXPECT_TRUE(fs::is_directory(dir));

  // Another runtime has its own of each.
  Result<BuildResult> other = BuildRuntime(Background(), options(cfg()));
  ASSERT_TRUE(other.ok()) << other.error().Message();
  EXPECT_NE(other->controller->PersistentShell(), shell);
  const shellRun elsewhere = runShell(*other);
  EXPECT_EQ(elsewhere.call, 1);
  EXPECT_NE(elsewhere.pid, pid);
  EXPECT_NE(elsewhere.dir, dir);
  other->controller->Close();

  built->controller->Close();
  EXPECT_TRUE(shell->Sealed());
  EXPECT_TRUE(temps.Sealed());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(tw::testing::Eventually([&] { return processGone(pid); }))
      << "the persistent shell " << pid << " outlived its runtime";
  EXPECT_TRUE(entriesWithPrefix(tmp_.path(), sessiontemp::kDirPrefix).empty());
}

TEST_F(BootSessionServicesTest, SharedServicesStayWithTheCaller) {
  auto shell = std::make_shared<persistentshell::Manager>();
  shell->Retain();
  sessiontemp::Manager temps = sessiontemp::New();
  temps.Retain();
  Options o = options(cfg());
  o.session_temp = temps;
  o.persistent_shell = shell;
  Result<BuildResult> built = BuildRuntime(Background(), o);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  EXPECT_EQ(built->controller->PersistentShell(), shell);
  EXPECT_EQ(temps.Owners(), 2);
  EXPECT_EQ(tool::builtin::BashOptionsOf(built->tools->Get("bash"))->persistent, shell);
  const shellRun first = runShell(*built);
  const pid_t pid = first.pid;
  const std::string dir = first.dir;
  EXPECT_EQ(dir, temps.Dir());

  built->controller->Close();
  EXPECT_FALSE(shell->Sealed());
  EXPECT_EQ(temps.Owners(), 1);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE(processGone(pid));

  // A second runtime over the same services finds the same shell.
  Result<BuildResult> next = BuildRuntime(Background(), o);
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_EQ(runShell(*next), (shellRun{2, pid, dir}));
  next->controller->Close();

  shell->Release();
  temps.Release();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(tw::testing::Eventually([&] { return processGone(pid); }));
}

// A build that fails leaves no temporary directory, job directory or lease
// behind, and leaves services it was given as they were.
TEST_F(BootSessionServicesTest, AFailedBuildLeavesNothingBehind) {
  auto broken = cfg();
  broken->agent.system_prompt_file = ws_.path();
  broken->system_prompt_file_source = config::PromptFileSource::kUser;
  auto shell = std::make_shared<persistentshell::Manager>();
  shell->Retain();
  sessiontemp::Manager temps = sessiontemp::New();
  temps.Retain();

  for (bool given : {false, true}) {
    Options o = options(broken);
    if (given) {
      o.session_temp = temps;
      o.persistent_shell = shell;
    }
    ASSERT_FALSE(BuildRuntime(Background(), o).ok());
    EXPECT_TRUE(entriesWithPrefix(tmp_.path(), sessiontemp::kDirPrefix).empty());
    // The run's own job manager is closed without waiting; its directory
    // goes once it is.
    EXPECT_TRUE(tw::testing::Eventually([&] { return entriesWithPrefix(tmp_.path(), "tarnwick-jobs-").empty(); }));
  }
  EXPECT_FALSE(shell->Sealed());
  EXPECT_EQ(temps.Owners(), 1);
  shell->Release();
  temps.Release();
}

// A configured guardian is announced and gets the read-only tools only; an
// unknown guardian model ends the build.
TEST_F(BootSessionServicesTest, TheGuardianIsAnnouncedAndReadsOnly) {
  auto with_guardian = cfg();
  with_guardian->agent.guardian_model = "deepseek-pro";
  Options o = options(with_guardian);
  auto front = std::make_shared<event::testing::Recorder>();
  o.sink = front;
  Result<BuildResult> built = BuildRuntime(Background(), o);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  bool announced = false;
  for (const event::Event& e : front->Events()) {
    if (e.kind == event::Kind::kNotice && e.text == "guardian enabled · model=deepseek-v4-pro") {
      announced = e.level == event::kLevelInfo;
    }
  }
  EXPECT_TRUE(announced);
  std::shared_ptr<tool::Registry> reviewer_tools = agent::FilterReadOnlyRegistry(built->tools, {"grep"});
  ASSERT_GT(reviewer_tools->Len(), 0u);
  for (const std::string& name : reviewer_tools->AllNames()) EXPECT_TRUE(reviewer_tools->Get(name)->ReadOnly()) << name;
  EXPECT_TRUE(reviewer_tools->Get("read_file"));
  EXPECT_FALSE(reviewer_tools->Get("grep"));
  EXPECT_FALSE(reviewer_tools->Get("bash"));
  EXPECT_FALSE(reviewer_tools->Get("write_file"));
  built->controller->Close();

  auto unknown = cfg();
  unknown->agent.guardian_model = "nowhere";
  Result<BuildResult> refused = BuildRuntime(Background(), options(unknown));
  ASSERT_FALSE(refused.ok());
  // The preflight refuses it before anything starts.
  EXPECT_EQ(refused.error().Message().rfind("guardian_model \"nowhere\": unknown model \"nowhere\"", 0), 0u)
      << refused.error().Message();
  EXPECT_TRUE(Is(refused.error(), kErrUnknownModel));
}

// The start-up warning and the controller's enforcement follow the
// sandbox probe, also when an earlier runtime's yes was remembered and the
// confining program has changed since.
TEST_F(BootTest, TheSandboxWarningFollowsTheProbe) {
  tw::testing::TempDir bin;
  tw::testing::ScopedEnv path("PATH", bin.path());
  const std::string warning = "warning: shell sandbox requested but unavailable on this host";
  for (int status : {0, 0, 1, 1}) {
    // The runtimes of one process share the probe's answers; each build
    // here stands for a new process.
    sandbox::ForgetAvailability();
    if (status == 0) {
      bin.WriteFile("bwrap", "#!/bin/sh\nexit 0\n", 0755);
    } else {
      fs::remove(bin.Join("bwrap"));
      bin.WriteFile("bwrap", "#!/bin/sh\nexit 1\n", 0755);
    }
    err_.str("");
    Result<BuildResult> built =
        BuildRuntime(Background(), options(std::make_shared<config::Config>(config::Default())));
    ASSERT_TRUE(built.ok()) << built.error().Message();
    EXPECT_EQ(err_.str().find(warning) != std::string::npos, status != 0) << status << ": " << err_.str();
    EXPECT_EQ(built->controller->PermissionSnapshot().capabilities.enforcement, status == 0 ? "enforce" : "off");
    built->controller->Close();
  }
}

// The start-up notices of a build: permission rules that can never match
// and project hooks waiting for approval reach the runtime's events; load
// warnings go to the front end's handler only.
TEST_F(BootTest, TheBuildGivesItsStartNotices) {
  auto cfg = std::make_shared<config::Config>(config::Default());
  config::ProviderEntry acme;
  acme.name = "acme";
  acme.kind = "openai";
  acme.base_url = "http://127.0.0.1:9/v1";
  acme.models = {"m"};
  cfg->providers = {acme};
  cfg->default_model = "acme";
  cfg->environment.enabled = false;
  cfg->permissions.allow = {"Read", "Bash(git"};
  cfg->load_warnings = {"user config is invalid; using defaults"};
  ws_.WriteFile(".tarnwick/settings.json", R"({"hooks":{"PreToolUse":[{"command":"echo ok"}]}})");
  auto rec = std::make_shared<event::testing::Recorder>();
  std::vector<std::string> shown;
  Options o = options(cfg);
  o.sink = rec;
  o.on_config_load_warnings = [&](const std::vector<std::string>& w) {
    shown = w;
    return true;
  };
  Result<BuildResult> built = BuildRuntime(Background(), o);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  built->controller->Close();
  EXPECT_EQ(shown, cfg->load_warnings);
  std::vector<std::string> texts;
  for (const event::Event& e : rec->Events()) {
    if (e.kind == event::Kind::kNotice) texts.push_back(e.text);
  }
  auto has = [&](const std::string& t) { return std::find(texts.begin(), texts.end(), t) != texts.end(); };
  EXPECT_TRUE(has("1 permission rule(s) match nothing.")) << Join(texts, "\n");
  EXPECT_TRUE(has("This project's hooks are off until you approve them.")) << Join(texts, "\n");
  EXPECT_FALSE(has("user config is invalid; using defaults")) << Join(texts, "\n");
}

// The model is offered the core tools only; the rest stay registered and
// callable by name, and the registries built from the runtime's for
// children and the planner are not narrowed.
TEST_F(BootTest, TheModelIsOfferedTheCoreToolsOnly) {
  Result<BuildResult> built = BuildRuntime(Background(), options(std::make_shared<config::Config>(config::Default())));
  ASSERT_TRUE(built.ok()) << built.error().Message();
  const std::shared_ptr<tool::Registry>& tools = built->tools;
  auto offered = [](const tool::Registry& r) {
    std::vector<std::string> out;
    for (const provider::ToolSchema& s : r.Schemas()) out.push_back(s.name);
    return out;
  };
  EXPECT_EQ(offered(*tools), (std::vector<std::string>{"ask", "bash", "compress", "create_goal", "edit_file",
                                                       "get_goal", "job_kill", "job_output", "read_file", "todo_write",
                                                       "update_goal", "use_capability", "view_image", "write_file"}));
  for (const char* hidden : {"grep", "glob", "ls", "memory", "history", "spawn_agents", "web_fetch"}) {
    ASSERT_TRUE(tools->Get(hidden)) << hidden;
    EXPECT_FALSE(tools->ProviderVisible(hidden)) << hidden;
    EXPECT_EQ(tools->ResolveCall(hidden).name, hidden);
  }

  auto child = agent::SubagentToolRegistryForDepthWithRuntime(tools.get(), {}, 1);
  auto read_only_child = agent::ReadOnlySubagentToolRegistryForDepthWithRuntime(tools.get(), {}, 1);
  auto planner = agent::plannerExecutionRegistry(tools.get());
  for (const auto& [label, reg] : std::vector<std::pair<std::string, std::shared_ptr<tool::Registry>>>{
           {"child", child}, {"read-only child", read_only_child}, {"planner", planner}}) {
    const std::vector<std::string> names = offered(*reg);
    EXPECT_NE(std::find(names.begin(), names.end(), "grep"), names.end()) << label;
    EXPECT_EQ(names.size(), reg->Len()) << label;
  }
  built->controller->Close();
}

// The controller reports the effort the session runs with: the override
// (trimmed) when one is given, else the one configured for the model.
TEST_F(BootTest, TheControllerReportsTheSessionsEffort) {
  auto cfg = std::make_shared<config::Config>(config::Default());
  config::ProviderEntry acme;
  acme.name = "acme";
  acme.kind = "openai";
  acme.base_url = "http://127.0.0.1:9/v1";
  acme.models = {"m"};
  acme.effort = "auto";
  // The preflight checks the override against the model's levels.
  acme.supported_efforts = {"low", "high"};
  cfg->providers = {acme};
  cfg->default_model = "acme";
  for (const auto& [given, want] : std::vector<std::pair<std::string, std::string>>{{" high ", "high"}, {"", "auto"}}) {
    Options o = options(cfg);
    o.effort = given;
    Result<BuildResult> built = BuildRuntime(Background(), o);
    ASSERT_TRUE(built.ok()) << built.error().Message();
    EXPECT_EQ(built->controller->Effort(), want) << "given " << given;
    built->controller->Close();
  }
}

// A resumed session keeps the preset it recorded: a runtime built with it as
// the preset source runs under that preset, with a notice while its
// definition is missing here, and opens the session although it has run a
// turn; a runtime built without the source cannot open it.
TEST_F(BootTest, APresetSourceSessionKeepsItsPreset) {
  const std::string root = SessionStoreRoot(fs::canonical(ws_.path()).string());
  {
    session::FilesystemPersistence store(root);
    session::CreateOptions co;
    co.session_id = "preset-session";
    Result<std::shared_ptr<session::Session>> s = store.Create(co);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    session::Batch b;
    b.operation_id = "seed";
    b.turn_id = "turn-1";
    auto add = [&](std::string kind, std::string payload) {
      session::Event e;
      e.kind = std::move(kind);
      e.payload = json::RawMessage(std::move(payload));
      b.events.push_back(std::move(e));
    };
    add("session/agent-preset", R"({"preset":"reviewer"})");
    add("turn/start", "{}");
    add("message/complete", R"({"message":{"role":"user","id":"m1","content":"hi"}})");
    add("message/complete", R"({"message":{"role":"assistant","id":"m2","content":"hello"}})");
    add("turn/end", R"({"status":"completed"})");
    Result<session::Commit> c = (*s)->Append(Background(), b);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    ASSERT_FALSE((*s)->Close(Background()));
  }
  Result<std::shared_ptr<session::Service>> service =
      session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(root));
  ASSERT_TRUE(service.ok()) << service.error().Message();
  const session::SessionRef ref{"local", "preset-session"};
  auto cfg = std::make_shared<config::Config>(config::Default());

  for (bool with_source : {true, false}) {
    SCOPED_TRACE(with_source);
    Options o = options(cfg);
    o.session_service = *service;
    auto front = std::make_shared<event::testing::Recorder>();
    o.sink = front;
    if (with_source) o.agent_preset_source = {"local", "preset-session"};
    Result<BuildResult> built = BuildRuntime(Background(), o);
    ASSERT_TRUE(built.ok()) << built.error().Message();
    int notices = 0;
    for (const event::Event& e : front->Events()) {
      if (e.kind == event::Kind::kNotice &&
          e.text ==
              "agent preset \"reviewer\" is no longer defined; this session runs the default agent until it is "
              "restored") {
        ++notices;
        EXPECT_EQ(e.level, event::kLevelWarning);
      }
    }
    EXPECT_EQ(notices, with_source ? 1 : 0);
    EXPECT_EQ(built->controller->AgentPreset(), with_source ? "reviewer" : "default");
    Result<session::SessionRef> opened = built->controller->OpenSessionFromService(Background(), *service, ref);
    if (with_source) {
      EXPECT_TRUE(opened.ok()) << opened.error().Message();
      // The stored context had no system message: the preset's prompt is
      // put in front of it.
      ASSERT_EQ(built->controller->SessionMessages().size(), 3u);
      EXPECT_EQ(built->controller->SessionMessages().front().role, "system");
    } else {
      ASSERT_FALSE(opened.ok());
      EXPECT_NE(opened.error().Message().find("agent preset is locked once a session has run a turn"),
                std::string::npos)
          << opened.error().Message();
    }
    built->controller->Close();
  }
  // A source that cannot be read ends the build.
  Options o = options(cfg);
  o.session_service = *service;
  o.agent_preset_source = {"local", "no-such-session"};
  Result<BuildResult> refused = BuildRuntime(Background(), o);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message().rfind("read agent preset source: ", 0), 0u) << refused.error().Message();
  ASSERT_FALSE((*service)->Shutdown(Background()));
}

}  // namespace
}  // namespace tw::boot
