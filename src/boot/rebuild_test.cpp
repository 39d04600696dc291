#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/path.h"
#include "boot/boot.h"
#include "boot/rebuild_live_settings.h"
#include "boot/runtime_doctor.h"
#include "boot/runtime_owner.h"
#include "config/config.h"
#include "control/controller.h"
#include "extension/builder.h"
#include "extension/plan.h"
#include "extension/receipts.h"
#include "extension/runtime.h"
#include "session/layout.h"
#include "session/persistence.h"
#include "session/service.h"
#include "testing/temp_home.h"
#include "tool/registry.h"

namespace tw::boot {
namespace {

namespace fs = std::filesystem;

class RebuildTest : public ::testing::Test {
 protected:
  Options options() {
    Options o;
    o.workspace_root = fs::canonical(ws_.path()).string();
    o.require_credentials = false;
    o.config = std::make_shared<config::Config>(config::Default());
    o.err = &err_;
    o.skill_watch = false;
    return o;
  }
  void write(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << content;
  }
  // The data home's hooks and commands and a project skill, each naming
  // `word`: what a build loads afresh shows the word of the files then.
  void writeInputs(const std::string& word) {
    write(JoinPath(home_.data_home(), "settings.json"),
          R"({"hooks":{"PreToolUse":[{"command":"echo )" + word + R"("}]}})");
    fs::remove_all(JoinPath(home_.data_home(), "commands"));
    write(JoinPath(home_.data_home(), "commands", word + ".md"), "Fix " + word + ".\n");
    fs::remove_all(JoinPath(ws_.path(), ".tarnwick", "skills"));
    write(JoinPath(ws_.path(), ".tarnwick", "skills", word, "SKILL.md"),
          "---\nname: " + word + "\ndescription: Do " + word + "\n---\nDo it.\n");
  }
  static std::shared_ptr<const extension::RuntimePlan> planOf(extension::SubgraphKind kind) {
    auto plan = std::make_shared<extension::RuntimePlan>();
    plan->kind = kind;
    if (kind != extension::SubgraphKind::kNone) plan->reloaded = {"plugin/acme"};
    return plan;
  }
  tw::testing::TempHome home_;
  tw::testing::TempDir ws_;
  std::ostringstream err_;
};

TEST_F(RebuildTest, MissingInputsAreRefused) {
  Result<BuildResult> r = Rebuild(Background(), nullptr, options());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "boot: Rebuild requires the controller being replaced");
  Result<BuildResult> f = RebuildFrom(Background(), nullptr, options());
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(), "boot: RebuildFrom requires the BuildResult being replaced");
  BuildResult empty;
  f = RebuildFrom(Background(), &empty, options());
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(), "boot: RebuildFrom requires the BuildResult being replaced");
}

// The new runtime takes over the session, the background scope and the
// approval mode; the replacement is accepted, and both controllers close.
// Two rebuilds in a row each hand the same session on.
TEST_F(RebuildTest, TheSessionMovesToTheNewController) {
  Result<BuildResult> first = BuildRuntime(Background(), options());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  std::shared_ptr<control::Controller> current = first->controller;
  ASSERT_TRUE(current->EnsureSession(Background(), session::CreateOptions{}).ok());
  current->ApplyToolApprovalMode("danger-full-access");
  current->SetPlanMode(true);
  const auto [ref, bound] = current->SessionRef();
  ASSERT_TRUE(bound);

  std::vector<std::shared_ptr<control::Controller>> replaced;
  for (int i = 0; i < 2; ++i) {
    Result<BuildResult> next = Rebuild(Background(), current, options());
    ASSERT_TRUE(next.ok()) << next.error().Message();
    ASSERT_NE(next->controller, current);
    EXPECT_EQ(next->controller->SessionRef().first, ref);
    EXPECT_TRUE(next->controller->SessionRef().second);
    EXPECT_EQ(next->controller->BackgroundScope(), current->BackgroundScope());
    EXPECT_EQ(next->controller->ToolApprovalMode(), "danger-full-access");
    EXPECT_TRUE(next->controller->PlanMode());
    Error activated = control::ActivateControllerReplacement(current, next->controller);
    ASSERT_FALSE(activated) << activated.Message();
    replaced.push_back(current);
    current = next->controller;
  }
  // The new controller can persist the session it took over.
  EXPECT_FALSE(current->Snapshot());
  for (const auto& c : replaced) c->Close();
  current->Close();
}

