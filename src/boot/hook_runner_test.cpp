/*
 * Runs both kinds of hook runner against settings files written into a temporary home and
 * workspace, then checks what they report and whether a PreToolUse hook blocks a call. Project
 * settings are used for the approval notice and home settings for the reports, because only the
 * former need approval.
 */
#include "boot/hook_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "config/config.h"
#include "config/project_programs.h"
#include "event/recorder_for_test.h"
#include "hook/approval.h"
#include "hook/runner.h"
#include "testing/temp_home.h"

namespace tw::boot {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class HookRunnerTest : public ::testing::Test {
 protected:
  // Assembles a runner as a runtime would and returns a snapshot of the events recorded so far.
  // Reports made later through runner_ are not in that list, and each call starts with an empty
  // recorder.
  std::vector<event::Event> Build() {
    auto rec = std::make_shared<event::testing::Recorder>();
    hook::LoadOptions lo;
    lo.project_root = ws_.path();
    runner_ = newBootHookRunner(hook::Load(lo), ws_.path(), sandbox::ShellKind::kBash, "", rec);
    return rec->Events();
  }

  // Members are destroyed in reverse order, so the runner goes first, while both directories still
  // exist.
  tw::testing::TempHome home_;
  tw::testing::TempDir ws_;
  std::shared_ptr<hook::Runner> runner_;
};

// Unapproved project hooks are named once at assembly and stay out of the
// runner; approved ones give no notice until their settings change.
TEST_F(HookRunnerTest, UnapprovedProjectHooksGetTheirNotice) {
  ws_.WriteFile(".tarnwick/settings.json", R"({"hooks":{"PreToolUse":[{"command":"echo ok"}]}})");
  std::vector<event::Event> events = Build();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, event::Kind::kNotice);
  EXPECT_EQ(events[0].level, event::kLevelWarning);
  EXPECT_EQ(events[0].text, "This project's hooks are off until you approve them.");
  EXPECT_EQ(events[0].detail,
            ".tarnwick/settings.json declares: PreToolUse: echo ok\nRun `tarnwick trust` in this workspace to review "
            "and approve them; any later change needs approval again.");
  EXPECT_FALSE(runner_->PreToolUse(Background(), "bash", "{}").blocked);

  std::optional<config::ProjectProgram> program = hook::ProjectHooksProgram(ws_.path());
  ASSERT_TRUE(program);
  // Approve returns an error when it fails, so a false value here means the approval was stored.
  ASSERT_FALSE(config::ProjectProgramStore(home_.data_home()).Approve(ws_.path(), {*program}));
  EXPECT_TRUE(Build().empty());

  // Only the command differs from the approved one, which is enough to bring the notice back with
  // the new command in its detail.
  ws_.WriteFile(".tarnwick/settings.json", R"({"hooks":{"PreToolUse":[{"command":"echo changed"}]}})");
  events = Build();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0].detail, StartsWith(".tarnwick/settings.json declares: PreToolUse: echo changed\n"));
}

// What the runner reports about a hook becomes a warning notice of the
// runtime; a command runner writes it as a line.
TEST_F(HookRunnerTest, ReportsReachTheSinkOrTheErrorWriter) {
  // The hook stands in the home's settings, so Build finds nothing to approve. Its exit status 2
  // is what makes PreToolUse report a blocked call.
  home_.WriteFile("home/.tarnwick/settings.json", R"({"hooks":{"PreToolUse":[{"command":"echo no >&2; exit 2"}]}})");
  ASSERT_TRUE(Build().empty());
  auto rec = std::make_shared<event::testing::Recorder>();
  hook::LoadOptions lo;
  lo.project_root = ws_.path();
  // Called directly and not through Build, because the test needs the recorder after the hook has
  // run.
  runner_ = newBootHookRunner(hook::Load(lo), ws_.path(), sandbox::ShellKind::kZsh, "/bin/zsh", rec);
  EXPECT_TRUE(runner_->PreToolUse(Background(), "bash", "{}").blocked);
  std::vector<event::Event> events = rec->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, event::kLevelWarning);
  EXPECT_EQ(events[0].code, "hook");
  EXPECT_THAT(events[0].text, StartsWith("hook ["));

  std::ostringstream err;
  std::shared_ptr<hook::Runner> command =
      NewCommandHookRunner("", "", &err, ws_.path(), "", "", /*skip_project=*/false);
  EXPECT_TRUE(command->PreToolUse(Background(), "bash", "{}").blocked);
  EXPECT_THAT(err.str(), StartsWith("hook ["));
  EXPECT_THAT(err.str(), HasSubstr("\n"));
}

}  // namespace
}  // namespace tw::boot
