#include "tool/builtin/job_tools.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "event/event.h"
#include "evidence/context.h"
#include "evidence/evidence.h"
#include "jobs/jobs.h"
#include "planmode/planmode.h"
#include "sandbox/confinement.h"
#include "sandbox/wrap.h"
#include "sessiontemp/sessiontemp.h"
#include "testing/temp_home.h"
#include "testing/wait.h"
#include "tool/builtin/bash.h"
#include "tool/builtin/shell_env.h"

namespace tw::tool::builtin {
namespace {

std::string q(std::string_view s) {
  return json::Quote(s);
}

class JobToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prev_source_ = SetShellPATHSource([](const Context&) { return std::string(); });
    manager_ = jobs::NewManager(nullptr);
    ctx_ = sandbox::WithPermissionPreset(jobs::WithSession(jobs::WithManager(Background(), manager_), "s1"),
                                         "danger-full-access");
    BashOptions o;
    o.shell = {sandbox::ShellKind::kBash, "/bin/bash"};
    o.work_dir = dir_.path();
    bash_ = NewBash(o);
  }
  void TearDown() override {
    manager_->Close();
    SetShellPATHSource(prev_source_);
  }

  DetailedResult start(std::string_view command, std::string extra = "") const {
    return Ability<DetailedExecutor>(bash_)->ExecuteDetailed(
        ctx_, "{\"command\":" + q(command) + ",\"run_in_background\":true" + extra + "}");
  }
  DetailedResult output(const Context& ctx, std::string_view args) const {
    return Ability<DetailedExecutor>(output_)->ExecuteDetailed(ctx, args);
  }
  Result<std::string> kill(std::string_view args) const { return kill_->Execute(ctx_, args); }

  testing::TempDir dir_;
  ShellPATHSource prev_source_;
  std::shared_ptr<jobs::Manager> manager_;
  Context ctx_;
  ToolPtr bash_;
  ToolPtr output_ = NewJobOutput();
  ToolPtr kill_ = NewJobKill();
};

TEST_F(JobToolsTest, BackgroundJobFromStartToFinish) {
  DetailedResult started = start("printf 'one\\ntwo\\n\\n'");
  ASSERT_FALSE(started.err) << started.err.Message();
  EXPECT_EQ(started.output,
            "Started background job \"bash-1\". It keeps running across turns; read it with "
            "job_output(job_id=\"bash-1\") or stop it with job_kill(job_id=\"bash-1\").");
  EXPECT_EQ(started.execution->state, "background_started");
  EXPECT_EQ(started.execution->mutation_risk, "unknown");

  DetailedResult done = output(ctx_, R"({"job_id":" bash-1 ","wait":true})");
  ASSERT_FALSE(done.err) << done.err.Message();
  EXPECT_EQ(done.output, "one\ntwo\n[status: done]");
  ASSERT_NE(done.execution, nullptr);
  EXPECT_EQ(done.execution->state, "completed");
  EXPECT_EQ(done.execution->exit_code, 0);
  EXPECT_EQ(done.execution->mutation_risk, "may_have_completed");

  DetailedResult again = output(ctx_, R"({"job_id":"bash-1"})");
  EXPECT_EQ(again.output, "(no new output)\n[status: done]");

  EXPECT_EQ(*kill(R"({"job_id":"bash-1"})"), "Job \"bash-1\" had already finished or is unknown.");
  EXPECT_EQ(*kill(R"({"job_id":"bash-1","reason":"again"})"), "Job \"bash-1\" had already finished or is unknown.");
}