// A runtime built for a session's writer runtime opens that session and
// shares its writer; a runtime that its service does not publish is refused
// before anything is built.
TEST_F(RebuildTest, ABuildForASessionRuntimeGoesOnWithIt) {
  Result<BuildResult> first = BuildRuntime(Background(), options());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  std::shared_ptr<control::Controller> current = first->controller;
  ASSERT_TRUE(current->EnsureSession(Background(), session::CreateOptions{}).ok());
  const control::Controller::sessionBinding bound = current->SessionBinding();
  ASSERT_TRUE(bound.bound);

  Options o = options();
  o.session_runtime = bound.runtime;
  Result<BuildResult> unserved = BuildRuntime(Background(), o);
  ASSERT_FALSE(unserved.ok());
  EXPECT_EQ(unserved.error().Message(), "runtime assembly requires a host-owned session service");
  tw::testing::TempDir other_root;
  Result<std::shared_ptr<session::Service>> other =
      session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(other_root.path()));
  ASSERT_TRUE(other.ok());
  o.session_service = *other;
  Result<BuildResult> stranger = BuildRuntime(Background(), o);
  ASSERT_FALSE(stranger.ok());
  EXPECT_EQ(stranger.error().Message(), "runtime assembly requires the exact runtime published by its session service");

  o.session_service = bound.service;
  o.reload.keep_system_prompt = true;
  Result<BuildResult> next = BuildRuntime(Background(), o);
  ASSERT_TRUE(next.ok()) << next.error().Message();
  const control::Controller::sessionBinding now = next->controller->SessionBinding();
  EXPECT_TRUE(now.bound);
  EXPECT_EQ(now.runtime, bound.runtime);
  EXPECT_EQ(now.service, bound.service);
  EXPECT_EQ(next->controller->SessionRef().first, current->SessionRef().first);
  EXPECT_FALSE(next->controller->AdoptRebuiltModelContext({}));
  next->controller->ReleaseResources();
  (void)(*other)->Shutdown(Background());
  current->Close();
}

// A rebuild that only changes the compact ratio keeps the runtime and applies
// the ratio in place; another change builds a new runtime under the same
// owner, whose generation is published once it has taken over.
TEST_F(RebuildTest, OnlyTheCompactRatioChangedKeepsTheRuntime) {
  Result<BuildResult> first = BuildRuntime(Background(), options());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->config_fingerprint.size(), 64u);
  ASSERT_TRUE(first->owner);
  ASSERT_TRUE(first->snapshot);
  EXPECT_EQ(first->owner->gate->Published(), first->snapshot->Generation());
  ASSERT_TRUE(first->status);

  const extension::LifecycleMetricsSnapshot before = extension::Metrics().Snapshot();
  Options ratio = options();
  auto cfg = std::make_shared<config::Config>(config::Default());
  cfg->agent.compact_ratio = 0.5;
  ratio.config = cfg;
  Result<BuildResult> kept = RebuildFrom(Background(), &*first, ratio);
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  EXPECT_TRUE(kept->reused_controller);
  EXPECT_EQ(kept->controller, first->controller);
  EXPECT_GT(kept->snapshot->Generation(), first->snapshot->Generation());
  EXPECT_EQ(kept->live_settings->compactRatio(), 0.5);
  EXPECT_EQ(extension::Metrics().Snapshot().noop_rebuilds, before.noop_rebuilds + 1);

  Options other = options();
  auto changed = std::make_shared<config::Config>(config::Default());
  changed->permissions.deny = {"bash(rm -rf *)"};
  other.config = changed;
  Result<BuildResult> fresh = RebuildFrom(Background(), &*kept, other);
  ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
  EXPECT_FALSE(fresh->reused_controller);
  EXPECT_NE(fresh->controller, first->controller);
  EXPECT_EQ(fresh->owner, first->owner);
  EXPECT_EQ(extension::Metrics().Snapshot().full_rebuilds, before.full_rebuilds + 1);
  ASSERT_TRUE(fresh->snapshot);
  // The kept generation stays published until the new controller is put in
  // its place.
  EXPECT_EQ(fresh->owner->gate->Published(), kept->snapshot->Generation());
  Error activated = control::ActivateControllerReplacement(first->controller, fresh->controller);
  ASSERT_FALSE(activated) << activated.Message();
  EXPECT_EQ(fresh->owner->gate->Published(), fresh->snapshot->Generation());
  EXPECT_EQ(fresh->status->published_generation, fresh->snapshot->Generation());
  EXPECT_EQ(fresh->controller->RuntimeGeneration(), fresh->snapshot->Generation());
  // The kept runtime served a generation of its own, which drains too.
  EXPECT_EQ(fresh->owner->gate->DrainingGenerations(),
            (std::vector<uint64_t>{first->snapshot->Generation(), kept->snapshot->Generation()}));
  fresh->controller->Close();
  first->controller->Close();
}

