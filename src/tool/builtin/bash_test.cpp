/*
 * Runs the shell tool end to end with real shells, temporary directories and fake collaborators,
 * and tests its helper functions directly. Most end-to-end cases build a tool from the fixture's
 * options, pass it JSON arguments under a permission preset, and compare the output, the error and
 * the execution record. The cases under the real sandbox are skipped where it cannot be used. The
 * environment, the PATH source and the login-shell cache belong to the whole process, so tests
 * that change them put them back.
 */
#include "tool/builtin/bash.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "event/event.h"
#include "jobs/jobs.h"
#include "persistentshell/manager.h"
#include "proc/command.h"
#include "sandbox/confinement.h"
#include "sandbox/wrap.h"
#include "sandbox/writable_roots.h"
#include "secrets/redact.h"
#include "sessiontemp/sessiontemp.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"
#include "testing/wait.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/file_tools.h"
#include "tool/builtin/job_tools.h"
#include "tool/builtin/shell_env.h"
#include "tool/errors.h"

namespace tw::tool::builtin {
namespace {

std::string q(std::string_view s) {
  return json::Quote(s);
}

// The extra text is pasted in as raw JSON after the command, so it must start with a comma, as in
// ",\"timeout_ms\":200".
std::string cmdArgs(std::string_view command, std::string extra = "") {
  return "{\"command\":" + q(command) + extra + "}";
}

// Whether a process runs (a zombie counts as gone).
bool alive(pid_t pid) {
  return !tw::testing::ProcessGone(pid);
}

// Polls, because a killed process does not vanish at the moment the signal is sent.
bool waitGone(pid_t pid) {
  return tw::testing::Eventually([&] { return !alive(pid); });
}

// Prepares a directory outside the tool and its sandbox. A failed ASSERT here leaves only this
// helper; the calling test goes on.
void run(std::string_view dir, std::string_view command) {
  proc::Cmd cmd = proc::Command("/bin/sh", {"-c", std::string(command)});
  cmd.dir = std::string(dir);
  Result<std::string> out = cmd.CombinedOutput();
  ASSERT_TRUE(out.ok()) << command << ": " << out.error().Message();
}

class BashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty PATH source keeps the developer's own login shell out of these tests. The setting
    // is global, so the previous source is kept for TearDown.
    prev_source_ = SetShellPATHSource([](const Context&) { return std::string(); });
    options_.shell = {sandbox::ShellKind::kBash, "/bin/bash"};
    options_.work_dir = dir_.path();
    // An upper bound for calls without timeout_ms; the client-terminal test also expects to see
    // exactly this value.
    options_.timeout = std::chrono::seconds(60);
  }
  void TearDown() override { SetShellPATHSource(prev_source_); }

  Context full() const { return sandbox::WithPermissionPreset(Background(), "danger-full-access"); }
  Context workspace() const { return sandbox::WithPermissionPreset(Background(), "workspace-write"); }

  // Builds a new tool for each call, so a test may change options_ between calls and the next call
  // sees it.
  DetailedResult call(const Context& ctx, std::string_view args) const {
    ToolPtr tool = NewBash(options_);
    return Ability<DetailedExecutor>(tool)->ExecuteDetailed(ctx, args);
  }

  testing::TempDir dir_;
  BashOptions options_;
  ShellPATHSource prev_source_;
};

// A command that fails must still deliver its output, next to an error and a record that agree
// with each other.
TEST_F(BashTest, FailedCommandKeepsItsOutputAndAnExactRecord) {
  DetailedResult r = call(full(), cmdArgs("printf hi; exit 3"));
  EXPECT_EQ(r.output, "hi");
  ASSERT_TRUE(r.err);
  // The wording is compared exactly, so a change to the message shows up here.
  EXPECT_EQ(r.err.Message(), "command exited: exit status 3");
  ASSERT_NE(r.execution, nullptr);
  const event::ShellExecution& e = *r.execution;
  EXPECT_EQ(e.kind, "shell");
  EXPECT_EQ(e.platform, "linux");
  EXPECT_EQ(e.shell, "bash");
  EXPECT_TRUE(e.supports_and_and);
  EXPECT_EQ(e.state, "failed");
  EXPECT_EQ(e.failure_phase, "execution");
  EXPECT_EQ(e.exit_code, 3);
  EXPECT_EQ(e.mutation_risk, "may_be_partial");
  EXPECT_EQ(e.verification, "not_verification");
  EXPECT_EQ(e.output_tail, "hi");

  DetailedResult ok = call(full(), cmdArgs("echo done"));
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.output, "done\n");
  EXPECT_EQ(ok.execution->state, "completed");
  EXPECT_EQ(ok.execution->exit_code, 0);
  EXPECT_EQ(ok.execution->mutation_risk, "may_have_completed");

  // Execute gives the error; the text travels with ExecuteDetailed.
  Result<std::string> plain = NewBash(options_)->Execute(full(), cmdArgs("echo x; exit 1"));
  // Through Execute a failed command yields only the error, so its output cannot be checked here.
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().Message(), "command exited: exit status 1");
}

TEST_F(BashTest, TimeoutIsReported) {
  // The call's 200 ms is below the fixture's 60 s and therefore decides; the message names the
  // limit that applied.
  DetailedResult r = call(full(), cmdArgs("sleep 5", ",\"timeout_ms\":200"));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "command timed out (> 200ms)");
  EXPECT_EQ(r.execution->state, "timed_out");
  EXPECT_EQ(r.execution->failure_phase, "timeout");
  EXPECT_EQ(r.execution->mutation_risk, "may_be_partial");
}