TEST_F(JobToolsTest, FailedJobRecordAndKill) {
  ASSERT_FALSE(start("echo bad; exit 2").err);
  DetailedResult failed = output(ctx_, R"({"job_id":"bash-1","wait":true,"timeout_ms":20000})");
  EXPECT_TRUE(HasSuffix(failed.output, "[status: failed]")) << failed.output;
  ASSERT_NE(failed.execution, nullptr);
  EXPECT_EQ(failed.execution->state, "failed");
  EXPECT_EQ(failed.execution->failure_phase, "execution");
  EXPECT_EQ(failed.execution->exit_code, 2);

  ASSERT_FALSE(start("echo started; sleep 30").err);
  DetailedResult running = output(ctx_, R"({"job_id":"bash-2","wait":true,"timeout_ms":300})");
  EXPECT_TRUE(HasSuffix(running.output, "\n[status: running]")) << running.output;
  EXPECT_EQ(*kill(R"({"job_id":"bash-2"})"), "Requested cancellation of job \"bash-2\".\n[status: killed]");
  DetailedResult killed = output(ctx_, R"({"job_id":"bash-2","wait":true})");
  EXPECT_TRUE(HasSuffix(killed.output, "[status: killed]")) << killed.output;
  ASSERT_NE(killed.execution, nullptr);
  EXPECT_EQ(killed.execution->state, "cancelled");
}

TEST_F(JobToolsTest, ArgumentsFiltersAndSessions) {
  struct Case {
    std::string args;
    std::string error;
  };
  const Case cases[] = {
      {R"({"job_id":3})", "invalid args: "},
      {R"({"job_id":"  "})", "job_id is required"},
      {R"({"job_id":"x","timeout_ms":-5})", "timeout_ms must be positive"},
      // Refused before the job is looked up.
      {R"({"job_id":"unknown","filter":"(a"})", "invalid filter: "},
      {R"({"job_id":"unknown"})", "no background job \"unknown\""},
  };
  for (const Case& c : cases) {
    DetailedResult r = output(ctx_, c.args);
    ASSERT_TRUE(r.err) << c.args;
    EXPECT_TRUE(HasPrefix(r.err.Message(), c.error)) << r.err.Message();
    EXPECT_EQ(r.execution, nullptr);
  }
  EXPECT_EQ(output(Background(), R"({"job_id":"x"})").err.Message(),
            "background jobs are not available in this context");
  EXPECT_EQ(kill_->Execute(Background(), R"({"job_id":"x"})").error().Message(),
            "background jobs are not available in this context");
  EXPECT_FALSE(Ability<ContextualTool>(output_)->ProviderVisible(Background()));
  EXPECT_TRUE(Ability<ContextualTool>(output_)->ProviderVisible(ctx_));
  EXPECT_TRUE(Ability<ContextualTool>(kill_)->ProviderVisible(ctx_));

  ASSERT_FALSE(start("printf 'alpha\\nbeta\\nalphabet'").err);
  DetailedResult filtered = output(ctx_, R"({"job_id":"bash-1","wait":true,"filter":"^alpha"})");
  EXPECT_EQ(filtered.output, "alpha\nalphabet\n[status: done]");

  ASSERT_FALSE(start("echo zzz").err);
  DetailedResult none = output(ctx_, R"({"job_id":"bash-2","wait":true,"filter":"nomatch"})");
  EXPECT_EQ(none.output, "(no new output)\n[status: done]");

  // Another session does not see the job.
  Context other = jobs::WithSession(ctx_, "s2");
  EXPECT_EQ(output(other, R"({"job_id":"bash-1"})").err.Message(), "no background job \"bash-1\"");
  EXPECT_EQ(*kill_->Execute(other, R"({"job_id":"bash-1"})"), "Job \"bash-1\" had already finished or is unknown.");

  RE2 re("b");
  EXPECT_EQ(filterLines("ab\ncd\n\nb", re), "ab\nb");
}

TEST_F(JobToolsTest, StartWithoutManagerKeepsNothingRunning) {
  DetailedResult r = Ability<DetailedExecutor>(bash_)->ExecuteDetailed(
      sandbox::WithPermissionPreset(Background(), "danger-full-access"),
      R"({"command":"touch started","run_in_background":true})");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "background execution is not available in this context");
  EXPECT_EQ(r.execution->state, "not_run");
  EXPECT_EQ(r.execution->failure_phase, "dependency");
  EXPECT_EQ(r.execution->mutation_risk, "not_started");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(::access(dir_.Join("started").c_str(), F_OK), -1);
}