// What the write tool writes is recorded with the prior content under the
// published generation, so a drained generation's writes can be undone.
TEST_F(RebuildTest, TheWriteToolRecordsItsWritesOnTheOwner) {
  Result<BuildResult> built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built.ok()) << built.error().Message();
  const std::string path = fs::canonical(ws_.path()).string() + "/new.txt";
  tool::ToolPtr write = built->tools->Get("write_file");
  ASSERT_TRUE(write);
  Result<std::string> out = write->Execute(Background(), R"({"path":")" + path + R"(","content":"written"})");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  ASSERT_TRUE(fs::exists(path));
  const std::string id = "file-write:" + std::to_string(built->owner->gate->Published()) + ":1";
  ASSERT_TRUE(built->owner->receipts->Get(id)) << id;
  // The doctor reads the build's generation.
  const RuntimeDoctorReport report = CollectRuntimeDoctor(&*built);
  EXPECT_EQ(report.published_generation, built->snapshot->Generation());
  EXPECT_TRUE(RenderRuntimeDoctorText(report).starts_with(
      "published generation: " + std::to_string(built->snapshot->Generation()) + "\n"))
      << RenderRuntimeDoctorText(report);
  Error undone = built->owner->ApplyFileWriteCompensation(id);
  EXPECT_FALSE(undone) << undone.Message();
  EXPECT_FALSE(fs::exists(path));
  built->controller->Close();
}

// A build that defers its publication leaves the owner's published
// generation as it was until its caller publishes it; the same options
// without the deferral publish at once.
TEST_F(RebuildTest, ADeferredBuildIsPublishedByItsCaller) {
  Result<BuildResult> first = BuildRuntime(Background(), options());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  const uint64_t published = first->owner->gate->Published();
  EXPECT_EQ(published, first->snapshot->Generation());

  Options o = options();
  o.reload.owner = first->owner;
  o.defer_publish = true;
  Result<BuildResult> deferred = BuildRuntime(Background(), o);
  ASSERT_TRUE(deferred.ok()) << deferred.error().Message();
  ASSERT_TRUE(deferred->snapshot);
  EXPECT_EQ(deferred->owner, first->owner);
  EXPECT_EQ(first->owner->gate->Published(), published);
  publishBuildResult(*deferred);
  EXPECT_EQ(first->owner->gate->Published(), deferred->snapshot->Generation());
  EXPECT_EQ(first->owner->gate->DrainingGenerations(), std::vector<uint64_t>{published});

  o.defer_publish = false;
  Result<BuildResult> at_once = BuildRuntime(Background(), o);
  ASSERT_TRUE(at_once.ok()) << at_once.error().Message();
  EXPECT_EQ(first->owner->gate->Published(), at_once->snapshot->Generation());
  at_once->controller->Close();
  deferred->controller->Close();
  first->controller->Close();
}

// A controller without a session hands its plan mode on as well.
TEST_F(RebuildTest, PlanModeGoesOnWithoutASession) {
  Result<BuildResult> first = BuildRuntime(Background(), options());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  first->controller->SetPlanMode(true);
  Result<BuildResult> next = Rebuild(Background(), first->controller, options());
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_TRUE(next->controller->PlanMode());
  next->controller->Close();
  first->controller->Close();
}