TEST_F(BashTest, PreflightFailures) {
  struct Case {
    std::string args;
    std::string error;
  };
  // Each of these calls must be turned down before a process starts, whatever the command is. The
  // error strings are prefixes, because the JSON parser's own detail follows "invalid args: ".
  const Case cases[] = {
      {"{\"command\":5}", "invalid args: "},
      {"{}", "command is required"},
      {cmdArgs("true", ",\"timeout_ms\":-1"), "timeout_ms must be positive"},
      {cmdArgs("true", ",\"sandbox_permissions\":\"root\",\"justification\":\"x\""),
       "sandbox_permissions must be workspace-write or danger-full-access"},
      {cmdArgs("true", ",\"additional_write_dirs\":[\"/x\"]"),
       "justification is required when additional_write_dirs is set"},
  };
  for (const Case& c : cases) {
    DetailedResult r = call(full(), c.args);
    ASSERT_TRUE(r.err) << c.args;
    EXPECT_TRUE(HasPrefix(r.err.Message(), c.error)) << r.err.Message();
    // The record exists even though nothing ran, and says so with not_run, preflight and
    // not_started.
    ASSERT_NE(r.execution, nullptr);
    EXPECT_EQ(r.execution->state, "not_run");
    EXPECT_EQ(r.execution->failure_phase, "preflight");
    EXPECT_EQ(r.execution->mutation_risk, "not_started");
  }
  // A command of blanks is run.
  DetailedResult blank = call(full(), cmdArgs("   "));
  // Only a missing command is refused; blanks are a valid shell input that does nothing and exits
  // 0.
  EXPECT_FALSE(blank.err);
  EXPECT_EQ(blank.execution->state, "completed");
}

TEST_F(BashTest, SecretPlaceholderIsRefusedWithoutARecord) {
  DetailedResult r = call(full(), cmdArgs("echo [secret:github_token]"));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(),
            "secret.placeholder: A masked secret placeholder is not a real credential. Use an authorized direct "
            "environment reference; do not write or execute the placeholder.");
  ASSERT_NE(As<Refusal>(r.err), nullptr);
  // Unlike the preflight failures, this refusal comes without an execution record, so callers must
  // be ready for a null pointer.
  EXPECT_EQ(r.execution, nullptr);
  EXPECT_EQ(r.output, "");
}

TEST_F(BashTest, LeftoverProcessesAreReapedUnlessKeptAlive) {
  struct Case {
    std::string command;
    bool survives;
  };
  // Each command prints the process id of its background sleep through $!. The sleep's streams go
  // to /dev/null so that it does not hold the tool's output pipe open, which would delay the end
  // of the call.
  const Case cases[] = {
      {"sleep 30 >/dev/null 2>&1 & echo $!", false},
      {"nohup sleep 30 >/dev/null 2>&1 & echo $!", true},
      {"FOO=1 /usr/bin/nohup sleep 30 >/dev/null 2>&1 & echo $!", true},
      {"setsid sleep 30 >/dev/null 2>&1 & echo $!", true},
      {"env nohup sleep 30 >/dev/null 2>&1 & echo $!", true},
      {"sleep 30 >/dev/null 2>&1 & disown; echo $!", true},
  };
  for (const Case& c : cases) {
    DetailedResult r = call(full(), cmdArgs(c.command));
    ASSERT_FALSE(r.err) << c.command << ": " << r.err.Message();
    pid_t pid = static_cast<pid_t>(std::atoi(r.output.c_str()));
    // A value of 0 or below would make the later kill address a whole process group, so the test
    // stops here instead.
    ASSERT_GT(pid, 0) << r.output;
    if (c.survives) {
      // A survivor is the expected result, so the test has to kill it itself.
      EXPECT_TRUE(alive(pid)) << c.command;
      ::kill(pid, SIGKILL);
    } else {
      EXPECT_TRUE(waitGone(pid)) << c.command;
    }
  }
  // preserve_background_processes keeps a plain "&" server too.
  DetailedResult kept =
      call(full(), cmdArgs("sleep 30 >/dev/null 2>&1 & echo $!", ",\"preserve_background_processes\":true"));
  // The same plain "&" command was reaped in the first case above; only the flag differs.
  ASSERT_FALSE(kept.err) << kept.err.Message();
  pid_t pid = static_cast<pid_t>(std::atoi(kept.output.c_str()));
  EXPECT_TRUE(alive(pid));
  ::kill(pid, SIGKILL);
}

TEST_F(BashTest, KeepaliveAndBackgroundStatements) {
  struct Case {
    std::string command;
    bool keepalive;
    bool background;
  };
  // Keepalive needs both a detaching word and a background statement: "nohup server" alone is
  // neither. A leading variable such as $CMD hides what is run, so nohup after it does not count.
  // Text that cannot be parsed gives false for both, while a subshell is looked into.
  const Case cases[] = {
      {"server &", false, true},
      {"nohup server &", true, true},
      {"nohup server", false, false},
      {"X=1 Y=2 /usr/bin/nohup server &", true, true},
      {"command nohup server &", true, true},
      {"server & disown", true, true},
      {"setsid server &", true, true},
      {"$CMD nohup server &", false, true},
      {"echo 'unterminated", false, false},
      {"(nohup a &)", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hasExplicitBackgroundKeepalive(c.command), c.keepalive) << c.command;
    EXPECT_EQ(hasBackgroundStatement(c.command), c.background) << c.command;
  }
  bashParams p;
  p.command = "server &";
  // A plain background server without keepalive is both tracked and reaped.
  EXPECT_TRUE(shouldTrackShellProcess(sandbox::ShellKind::kBash, p));
  EXPECT_TRUE(shouldReapAfterRun(Background(), sandbox::ShellKind::kBash, p));
  p.preserve_background_processes = true;
  // The flag holds the reaping back for PowerShell too.
  EXPECT_FALSE(shouldReapAfterRun(Background(), sandbox::ShellKind::kPowerShell, p));
  auto [done, cancel] = WithCancel(Background());
  cancel();
  // The flag is still set here: a cancelled context overrides it, so that nothing outlives a
  // cancelled call.
  EXPECT_TRUE(shouldReapAfterRun(done, sandbox::ShellKind::kBash, p));
}

TEST(BashPieces, ForegroundTimeout) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // Arguments are the configured limit and the call's timeout_ms, where 0 means not given. The
  // smaller one wins: 120 s with 500 ms gives 500 ms, and 1 s with 5000 ms stays at 1 s.
  EXPECT_EQ(foregroundTimeoutFor(seconds(120), 0), seconds(120));
  EXPECT_EQ(foregroundTimeoutFor(seconds(120), 500), milliseconds(500));
  EXPECT_EQ(foregroundTimeoutFor(seconds(1), 5000), seconds(1));
  // A configured zero sets no cap, so the call's 5000 ms stands; with neither given the result is
  // zero, and a negative setting is treated the same way.
  EXPECT_EQ(foregroundTimeoutFor(Duration::zero(), 5000), milliseconds(5000));
  EXPECT_EQ(foregroundTimeoutFor(Duration::zero(), 0), Duration::zero());
  EXPECT_EQ(foregroundTimeoutFor(seconds(-3), 0), Duration::zero());
}