TEST_F(JobToolsTest, PreservedDaemonCompletes) {
  DetailedResult r = start("sleep 30 >/dev/null 2>&1 & echo $! > pid",
                           ",\"preserve_background_processes\":true,\"description\":\" d \"");
  ASSERT_FALSE(r.err) << r.err.Message();
  DetailedResult done = output(ctx_, R"({"job_id":"bash-1","wait":true})");
  EXPECT_TRUE(HasSuffix(done.output, "[status: done]")) << done.output;
  pid_t pid = static_cast<pid_t>(std::atoi(dir_.ReadFile("pid").c_str()));
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
}

TEST_F(JobToolsTest, FinishedJobEvidenceIsMergedOnce) {
  testing::TempDir session_dir;
  const std::string dir = jobs::ArtifactDir(session_dir.path());
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  std::ofstream(dir + "/task-3.json") << R"({"id":"task-3","kind":"task","status":"done","startedAt":1,)"
                                         R"("mutationEvidenceVersion":1,"mutationEvidence":{"paths":["a.txt"]}})";
  ASSERT_FALSE(manager_->BindSession("s1", session_dir.path()));
  auto ledger = std::make_shared<evidence::Ledger>();
  Context ctx = evidence::WithLedger(ctx_, ledger);
  // Plan mode merges nothing.
  ASSERT_FALSE(output(planmode::WithActive(ctx, true), R"({"job_id":"task-3"})").err);
  EXPECT_TRUE(ledger->Receipts().empty());
  ASSERT_FALSE(output(ctx, R"({"job_id":"task-3"})").err);
  ASSERT_EQ(ledger->Receipts().size(), 1u);
  EXPECT_EQ(ledger->Receipts()[0].paths, std::vector<std::string>{"a.txt"});
  ASSERT_FALSE(output(ctx, R"({"job_id":"task-3"})").err);
  EXPECT_EQ(ledger->Receipts().size(), 1u);
  EXPECT_EQ(ledger->BackgroundLeases().size(), 1u);
}

TEST_F(JobToolsTest, SandboxDenialHintGoesIntoTheJobLog) {
  if (!sandbox::Available()) GTEST_SKIP() << "bubblewrap is not usable here";
  testing::TempHome home;
  ctx_ = sandbox::WithPermissionPreset(ctx_, "workspace-write");
  ASSERT_FALSE(start("echo before; mkdir ~/x-out").err);
  DetailedResult failed = output(ctx_, R"({"job_id":"bash-1","wait":true})");
  EXPECT_TRUE(HasPrefix(failed.output, "before\n")) << failed.output;
  EXPECT_TRUE(Contains(failed.output,
                       "Read-only file system\n\n\nThe OS sandbox blocked a write outside the approved "
                       "writable roots."))
      << failed.output;
  EXPECT_TRUE(HasSuffix(failed.output, "[status: failed]")) << failed.output;

  ASSERT_FALSE(start("echo fine > ok.txt; echo fine").err);
  DetailedResult ok = output(ctx_, R"({"job_id":"bash-2","wait":true})");
  EXPECT_EQ(ok.output, "fine\n[status: done]");
}

TEST_F(JobToolsTest, BackgroundJobHoldsItsTemporaryDirectoryToTheEnd) {
  sessiontemp::Manager temps = sessiontemp::New();
  temps.Retain();
  ctx_ = sessiontemp::WithManager(ctx_, temps);
  ASSERT_FALSE(start("sleep 0.5; ls -d \"$TMPDIR\"").err);
  const std::string dir = temps.Dir();
  ASSERT_FALSE(dir.empty());
  temps.Rotate();  // retired, but the running job still holds its lease
  EXPECT_EQ(::access(dir.c_str(), F_OK), 0);
  DetailedResult done = output(ctx_, R"({"job_id":"bash-1","wait":true})");
  EXPECT_EQ(done.output, dir + "\n[status: done]");
  tw::testing::Eventually([&] { return ::access(dir.c_str(), F_OK) != 0; });
  EXPECT_EQ(::access(dir.c_str(), F_OK), -1);
  temps.Release();
}

}  // namespace
}  // namespace tw::tool::builtin