// What a build assembled is taken over by the next while the extension
// change leaves it standing: the hooks, commands, skills and composed
// prompt of the runtime being replaced, even though their files changed.
// A plan of mixed or full changes, or no plan, assembles them afresh; a
// change of implicit skill invocation assembles the skills and prompt
// afresh but keeps the hooks and commands.
TEST_F(RebuildTest, AFullRebuildTakesOverWhatThePlanLeavesStanding) {
  writeInputs("alpha");
  Result<BuildResult> first = BuildRuntime(Background(), options());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(first->assembly);
  auto hookWords = [](const ReusedAssembly& a) {
    std::vector<std::string> out;
    for (const hook::ResolvedHook& h : a.hooks) out.push_back(h.command);
    return out;
  };
  auto commandNames = [](const control::Controller& c) {
    std::vector<std::string> out;
    for (const command::Command& cmd : *c.Commands()) out.push_back(cmd.Name);
    return out;
  };
  // The skills the build composed its prompt and extension snapshot from.
  auto has = [](const BuildResult& r, const std::string& skill) {
    for (const skill::Skill& s : r.assembly->skills) {
      if (s.Name == skill) return true;
    }
    return false;
  };
  EXPECT_EQ(hookWords(*first->assembly), std::vector<std::string>{"echo alpha"});
  EXPECT_EQ(commandNames(*first->controller), std::vector<std::string>{"alpha"});
  EXPECT_TRUE(has(*first, "alpha"));
  const std::string first_prompt = first->controller->SystemPrompt();
  EXPECT_NE(first_prompt.find("# Skills — playbooks you can invoke"), std::string::npos);

  writeInputs("beta");
  auto changed = std::make_shared<config::Config>(config::Default());
  changed->agent.system_prompt = "You are the changed base prompt.";
  struct Case {
    std::string name;
    std::shared_ptr<const extension::RuntimePlan> plan;
    bool disable_implicit;
    bool keeps_hooks_and_commands;
    bool keeps_skills_and_prompt;
  };
  const std::vector<Case> cases = {
      {"no change", planOf(extension::SubgraphKind::kNone), false, true, true},
      {"interceptors only", planOf(extension::SubgraphKind::kInterceptors), false, true, true},
      {"MCP only", planOf(extension::SubgraphKind::kMCP), false, true, true},
      {"mixed", planOf(extension::SubgraphKind::kMixed), false, false, false},
      {"full", planOf(extension::SubgraphKind::kFull), false, false, false},
      {"no plan", nullptr, false, false, false},
      {"implicit invocation switched off", planOf(extension::SubgraphKind::kNone), true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = options();
    auto cfg = std::make_shared<config::Config>(*changed);
    cfg->skills.disable_implicit_invocation = c.disable_implicit;
    o.config = cfg;
    o.reload.previous_plan = c.plan;
    o.reload.reuse_assembly = first->assembly;
    Result<BuildResult> next = Rebuild(Background(), first->controller, o);
    ASSERT_TRUE(next.ok()) << next.error().Message();
    ASSERT_TRUE(next->assembly);
    const std::string word = c.keeps_hooks_and_commands ? "alpha" : "beta";
    EXPECT_EQ(hookWords(*next->assembly), std::vector<std::string>{"echo " + word});
    EXPECT_EQ(commandNames(*next->controller), std::vector<std::string>{word});
    const std::string prompt = next->controller->SystemPrompt();
    if (c.keeps_skills_and_prompt) {
      EXPECT_TRUE(has(*next, "alpha"));
      EXPECT_FALSE(has(*next, "beta"));
      EXPECT_EQ(prompt, first_prompt);
      // What it took over is its own record for the next rebuild.
      EXPECT_EQ(next->assembly->system_prompt, first->assembly->system_prompt);
    } else {
      EXPECT_TRUE(has(*next, "beta"));
      EXPECT_FALSE(has(*next, "alpha"));
      EXPECT_NE(prompt.find("You are the changed base prompt."), std::string::npos) << prompt;
      EXPECT_EQ(prompt.find("# Skills — playbooks you can invoke") != std::string::npos, !c.disable_implicit);
    }
    EXPECT_EQ(next->assembly->implicit_skill_invocation, !c.disable_implicit);
    next->controller->Close();
  }
  first->controller->Close();
}

// A kept session prompt starts the rebuilt session whatever the reused or
// composed prompt says.
TEST_F(RebuildTest, AKeptSessionPromptStandsOverTheReusedOne) {
  Result<BuildResult> first = BuildRuntime(Background(), options());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  Options o = options();
  o.reload.previous_plan = planOf(extension::SubgraphKind::kNone);
  o.reload.reuse_assembly = first->assembly;
  o.reload.keep_system_prompt = true;
  o.reload.preserved_system_prompt = "The session's own prompt.";
  Result<BuildResult> next = Rebuild(Background(), first->controller, o);
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_EQ(next->controller->SystemPrompt(), "The session's own prompt.");
  // The record keeps the composed prompt, not the session's.
  EXPECT_EQ(next->assembly->system_prompt, first->assembly->system_prompt);
  next->controller->Close();
  first->controller->Close();
}

}  // namespace
}  // namespace tw::boot