TEST(BashPieces, PreviewRiskHintsAndEnvironmentLists) {
  // The preview is one line: it is trimmed and the newline becomes a space.
  EXPECT_EQ(commandPreview(" a\nb "), "a b");
  std::string sixty(60, 'x');
  EXPECT_EQ(commandPreview(sixty), std::string(48, 'x') + "…");
  // The text ends in a two-byte character; the cut still leaves 48 plain letters and the ellipsis,
  // with no partial character.
  EXPECT_EQ(commandPreview(std::string(50, 'e') + "é"), std::string(48, 'e') + "…");

  // The phase matters as well as the state: a failure at launch changed nothing, whereas one
  // during execution may have done part of the work.
  EXPECT_EQ(mutationRiskFor("failed", "launch"), "not_started");
  EXPECT_EQ(mutationRiskFor("failed", "execution"), "may_be_partial");
  EXPECT_EQ(mutationRiskFor("not_run", "dependency"), "not_started");
  EXPECT_EQ(mutationRiskFor("timed_out", "timeout"), "may_be_partial");
  EXPECT_EQ(mutationRiskFor("completed", ""), "may_have_completed");
  EXPECT_EQ(mutationRiskFor("background_started", ""), "unknown");

  EXPECT_EQ(appendHint("out", "hint"), "out\n\nhint");
  // Blank output is replaced by the hint instead of being kept in front of it. The background
  // job's hint code depends on this.
  EXPECT_EQ(appendHint(" \n", "hint"), "hint");

  // The list has a duplicate key and an entry without an equals sign, to show what each helper
  // does with them.
  std::vector<std::string> env = {"A=1", "B=2", "NOEQ", "A=3"};
  // The new value takes the place of the first A, the later duplicate is dropped, and NOEQ stays
  // untouched.
  EXPECT_EQ(setEnvValue(env, "A", "9"), (std::vector<std::string>{"A=9", "B=2", "NOEQ"}));
  EXPECT_EQ(setEnvValue(env, "C", "4").back(), "C=4");
  // Reading takes the last of several entries, so A is 3 and not 1. Names are case-sensitive, as
  // the lookup of "a" shows.
  EXPECT_EQ(envValue(env, "A"), std::make_pair(std::string("3"), true));
  EXPECT_FALSE(envValue(env, "a").second);
  // Overrides without a name or an equals sign are skipped. B is replaced in place, and the
  // duplicate A entries stay because no override names them.
  EXPECT_EQ(applyEnvOverrides(env, {"noequals", "=x", "B=5"}), (std::vector<std::string>{"A=1", "B=5", "NOEQ", "A=3"}));

  // The prefix is matched without regard to case, and an entry goes even when it has no value
  // part.
  EXPECT_EQ(stripTeamSecretEnvironment({"tarnwick_secret_x=1", "TARNWICK_SECRET_Y=2", "TARNWICK_SECRET_Z", "K=v"}),
            (std::vector<std::string>{"K=v"}));
  EXPECT_TRUE(hasUnquotedSeq("a && b", "&&"));
  // Operators inside single or double quotes are text for the command and do not count.
  EXPECT_FALSE(hasUnquotedSeq("echo 'a && b' \"c || d\"", "&&"));
  EXPECT_FALSE(hasUnquotedSeq("echo 'a && b' \"c || d\"", "||"));

  EXPECT_EQ(TerminalExitError{2}.ToError().Message(), "exit status 2");
  EXPECT_EQ(TerminalTimeoutError{std::chrono::minutes(2)}.ToError().Message(),
            "command timed out after 2m0s (terminal killed)");
  // Without a known limit the message leaves the duration out.
  EXPECT_EQ(TerminalTimeoutError{}.ToError().Message(), "command timed out (terminal killed)");
}

TEST(BashPieces, WriteDirRules) {
  struct Case {
    std::string perm, justification, denial;
    std::vector<std::string> dirs;
    std::string error;  // empty: passes
  };
  // Columns are the permission, the justification, the denial identifier, the directories and the
  // expected error. Blank values are included because the rules look at trimmed text: a
  // justification of one space counts as missing.
  const Case cases[] = {
      {" workspace-write ", "why", "", {}, ""},
      {"root", "why", "", {}, "sandbox_permissions must be workspace-write or danger-full-access"},
      {"workspace-write", " ", "", {}, "justification is required when sandbox_permissions is set"},
      {"danger-full-access", "why", "", {}, "denial_id is required when sandbox_permissions is danger-full-access"},
      {"danger-full-access", "why", "abc", {}, ""},
      {"", "", "", {"~/x"}, "justification is required when additional_write_dirs is set"},
      {"", "why", "", {" "}, "additional_write_dirs entries must be non-empty directories"},
      {"", "why", "", {"/ok", " /a/b* "}, "additional_write_dirs \"/a/b*\" must be a concrete directory, not a glob"},
      {"", "why", "", {"~/.local", "sub"}, ""},
  };
  for (const Case& c : cases) {
    bashParams p;
    p.sandbox_permissions = c.perm;
    p.justification = c.justification;
    p.denial_id = c.denial;
    p.additional_write_dirs = c.dirs;
    Error err = validateBashWriteDirs(p);
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.perm << " " << Join(c.dirs, ",");
  }
  ToolPtr tool = NewBash({});
  Result<WriteAccessDeclaration> d = Ability<WriteAccessDeclarer>(tool)->DeclareWriteAccess(
      R"({"command":"x","additional_write_dirs":[" ~/a "],"justification":" j ","sandbox_permissions":" workspace-write ","denial_id":" d "})");
  ASSERT_TRUE(d.ok()) << d.error().Message();
  // Directories are handed over exactly as given, blanks included, while the other three fields
  // come back trimmed.
  EXPECT_EQ(d->directories, std::vector<std::string>{" ~/a "});
  EXPECT_EQ(d->justification, "j");
  EXPECT_EQ(d->requested_preset, "workspace-write");
  EXPECT_EQ(d->denial_id, "d");
}

TEST(BashPieces, DenialRecognition) {
  Error failed = Error::New("command exited: exit status 1");
  // The same text as in the next check, but without an error, so it is not a denial.
  EXPECT_FALSE(looksLikeSandboxWriteDenial("touch: cannot touch 'x': Read-only file system", Error()));
  EXPECT_TRUE(looksLikeSandboxWriteDenial("touch: cannot touch 'x': Read-only file system", failed));
  EXPECT_TRUE(looksLikeSandboxWriteDenial("ok\nmkdir: cannot create directory '/a': Permission denied", failed));
  // Permission denied in ordinary prose must not bring up the hint, since the phrase does not
  // follow a shell command's name.
  EXPECT_FALSE(looksLikeSandboxWriteDenial("the build said: permission denied", failed));
  EXPECT_TRUE(looksLikeSandboxWriteDenial("Error: spawn EPERM", failed));

  EXPECT_TRUE(containsPathToken("wrote .git/hooks/x", ".git/hooks/"));
  EXPECT_FALSE(containsPathToken("wrote a.git/hooks/x", ".git/hooks/"));
  // The slash before .git belongs to a longer path, so this is another repository's hooks
  // directory.
  EXPECT_FALSE(containsPathToken("wrote sub/.git/hooks/x", ".git/hooks/"));
  EXPECT_TRUE(containsPathToken("x .git/config", ".git/config"));
  EXPECT_FALSE(containsPathToken("x .git/config.bak", ".git/config"));
  // The first mention is rejected because .bak follows it; the search must go on to the second.
  EXPECT_TRUE(containsPathToken("x .git/config.bak .git/config", ".git/config"));

  sandbox::Confinement off;
  // With confinement off the text comes back unchanged, even though it looks like a denial.
  off.mode = "off";
  bashParams p;
  p.command = "mkdir -p ~/x";
  EXPECT_EQ(appendSandboxWriteHint("mkdir: Read-only file system", failed, "workspace-write", "/w", p, off),
            "mkdir: Read-only file system");
  sandbox::Confinement on;
  on.mode = "enforce";
  // The full-access preset alone is enough to suppress the hint, although this confinement is
  // enforced.
  EXPECT_EQ(appendSandboxWriteHint("x: Read-only file system", failed, "danger-full-access", "/w", p, on),
            "x: Read-only file system");
  std::string hinted = appendSandboxWriteHint("Error: spawn EPERM", failed, "workspace-write", "/w", p, on);
  EXPECT_TRUE(Contains(hinted, "\n\nThe command encountered a permission denial under the OS sandbox.")) << hinted;
  // Extra directories were already named, so the same kind of denial that would get the general
  // hint now gets the child-process one. The output quotes no path, so the worktree case cannot
  // apply.
  p.additional_write_dirs = {"/x"};
  hinted = appendSandboxWriteHint("x: Read-only file system", failed, "workspace-write", "/w", p, on);
  EXPECT_TRUE(Contains(hinted, "The command encountered a permission denial")) << hinted;
}

TEST_F(BashTest, SandboxUnavailableRefusesToRunUnconfined) {
  // With an empty directory as PATH the sandbox program cannot be found, which imitates a machine
  // without it.
  testing::TempDir empty_path;
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", empty_path.path().c_str(), 1);
  DetailedResult r = call(workspace(), cmdArgs("touch ran"));
  ::setenv("PATH", old_path.c_str(), 1);
  // PATH has been restored before the first assertion, so a failure here cannot leave it changed
  // for later tests.
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), sandbox::UnavailableMessage());
  EXPECT_EQ(r.execution->state, "not_run");
  EXPECT_EQ(r.execution->failure_phase, "dependency");
  EXPECT_EQ(r.execution->mutation_risk, "not_started");
  // The missing file proves that the command was not run without the sandbox as a fallback.
  EXPECT_EQ(::access(dir_.Join("ran").c_str(), F_OK), -1);
}

// ---------------------------------------------------------------------------
// Under the real sandbox.

class SandboxedBashTest : public BashTest {
 protected:
  void SetUp() override {
    // The skip returns from SetUp, and the test body is then not run. It reports a skipped test
    // instead of failures on machines without a usable sandbox.
    if (!sandbox::Available()) GTEST_SKIP() << "bubblewrap is not usable here";
    BashTest::SetUp();
  }
};

TEST_F(SandboxedBashTest, WriteOutsideTheRootsGetsTheRetryHint) {
  // A temporary home stands in for "~", so the real one is not touched and the target lies outside
  // the writable roots.
  testing::TempHome home;
  DetailedResult r = call(workspace(), cmdArgs("mkdir -p ~/x-out && echo made"));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.execution->state, "failed");
  const std::string marker = "The OS sandbox blocked a write outside the approved writable roots.";
  size_t at = r.output.find(marker);
  ASSERT_NE(at, std::string::npos) << r.output;
  // The hint is set off from the command's own output by a blank line, as appendHint does it.
  EXPECT_EQ(r.output.substr(at - 2, 2), "\n\n");
  EXPECT_TRUE(Contains(r.output, "request danger-full-access for this exact retry with denial_id ")) << r.output;
  EXPECT_TRUE(HasSuffix(r.output, ".")) << r.output;
  // The identifier is the last word of the output and is followed by a full stop, which is removed
  // before its length is checked.
  std::string id = r.output.substr(r.output.rfind(' ') + 1);
  id.pop_back();
  EXPECT_EQ(id.size(), 32u) << r.output;

  // Inside the workspace the write works and no hint is added.
  DetailedResult ok = call(workspace(), cmdArgs("mkdir -p sub && echo made"));
  // The counterpart in the same confinement: a relative directory lies under the working
  // directory, which is writable.
  EXPECT_FALSE(ok.err) << ok.output;
  EXPECT_EQ(ok.output, "made\n");

  // Full access is never hinted.
  DetailedResult free = call(full(), cmdArgs("touch /proc/nope"));
  // The write fails here too, but not because of the sandbox, so advice about writable roots would
  // mislead.
  EXPECT_FALSE(Contains(free.output, marker));
}

TEST_F(SandboxedBashTest, ProtectedGitMetadataIsNamedEvenOnSuccess) {
  // The hooks directory is made beforehand, so that it exists when the sandbox is set up.
  run(dir_.path(), "git init -q . && mkdir -p .git/hooks");
  // The command hides the shell's error and exits 0. Only its own message names the hook, which is
  // enough for gitMetadataNamedIn to find the path.
  DetailedResult r = call(workspace(), cmdArgs("echo x > .git/hooks/x 2>/dev/null; echo tried .git/hooks/x; exit 0"));
  EXPECT_FALSE(r.err) << r.err.Message();
  // Three newlines: one ends the echoed line and two come from appendHint.
  EXPECT_TRUE(Contains(r.output,
                       "tried .git/hooks/x\n\n\n[host] sandbox.git_metadata_protected: .git/hooks/ is Git "
                       "configuration or hooks"))
      << r.output;
  EXPECT_EQ(::access(dir_.Join(".git/hooks/x").c_str(), F_OK), -1);
}

// A background job is confined like a foreground command, and a git file
// that no mount could hold (it was missing when the job started) and that
// the job planted is taken away when the job ends.
TEST_F(SandboxedBashTest, GitFilesPlantedByABackgroundJobAreRemoved) {
  run(dir_.path(), "git init -q .");
  // The job tools find the manager and the session through the context, so starting and reading
  // must use the same ctx.
  std::shared_ptr<jobs::Manager> manager = jobs::NewManager(nullptr);
  const Context ctx = sandbox::WithPermissionPreset(jobs::WithSession(jobs::WithManager(Background(), manager), "s1"),
                                                    "workspace-write");
  // The command prints .git/commondir after writing it. That shows the write succeeds while the
  // job runs, and that the file is taken away only afterwards.
  DetailedResult started = call(ctx, R"({"command":"echo /tmp > .git/commondir; echo '[core]' > .git/config.worktree; )"
                                     R"(cat .git/commondir","run_in_background":true})");
  ASSERT_FALSE(started.err) << started.err.Message();
  // Waits for the job to end, since removal and its messages come after the command itself. The
  // job is the first of this manager, hence bash-1.
  DetailedResult done = Ability<DetailedExecutor>(NewJobOutput())
                            ->ExecuteDetailed(ctx, R"({"job_id":"bash-1","wait":true,"timeout_ms":60000})");
  ASSERT_FALSE(done.err) << done.err.Message();
  EXPECT_TRUE(HasPrefix(done.output, "/tmp\n")) << done.output;
  for (const char* name : {"commondir", "config.worktree"}) {
    const std::string path = dir_.Join(std::string(".git/") + name);
    EXPECT_EQ(::access(path.c_str(), F_OK), -1) << name;
    // The removal must also be told in the job's output, with the full path of each file.
    EXPECT_TRUE(Contains(done.output, "A confined shell command created " + path + ", which would change"))
        << done.output;
  }
  manager->Close();
}

// A repository without a hooks directory gets none planted: the missing
// protected directory cannot be made by the command.
TEST_F(SandboxedBashTest, MissingHooksDirectoryCannotBePlanted) {
  // git init may create hooks from its template, so the directory is removed to get the missing
  // case.
  run(dir_.path(), "git init -q . && rm -rf .git/hooks");
  // Semicolons let the command go on after each refused step, so the final echo shows that it ran
  // to its end.
  DetailedResult r = call(workspace(), cmdArgs("mkdir -p .git/hooks; echo boom > .git/hooks/pre-commit; echo tried"));
  EXPECT_TRUE(Contains(r.output, "tried")) << r.output;
  EXPECT_EQ(::access(dir_.Join(".git/hooks/pre-commit").c_str(), F_OK), -1) << r.output;
}

TEST_F(SandboxedBashTest, LinkedWorktreeDenialListsItsMetadata) {
  testing::TempDir repo_parent;
  const std::string repo = repo_parent.Join("repo");
  const std::string wt = repo_parent.Join("wt");
  // A worktree needs a commit to start from, so an empty one is made. The identity is given on the
  // command line so that the test does not depend on the machine's git settings.
  run(repo_parent.path(),
      "git init -q repo && cd repo && git -c user.email=a@b -c user.name=a commit -q --allow-empty -m init && "
      "git worktree add -q ../wt");
  // The directories sub and dir do not exist; the search has to climb past them to the worktree's
  // .git file.
  std::optional<std::pair<std::string, std::string>> dirs = linkedGitMetadataDirs(wt + "/sub/dir");
  ASSERT_TRUE(dirs.has_value());
  EXPECT_EQ(dirs->first, repo + "/.git/worktrees/wt");
  EXPECT_EQ(dirs->second, repo + "/.git");
  // In the main repository .git is a directory, so it is not a linked worktree.
  EXPECT_FALSE(linkedGitMetadataDirs(repo).has_value());

  // Only the worktree is writable now, while refs belongs to the repository next to it.
  options_.work_dir = wt;
  DetailedResult r = call(workspace(), cmdArgs("touch " + repo + "/.git/refs/x"));
  ASSERT_TRUE(r.err);
  // The metadata and objects directories are listed along with refs, where the write was denied.
  // Logs is left out because the denied path is not in it.
  const std::string want =
      "Git worktree metadata is outside the writable workspace. Retry this command with "
      "additional_write_dirs: [\"" +
      repo + "/.git/worktrees/wt\",\"" + repo + "/.git/objects\",\"" + repo + "/.git/refs\"] and a justification";
  EXPECT_TRUE(Contains(r.output, want)) << r.output;
}

// ---------------------------------------------------------------------------
// Persistent shell.

TEST_F(BashTest, PersistentShellKeepsTheDirectoryAndResetsAfterATimeout) {
  ::mkdir(dir_.Join("sub").c_str(), 0755);
  auto manager = persistentshell::New();
  // Retain is paired with the Release at the end of the test.
  manager->Retain();
  options_.persistent = manager;
  DetailedResult cd = call(full(), cmdArgs("cd sub"));
  ASSERT_FALSE(cd.err) << cd.err.Message();
  DetailedResult pwd = call(full(), cmdArgs("pwd"));
  ASSERT_FALSE(pwd.err) << pwd.err.Message();
  // The directory set by the previous call is still in force, which shows that both calls went to
  // the same shell.
  EXPECT_EQ(TrimSpace(pwd.output), dir_.Join("sub"));
  EXPECT_EQ(pwd.execution->state, "completed");

  DetailedResult slow = call(full(), cmdArgs("sleep 5", ",\"timeout_ms\":300"));
  ASSERT_TRUE(slow.err);
  EXPECT_EQ(slow.execution->state, "timed_out");
  // The model has to be told of the reset, because the directory and variables it set earlier are
  // gone.
  EXPECT_TRUE(HasSuffix(slow.output,
                        "The persistent shell was reset; the next bash call starts from the workspace with a fresh "
                        "working directory and environment."))
      << slow.output;
  DetailedResult fresh = call(full(), cmdArgs("pwd"));
  // The earlier cd is forgotten: the new shell starts in the workspace.
  EXPECT_EQ(TrimSpace(fresh.output), dir_.path());

  // A command with a background statement runs as a fresh process.
  DetailedResult bg = call(full(), cmdArgs("cd sub; true & wait; pwd"));
  // The cd works within this one command, but it happens in a separate process.
  EXPECT_EQ(TrimSpace(bg.output), dir_.Join("sub"));
  DetailedResult after = call(full(), cmdArgs("pwd"));
  // The persistent shell did not see that cd and is still in the workspace.
  EXPECT_EQ(TrimSpace(after.output), dir_.path());
  manager->Release();
}

// ---------------------------------------------------------------------------
// Settings of a call, client terminals, team secrets, bindings.

TEST_F(BashTest, CallSettingsFollowThePreset) {
  options_.guard = NewSessionDataGuard(dir_.path(), {});
  // A configured root is set so that the test can see when it is used and when it is dropped.
  options_.sb.write_roots = {"/configured"};
  sandbox::Confinement ro = specForCall(sandbox::WithPermissionPreset(Background(), "read-only"), options_);
  EXPECT_EQ(ro.mode, "enforce");
  EXPECT_TRUE(ro.read_only);
  // Read-only takes away even the configured roots, while the guard's directory stays listed as
  // protected.
  EXPECT_TRUE(ro.write_roots.empty());
  EXPECT_TRUE(ro.minimal_writes);
  EXPECT_EQ(ro.protected_write_roots, std::vector<std::string>{dir_.path()});

  sandbox::Confinement full_spec = specForCall(full(), options_);
  EXPECT_EQ(full_spec.mode, "off");

  testing::TempDir extra;
  Context per_call = sandbox::WithPerCallWriteRoots(workspace(), {extra.path(), "/configured/sub"});
  sandbox::Confinement ww = specForCall(per_call, options_);
  EXPECT_EQ(ww.mode, "enforce");
  EXPECT_FALSE(ww.read_only);
  // The per-call root /configured/sub is left out because /configured already covers it; the
  // unrelated one is added after the configured root.
  EXPECT_EQ(ww.write_roots, (std::vector<std::string>{"/configured", extra.path()}));

  options_.sb.write_roots.clear();
  // Without configured roots the working directory becomes the only writable one.
  EXPECT_EQ(specForCall(workspace(), options_).write_roots, std::vector<std::string>{dir_.path()});

  // A bound set decides alone: its roots and the per-call ones, nothing else.
  testing::TempDir granted;
  options_.root_set = sandbox::NewWritableRootSet({granted.path()});
  EXPECT_EQ(specForCall(sandbox::WithPerCallWriteRoots(workspace(), {extra.path()}), options_).write_roots,
            (std::vector<std::string>{granted.path(), extra.path()}));
}

// Returns a preset outcome and keeps the arguments of the last call and the list of commands.
// RunCommand is const in the interface, so the recording members are mutable.
class FakeTerminal : public TerminalRunner {
 public:
  explicit FakeTerminal(Outcome out) : out_(std::move(out)) {}
  Outcome RunCommand(const Context&, std::string_view command, std::string_view dir, Duration timeout,
                     const std::optional<std::map<std::string, std::string>>& env) const override {
    std::lock_guard<std::mutex> lock(mu_);
    commands_.emplace_back(command);
    dir_ = std::string(dir);
    timeout_ = timeout;
    env_ = env;
    return out_;
  }
  std::vector<std::string> commands() const {
    // Copies the list under the lock, so the caller can look at it without holding the mutex.
    std::lock_guard<std::mutex> lock(mu_);
    return commands_;
  }
  Outcome out_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> commands_;
  mutable std::string dir_;
  mutable Duration timeout_{};
  mutable std::optional<std::map<std::string, std::string>> env_;
};

TEST_F(BashTest, ClientTerminalRunsWhatItAccepts) {
  // The three parts of the outcome are the text, whether the terminal took the command, and the
  // error.
  auto terminal =
      std::make_shared<FakeTerminal>(TerminalRunner::Outcome{"from terminal", true, TerminalExitError{4}.ToError()});
  options_.terminal = terminal;
  DetailedResult r = call(full(), cmdArgs("make", ",\"timeout_ms\":5"));
  EXPECT_EQ(r.output, "from terminal");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "exit status 4");
  EXPECT_EQ(r.execution->state, "failed");
  EXPECT_EQ(r.execution->failure_phase, "execution");
  // The exit code is read from the terminal's error and ends up in the record as it does for the
  // tool's own processes.
  EXPECT_EQ(r.execution->exit_code, 4);
  EXPECT_EQ(r.execution->mutation_risk, "may_be_partial");
  EXPECT_EQ(terminal->timeout_, std::chrono::seconds(60));  // the configured one, not timeout_ms
  EXPECT_EQ(terminal->dir_, dir_.path());
  EXPECT_FALSE(terminal->env_.has_value());

  terminal->out_ = {"", true, TerminalTimeoutError{std::chrono::seconds(1)}.ToError()};
  // The typed timeout error is what sets this apart from an ordinary failure.
  EXPECT_EQ(call(full(), cmdArgs("make")).execution->state, "timed_out");

  // "Not run": the tool runs the command itself.
  terminal->out_ = {"", false, Error()};
  DetailedResult self = call(full(), cmdArgs("echo self"));
  EXPECT_EQ(self.output, "self\n");
  // The terminal was asked all three times, the declined command included; this is the number the
  // next cases must not raise.
  EXPECT_EQ(terminal->commands().size(), 3u);

  // An enforced sandbox, or team secrets, never go through the terminal.
  options_.sb.mode = "enforce";
  // The terminal would accept the command if it were asked. The call's own result is ignored
  // because only the count matters here.
  terminal->out_ = {"terminal", true, Error()};
  (void)call(full(), cmdArgs("echo own"));
  options_.sb.mode = "";
  options_.team_secrets = [](const Context&, std::string_view, std::string_view, std::string_view) {
    return Result<std::vector<std::string>>(std::vector<std::string>{"TARNWICK_SECRET_X=1"});
  };
  DetailedResult secret = call(full(), cmdArgs("printf %s \"$TARNWICK_SECRET_X\""));
  // The value comes from the team-secret source, so the command ran with that environment in the
  // tool's own process.
  EXPECT_EQ(secret.output, "1");
  // Still three: neither of the last two calls reached the terminal.
  EXPECT_EQ(terminal->commands().size(), 3u);
}

TEST_F(BashTest, TeamSecretsReplaceTheProcessOnes) {
  ::setenv("tarnwick_secret_stale", "old", 1);
  std::string seen_kind;
  // The source is told the shell kind and the command, and can refuse; the word "fail" triggers
  // that here.
  options_.team_secrets = [&](const Context&, std::string_view kind, std::string_view, std::string_view command) {
    seen_kind = std::string(kind);
    if (Contains(command, "fail")) return Result<std::vector<std::string>>(Error::New("no seat"));
    return Result<std::vector<std::string>>(std::vector<std::string>{"TARNWICK_SECRET_TOKEN=t0k"});
  };
  DetailedResult r = call(full(), cmdArgs("env | grep -i '^tarnwick_secret' | sort"));
  ::unsetenv("tarnwick_secret_stale");
  // The stale variable was set in lower case and is still gone, so old secrets are removed without
  // regard to case before the new ones are added.
  EXPECT_EQ(r.output, "TARNWICK_SECRET_TOKEN=t0k\n");
  EXPECT_EQ(seen_kind, "bash");
  DetailedResult refused = call(full(), cmdArgs("fail"));
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err.Message(), "no seat");
  // An error from the source stops the call before launch, and its message is passed on unchanged.
  EXPECT_EQ(refused.execution->failure_phase, "preflight");
}

TEST_F(BashTest, SessionTemporaryDirectoryIsLeasedForTheCall) {
  sessiontemp::Manager temps = sessiontemp::New();
  temps.Retain();
  options_.session_temp = temps;
  // Both variables are printed, since temporary files and the Go build cache are to go to the
  // leased directory.
  DetailedResult r = call(full(), cmdArgs("printf '%s %s' \"$TMPDIR\" \"$GOCACHE\""));
  ASSERT_FALSE(r.err) << r.err.Message();
  const std::string dir = temps.Dir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(r.output, dir + " " + dir);
  // The lease went back: a rotation removes the directory at once.
  temps.Rotate();
  // If the call had kept its lease, the directory would still be in use after the rotation and
  // would remain.
  EXPECT_EQ(::access(dir.c_str(), F_OK), -1);
  temps.Release();
}

TEST(BashBindings, OnlyTheShellToolIsRebound) {
  ToolPtr bash = NewBash({});
  EXPECT_EQ(bash->Name(), "bash");
  ToolPtr other = NewBash({});
  auto manager = persistentshell::New();
  ToolPtr bound = BindPersistentShell(bash, manager);
  ASSERT_NE(BashOptionsOf(bound), nullptr);
  EXPECT_EQ(BashOptionsOf(bound)->persistent, manager);
  // Binding makes a new tool; the one passed in keeps its options as they were.
  EXPECT_EQ(BashOptionsOf(bash)->persistent, nullptr);
  auto set = sandbox::NewWritableRootSet({"/w"});
  EXPECT_EQ(BashOptionsOf(BindWriteRootSet(bash, set))->root_set, set);
  WriterOptions w;
  ToolPtr writer = NewWriteFile(w);
  // Tools other than the shell come back as the same object, so the bind functions can be applied
  // to a mixed list without sorting it first.
  EXPECT_EQ(BindPersistentShell(writer, manager), writer);
  EXPECT_EQ(BindSessionTemp(writer, sessiontemp::New()), writer);
  EXPECT_EQ(BindTeamSecretEnvironment(writer,
                                      [](const Context&, std::string_view, std::string_view, std::string_view) {
                                        return Result<std::vector<std::string>>(std::vector<std::string>{});
                                      }),
            writer);

  sandbox::Confinement confinement;
  // The shell in the confinement decides which tool is built: its name, description and schema
  // follow from it.
  confinement.shell = {sandbox::ShellKind::kPowerShell, "/opt/pwsh"};
  ToolPtr pwsh = ConfineBash({}, confinement, std::chrono::seconds(7));
  EXPECT_EQ(pwsh->Name(), "pwsh");
  EXPECT_EQ(BashOptionsOf(pwsh)->timeout, std::chrono::seconds(7));
  EXPECT_TRUE(Contains(pwsh->Schema(), R"("required":["command","description"])"));
  EXPECT_TRUE(HasPrefix(pwsh->Description(), "Execute one PowerShell command in an isolated process"));
  // The flag is offered for bash but not for PowerShell.
  EXPECT_FALSE(Contains(pwsh->Schema(), "preserve_background_processes"));
  EXPECT_TRUE(Contains(bash->Schema(), "preserve_background_processes"));
  EXPECT_TRUE(json::Valid(bash->Schema()));
  EXPECT_TRUE(json::Valid(pwsh->Schema()));

  // Windows PowerShell cannot chain with "&&".
  confinement.shell = {sandbox::ShellKind::kPowerShell, "/opt/powershell.exe"};
  ToolPtr winps = ConfineBash({}, confinement);
  DetailedResult r = Ability<DetailedExecutor>(winps)->ExecuteDetailed(
      sandbox::WithPermissionPreset(Background(), "danger-full-access"), cmdArgs("a && b"));
  // The command is refused before launch, with a message that explains the reason, instead of
  // leaving the shell to report a syntax error.
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(HasPrefix(r.err.Message(), "this shell is Windows PowerShell, which does not parse '&&' or '||'."));
  EXPECT_EQ(r.execution->failure_phase, "preflight");
  EXPECT_EQ(r.execution->shell, "powershell");
}

// ---------------------------------------------------------------------------
// Login-shell PATH.

TEST(ShellEnv, ParseAndMerge) {
  // Banner text, carriage returns and trailing blanks around the marker line must not end up in
  // the PATH.
  EXPECT_EQ(parseShellPATH("banner\r\n__TARNWICK_BASH_PATH__=/a:/b \r\nmore\r\n", kShellPATHMarker), "/a:/b");
  // The last marker line wins when a shell prints several.
  EXPECT_EQ(parseShellPATH("__TARNWICK_BASH_PATH__=/old\n__TARNWICK_BASH_PATH__=/new\n", kShellPATHMarker), "/new");
  // The marker has to start its line; in the middle of other text it is ignored.
  EXPECT_EQ(parseShellPATH("x __TARNWICK_BASH_PATH__=/a\n", kShellPATHMarker), "");
  // Order is kept and the first occurrence wins: /usr/bin is in both lists and stays where the
  // first one has it.
  EXPECT_EQ(mergePathLists("/tool/bin:/usr/bin", "/usr/bin:/bin"), "/tool/bin:/usr/bin:/bin");
  // Entries are trimmed, and blank ones and repeats are dropped.
  EXPECT_EQ(mergePathLists(" /a : :/a:/b", ""), "/a:/b");
  EXPECT_EQ(mergePathLists("", "/x"), "/x");
  EXPECT_EQ(kShellPATHScript.size(), 46u);
}

class LoginShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The PATH found by a probe is cached for the whole process, so it is cleared before and after
    // each test.
    resetShellPATHCache();
    const char* shell = std::getenv("SHELL");
    // The optional tells an unset SHELL from an empty one, so TearDown can restore either state.
    old_shell_ = shell ? std::optional<std::string>(shell) : std::nullopt;
  }
  void TearDown() override {
    if (old_shell_) {
      ::setenv("SHELL", old_shell_->c_str(), 1);
    } else {
      ::unsetenv("SHELL");
    }
    resetShellPATHCache();
  }
  std::optional<std::string> old_shell_;
  testing::TempDir dir_;
};

TEST_F(LoginShellTest, ChildGetsTheLoginPATHFirst) {
  dir_.WriteFile("login.sh",
                 "#!/bin/sh\nprintf 'Welcome!\\r\\n'\n"
                 "printf '\\r\\n__TARNWICK_BASH_PATH__=/opt/tool/bin:/usr/bin\\r\\n'\nprintf 'bye\\r\\n'\n",
                 0755);
  ::setenv("SHELL", dir_.Join("login.sh").c_str(), 1);
  EXPECT_EQ(loginShell(), dir_.Join("login.sh"));
  // The first probe fills the cache, and the tool call below uses it. This fixture does not
  // replace the PATH source, so the real lookup is tested.
  EXPECT_EQ(cachedBashShellPATH(Background()), "/opt/tool/bin:/usr/bin");

  std::string current = std::getenv("PATH");
  BashOptions o;
  o.shell = {sandbox::ShellKind::kBash, "/bin/bash"};
  o.work_dir = dir_.path();
  DetailedResult r = Ability<DetailedExecutor>(NewBash(o))
                         ->ExecuteDetailed(sandbox::WithPermissionPreset(Background(), "danger-full-access"),
                                           cmdArgs("printf %s \"$PATH\""));
  ASSERT_FALSE(r.err) << r.err.Message();
  // The login PATH comes first and the process's own entries follow without repeats, so tools
  // found by the login shell take precedence.
  EXPECT_EQ(r.output, mergePathLists("/opt/tool/bin:/usr/bin", current));
  EXPECT_TRUE(HasPrefix(r.output, "/opt/tool/bin:/usr/bin"));
}

TEST_F(LoginShellTest, FallbacksAndUselessProbes) {
  ::setenv("SHELL", "sh", 1);
  // A SHELL value without a slash is looked up through PATH.
  EXPECT_EQ(loginShell(), *proc::LookPath("sh"));
  dir_.WriteFile("plain", "x", 0644);
  ::setenv("SHELL", dir_.Join("plain").c_str(), 1);
  // The file is not executable, so one of the standard shells is used; which one depends on the
  // machine.
  EXPECT_TRUE(loginShell() == "/bin/zsh" || loginShell() == "/bin/bash" || loginShell() == "/bin/sh");

  // A shell that never prints the marker yields an empty PATH, cached.
  dir_.WriteFile("mute.sh", "#!/bin/sh\necho nothing\n", 0755);
  ::setenv("SHELL", dir_.Join("mute.sh").c_str(), 1);
  EXPECT_EQ(defaultBashShellPATH(Background()).path, "");
  // A probe that ran to its end without a marker is complete, so it is not repeated for every
  // command.
  EXPECT_TRUE(defaultBashShellPATH(Background()).complete);
  // With no login PATH the child gets the process environment unchanged.
  EXPECT_EQ(bashCommandEnv(Background()), secrets::ProcessEnv());
}

// A probe cut short by the caller's cancellation is not cached: the next
// call probes again and finds the PATH.
TEST_F(LoginShellTest, CancelledProbeIsNotCached) {
  dir_.WriteFile("login.sh", "#!/bin/sh\nprintf '\\n__TARNWICK_BASH_PATH__=/opt/late/bin\\n'\n", 0755);
  ::setenv("SHELL", dir_.Join("login.sh").c_str(), 1);
  auto [ctx, cancel] = WithCancel(Background());
  // The context is cancelled before the probe starts, so the result does not depend on timing.
  cancel();
  ShellPATHProbe probe = defaultBashShellPATH(ctx);
  EXPECT_EQ(probe.path, "");
  // An empty path with complete set to false means that nothing was learned, unlike the silent
  // shell above.
  EXPECT_FALSE(probe.complete);
  EXPECT_EQ(cachedBashShellPATH(ctx), "");
  // Had the cancelled attempt been cached, this would still be empty.
  EXPECT_EQ(cachedBashShellPATH(Background()), "/opt/late/bin");
}

}  // namespace
}  // namespace tw::tool::builtin
