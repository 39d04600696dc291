/*
 * Checks hook running against real processes: most tests start shell commands in a temporary
 * directory and compare verdict, output and the files the commands leave behind. The RunTest
 * fixture builds payloads and runs one hook through the default spawner, while the helpers look at
 * pid files, open descriptors and unreaped children to see what a run left over. The remaining
 * tests call the parsing, encoding and command-building functions directly. Several time limits
 * are bounds chosen between two known durations, so a sleep and its limit must be changed
 * together.
 */
#include "hook/run.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "gtest/gtest.h"
#include "hook/approval.h"
#include "hook/command.h"
#include "hook/runner.h"
#include "sandbox/shell.h"
#include "testing/temp_home.h"

namespace tw::hook {
namespace {

using std::chrono::milliseconds;

// Creates one missing directory level at most, so the grandparent must exist. The later chmod sets
// the exact mode, whatever the umask.
void WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644) {
  ::mkdir(Dir(path).c_str(), 0755);
  // The temporary stream is flushed and closed at the end of this statement, before the mode is
  // set or a hook runs the file.
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), mode);
}

// A missing file reads as "", so callers see a failed comparison or a pid of 0.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int CountOpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  // Leaves out the descriptor that opendir itself held during the count.
  return n - 1;
}

bool HasZombieChild() {
  siginfo_t info{};
  // WNOWAIT leaves the child unreaped, so the check changes nothing. With children but none
  // exited, waitid returns 0 and si_pid stays 0; with no children at all it fails, which also
  // means no zombie.
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

// Waits (bounded, generously) until no process has the id.
bool Gone(pid_t pid) {
  for (int i = 0; i < 10000; ++i) {
    // Signal 0 only tests that the id exists. A killed process keeps its id until it is reaped,
    // hence the polling, for 10 seconds or more.
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    usleep(1000);
  }
  return false;
}

// A timeout of 0 leaves the choice to hookTimeout, which gives 5 seconds for PreToolUse.
ResolvedHook Hook(std::string event, std::string command, int64_t timeout = 0) {
  ResolvedHook h;
  h.event = std::move(event);
  h.command = std::move(command);
  h.timeout = timeout;
  h.scope = "global";
  return h;
}

// Each test gets its own directory, which is also the payload's cwd, so files a hook writes by
// relative name land there.
class RunTest : public ::testing::Test {
 protected:
  Payload Pre(std::string tool = "bash", std::string args = R"({"command":"ls"})") {
    Payload p;
    p.event = "PreToolUse";
    p.cwd = tmp_.path();
    p.tool_name = std::move(tool);
    p.tool_args = std::move(args);
    return p;
  }
  // The null spawner selects DefaultSpawner. The hook and the payload must name the same event, or
  // nothing runs and the size check fails.
  Outcome RunOne(ResolvedHook h, Payload p) {
    RunResult r = hook::Run(Background(), {std::move(h)}, nullptr, p);
    EXPECT_EQ(r.outcomes.size(), 1u);
    return r.outcomes.empty() ? Outcome{} : r.outcomes[0];
  }
  tw::testing::TempDir tmp_;
};

// Follows a project hook through its life: ignored until approved, blocking once approved, refused
// after its script changes.
TEST_F(RunTest, ProjectGuardBlocksAndSeesTheExactPayload) {
  const std::string root = tmp_.path();
  const std::string home = JoinPath(root, "home");
  // The script saves its standard input, so the exact payload bytes can be compared later, and
  // exits 2, the code that blocks.
  WriteFile(JoinPath(root, "guard.sh"), "cat > payload.json; echo \"rm is not allowed\" >&2; exit 2\n", 0755);
  WriteFile(ProjectSettingsPath(root),
            R"({"hooks":{"PreToolUse":[{"command":"./guard.sh"},{"command":"touch second"}]}})");
  LoadOptions opts;
  opts.project_root = root;
  opts.data_home = home;
  // Nothing loads before approval, but the same options do report the program as pending.
  EXPECT_TRUE(Load(opts).empty());
  std::optional<config::ProjectProgram> pending = PendingProjectHooks(opts);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->name, ".tarnwick/settings.json");
  // An Error tests true when it holds a failure, so ASSERT_FALSE means the approval worked.
  ASSERT_FALSE(ApproveProjectHooksAs(opts, readSettings(ProjectSettingsPath(root))->hooks));

  std::vector<std::string> lines;
  std::mutex mu;
  auto runner = Runner::New(Load(opts), root, nullptr, [&](const std::string& l) {
    std::lock_guard lock(mu);
    lines.push_back(l);
  });
  ASSERT_EQ(runner->Hooks().size(), 2u);
  runner->SetSessionID("s1");
  Runner::Blocked b = runner->PreToolUse(Background(), "bash", R"({"command":"rm -rf x"})");
  EXPECT_TRUE(b.blocked);
  EXPECT_EQ(b.reason, "hook [project/PreToolUse] ./guard.sh — block: rm is not allowed");
  // One line only: the run stopped at the first hook, so the second produced no outcome to report.
  EXPECT_EQ(lines, std::vector<std::string>{b.reason});
  struct stat st;
  EXPECT_NE(::stat(JoinPath(root, "second").c_str(), &st), 0) << "the second hook ran";
  // A byte-for-byte check of key order, omitted empty fields and the final newline.
  EXPECT_EQ(ReadFile(JoinPath(root, "payload.json")), R"({"event":"PreToolUse","sessionId":"s1","cwd":")" + root +
                                                          R"(","toolName":"bash","toolArgs":{"command":"rm -rf x"}})" +
                                                          "\n");

  // The script changes after approval: refused with "error", not blocked;
  // the next load has no project hook.
  WriteFile(JoinPath(root, "guard.sh"), "exit 0\n", 0755);
  lines.clear();
  b = runner->PreToolUse(Background(), "bash", R"({"command":"rm -rf x"})");
  // A refusal counts as an error, and errors do not block the tool call.
  EXPECT_FALSE(b.blocked);
  // Both project hooks carry the one program; both are refused.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "hook [project/PreToolUse] ./guard.sh — error: workspace program changed since it was approved: hooks "
            "\".tarnwick/settings.json\"; approve it again with `tarnwick trust`");
  // The second hook's own command did not change, yet it was refused along with the script.
  EXPECT_NE(::stat(JoinPath(root, "second").c_str(), &st), 0);
  EXPECT_TRUE(Load(opts).empty());
}

TEST_F(RunTest, TimeOutsKillTheWholeGroup) {
  const std::string pid_file = JoinPath(tmp_.path(), "pid");
  auto start = std::chrono::steady_clock::now();
  // The shell leaves a 30-second process in the background, notes its pid and sleeps on, so the
  // limit of 100 ms strikes while both are alive.
  Outcome o = RunOne(Hook("PreToolUse", "sleep 30 & echo $! > " + pid_file + "; sleep 5; true", 100), Pre());
  auto took = std::chrono::steady_clock::now() - start;
  // A time-out on a blocking event blocks even though there is no exit code.
  EXPECT_EQ(o.decision, "block");
  EXPECT_TRUE(o.timed_out);
  EXPECT_EQ(o.exit_code, -1);
  EXPECT_EQ(o.stderr_text, "hook timed out after 100ms");
  EXPECT_LT(took, std::chrono::seconds(4));  // far below the 5 s sleep
  pid_t grandchild = std::atoi(ReadFile(pid_file).c_str());
  // A missing pid file would read as 0, and kill with 0 addresses the test's own process group.
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(Gone(grandchild)) << "the hook's background process survived the time-out";

  Payload post = Pre();
  post.event = "PostToolUse";
  o = RunOne(Hook("PostToolUse", "sleep 5", 100), post);
  // PostToolUse cannot block, so the same time-out only warns.
  EXPECT_EQ(o.decision, "warn");
  EXPECT_TRUE(o.timed_out);
}

TEST_F(RunTest, ANormalExitSignalsNothingAndOutputHeldOpenEndsTheWait) {
  const std::string pid_file = JoinPath(tmp_.path(), "pid");
  auto start = std::chrono::steady_clock::now();
  // The shell exits at once, but the background sleep inherits its output pipes and holds them
  // open for 3 seconds.
  Outcome o = RunOne(Hook("PreToolUse", "sleep 3 & echo $! > " + pid_file + "; exit 0"), Pre());
  auto took = std::chrono::steady_clock::now() - start;
  // The exit code was 0, but Wait reports the output it had to abandon, and that becomes
  // spawn_err.
  EXPECT_EQ(o.decision, "error");
  // The two bounds bracket the 500 ms output wait and stay below the 3-second sleep, so a run that
  // waited for the sleep would fail.
  EXPECT_GE(took, milliseconds(400));
  EXPECT_LT(took, milliseconds(2900));
  pid_t grandchild = std::atoi(ReadFile(pid_file).c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(kill(grandchild, 0), 0) << "a hook that exited normally had its group signalled";
  // Nothing else ends the survivor early, so the test does.
  kill(grandchild, SIGKILL);

  o = RunOne(Hook("PreToolUse", "sleep 3 & exit 1"), Pre());
  // With a non-zero exit the status takes precedence over the abandoned output, hence warn and 1,
  // not error.
  EXPECT_EQ(o.decision, "warn");
  EXPECT_EQ(o.exit_code, 1);
}

TEST_F(RunTest, VerdictsAndOutput) {
  struct Case {
    std::string event, command, decision;
    int64_t exit_code;
  };
  // Exit 2 blocks or warns depending on the event; PermissionRequest warns here because the hook
  // uses the native format. 127 is the shell's own code for a command it cannot find, and a death
  // by signal has no code, so it stays -1.
  const std::vector<Case> cases = {
      {"PreToolUse", "exit 2", "block", 2},       {"PostToolUse", "exit 2", "warn", 2},
      {"PreToolUse", "exit 1", "warn", 1},        {"PreToolUse", "no-such-command-here", "warn", 127},
      {"PermissionRequest", "exit 2", "warn", 2}, {"UserPromptSubmit", "exit 2", "block", 2},
      {"PreToolUse", "kill -9 $$", "warn", -1},
  };
  for (const Case& c : cases) {
    Payload p = Pre();
    p.event = c.event;
    Outcome o = RunOne(Hook(c.event, c.command), p);
    EXPECT_EQ(o.decision, c.decision) << c.command;
    EXPECT_EQ(o.exit_code, c.exit_code) << c.command;
  }

  // 300000 bytes against a cap of 262144 lose the last 37856. The exit code still arrives, so the
  // cap did not disturb the hook.
  Outcome big = RunOne(Hook("PreToolUse", "head -c 300000 /dev/zero | tr '\\0' a; exit 1"), Pre());
  EXPECT_EQ(big.decision, "warn");
  EXPECT_TRUE(big.truncated);
  EXPECT_EQ(big.stdout_text.size(), kOutputCap);
  EXPECT_NE(FormatOutcome(big).find("— warn (output truncated): "), std::string::npos);
}

TEST_F(RunTest, ShellsAndPrograms) {
  // Only bash sets this variable, so non-empty output shows which shell ran.
  ResolvedHook h = Hook("PreToolUse", "echo $BASH_VERSION");
  // Shell names are accepted with outer spaces and in any case.
  h.shell = " Bash ";
  Outcome o = RunOne(h, Pre());
  EXPECT_EQ(o.decision, "pass");
  EXPECT_FALSE(o.stdout_text.empty());
  h.shell = "zsh";
  o = RunOne(h, Pre());
  EXPECT_EQ(o.decision, "error");
  // The name is refused before any process starts; the message travels through spawn_err and
  // stderrFor into stderr_text.
  EXPECT_EQ(o.stderr_text, "unsupported hook shell \"zsh\"");
  h.shell = "sh";
  EXPECT_EQ(RunOne(h, Pre()).stderr_text, "unsupported hook shell \"sh\"");
  h.shell = "cmd";
  EXPECT_EQ(RunOne(h, Pre()).stderr_text, "hook shell \"cmd\" is only available on Windows");
  // The message depends on the machine, so it is checked only where no PowerShell is found.
  if (sandbox::ResolveShell("pwsh", "", nullptr).kind != sandbox::ShellKind::kPowerShell) {
    h.shell = "pwsh";
    EXPECT_EQ(RunOne(h, Pre()).stderr_text, "hook requires pwsh, but no usable PowerShell was found");
  }

  ResolvedHook exec = Hook("PreToolUse", "printf");
  exec.execution_mode = "exec";
  // No shell is involved in exec mode: the space does not split the argument and $HOME is not
  // expanded.
  exec.argv = std::vector<std::string>{"%s-%s", "a b", "$HOME"};
  o = RunOne(exec, Pre());
  EXPECT_EQ(o.stdout_text, "a b-$HOME");
  exec.command = "no-such-program-here";
  o = RunOne(exec, Pre());
  // Unlike a missing command in shell mode, which gives 127 and a warning, a missing program here
  // fails to start.
  EXPECT_EQ(o.decision, "error");
  EXPECT_EQ(o.exit_code, -1);
  // The execution mode, unlike the shell name, is matched with its case.
  exec.execution_mode = "Exec";
  EXPECT_EQ(RunOne(exec, Pre()).stderr_text, "unsupported hook execution mode \"Exec\"");
}

// The hook runs in a directory holding an executable called sh, with search paths that could lead
// to it. The marker file would show that it was started.
TEST_F(RunTest, ARepositoryFileNamedShNeverRuns) {
  const std::string ws = tmp_.path();
  WriteFile(JoinPath(ws, "sh"), "#!/bin/sh\ntouch " + JoinPath(ws, "pwned") + "\n", 0755);
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  // An empty entry in PATH means the current directory, just as "." does, and "bin" is a relative
  // entry. PATH belongs to the whole process, so the old value is put back after the loop.
  for (std::string path : {".:" + saved, ":" + saved, "bin:" + saved}) {
    ::setenv("PATH", path.c_str(), 1);
    ResolvedHook h = Hook("PreToolUse", "echo ok");
    h.env["PATH"] = ".";  // nor does the hook's own PATH choose the shell
    Outcome o = RunOne(h, Pre());
    EXPECT_EQ(o.decision, "pass") << path;
    EXPECT_EQ(o.stdout_text, "ok");
  }
  ::setenv("PATH", saved.c_str(), 1);
  struct stat st;
  EXPECT_NE(::stat(JoinPath(ws, "pwned").c_str(), &st), 0);
}

TEST_F(RunTest, ClaudeFormPayloadAndDeny) {
  const std::string cwd = tmp_.path();
  // The hook exits 0, so the block can come only from its JSON. The upper-case DENY and the
  // missing hookEventName are both accepted.
  ResolvedHook h = Hook("PreToolUse",
                        "cat > in.json; echo '{\"hookSpecificOutput\":{\"permissionDecision\":\"DENY\","
                        "\"permissionDecisionReason\":\"nope\"}}'");
  h.payload_format = "claude";
  // The matcher uses the Claude name while the payload carries the native read_file.
  h.match = "Read";
  Payload p = Pre("read_file", R"({"path":"src/a.go"})");
  p.session_id = "s1";
  Outcome o = RunOne(h, p);
  EXPECT_EQ(o.decision, "block");
  EXPECT_EQ(o.stdout_text, "nope");
  // The native "path" arrives as an absolute "file_path", and keys without a value are still
  // present.
  EXPECT_EQ(ReadFile(JoinPath(cwd, "in.json")),
            R"({"cwd":")" + cwd +
                R"(","error":"","hook_event_name":"PreToolUse","is_interrupt":false,"last_assistant_message":"",)"
                R"("message":"","notification_type":"","prompt":"","reason":"","session_id":"s1","source":"",)"
                R"("tool_input":{"file_path":")" +
                cwd + R"(/src/a.go"},"tool_name":"Read","tool_response":"","trigger":""})" + "\n");

  h.payload_format = "";
  h.match = "";
  // In the native format the same JSON is plain output, so exit 0 is a pass.
  EXPECT_EQ(RunOne(h, p).decision, "pass");
}

TEST_F(RunTest, PayloadForms) {
  Payload p = Pre("bash", "not json <&>");
  EXPECT_EQ(marshalPayload("", p), R"({"event":"PreToolUse","cwd":")" + p.cwd +
                                       R"(","toolName":"bash","toolArgs":"not json \u003c\u0026\u003e"})" + "\n");
  p.tool_args = R"({ "b": "<x>", "a": 1 })";
  // Valid JSON loses its spaces but keeps its key order, since the native form does not go through
  // the member map.
  EXPECT_NE(marshalPayload("", p).find(R"("toolArgs":{"b":"\u003cx\u003e","a":1})"), std::string::npos);

  Payload stop;
  stop.event = "Stop";
  stop.cwd = "/w";
  std::string c = marshalPayload("claude", stop);
  EXPECT_NE(c.find(R"("tool_input":null,"tool_name":"","tool_response":"")"), std::string::npos) << c;
  EXPECT_NE(c.find(R"("is_interrupt":false)"), std::string::npos);

  // wait turns into block, and as no timeout_ms is given the time-out is the default 30000.
  EXPECT_EQ(claudeFacingToolInput("job_output", R"({"job_id":"j1","wait":true})", "/w"),
            R"({"block":true,"task_id":"j1","timeout":30000})");
  // bash has no conversion, so even a relative path stays as it is.
  EXPECT_EQ(claudeFacingToolInput("bash", R"({"path":"rel"})", "/w"), R"({"path":"rel"})");
  // The path is first renamed and then joined with the cwd; new_source is copied from content,
  // which stays.
  EXPECT_EQ(claudeFacingToolInput("notebook_edit", R"({"path":"n.ipynb","content":"x"})", "/w"),
            R"({"content":"x","new_source":"x","notebook_path":"/w/n.ipynb"})");
  // The texts are trimmed and the empty task is dropped, giving "a\n\nb" while tasks keeps its
  // original form. The description is added because the join has just created a prompt.
  EXPECT_EQ(
      claudeFacingToolInput("parallel_tasks", R"({"tasks":[{"task":" a "},{"prompt":"b"},{"task":""}]})", ""),
      R"({"description":"Run parallel subagent tasks","prompt":"a\n\nb","tasks":[{"task":" a "},{"prompt":"b"},{"task":""}]})");
  // Both defaults are filled in, and the rewritten objects have their keys sorted.
  EXPECT_EQ(claudeFacingToolInput("ask", R"({"questions":[{"q":"x","options":[{"label":"a"}]}]})", ""),
            R"({"questions":[{"multiSelect":false,"options":[{"description":"","label":"a"}],"q":"x"}]})");

  Payload post = Pre();
  post.event = "PostToolUse";
  post.tool_result = "out";
  post.error = "bad";
  EXPECT_NE(
      marshalPayload("claude", post).find(R"("tool_response":{"stdout":"out","stderr":"bad","interrupted":false})"),
      std::string::npos);
}

TEST(ParseOutputTest, Table) {
  ParsedOutput p = ParseOutput("UserPromptSubmit", R"({"decision":"BLOCK","reason":" no "})");
  EXPECT_TRUE(p.deny);
  EXPECT_EQ(p.reason, "no");
  p = ParseOutput("PermissionRequest", R"({"hookSpecificOutput":{"decision":{"behavior":"Allow"}}})");
  EXPECT_TRUE(p.allow);
  // The event name does not match, so the context is dropped and only a warning remains.
  p = ParseOutput("PreToolUse", R"({"hookSpecificOutput":{"hookEventName":"Stop","additionalContext":"c"}})");
  EXPECT_EQ(p.additional_context, "");
  EXPECT_EQ(p.warnings,
            std::vector<std::string>{"hook output event \"Stop\" does not match current event \"PreToolUse\""});
  EXPECT_EQ(ParseOutput("SessionStart", "use the staging database").additional_context, "use the staging database");
  // Plain text becomes context for SessionStart but not here.
  EXPECT_EQ(ParseOutput("UserPromptSubmit", "plain").additional_context, "");
  p = ParseOutput("PreToolUse", "{broken");
  ASSERT_EQ(p.warnings.size(), 1u);
  // rfind with position 0 tests for a prefix; the parser's own wording after it is left open.
  EXPECT_EQ(p.warnings[0].rfind("hook PreToolUse returned invalid JSON stdout: ", 0), 0u);
}

TEST_F(RunTest, HygieneOverManyRuns) {
  // A payload of 1 MiB the hook never reads, output read slowly, a
  // grandchild that holds the pipes, death by signal.
  Payload big = Pre("bash", "{\"command\":\"" + std::string(1 << 20, 'x') + "\"}");
  // The hook leaves without reading its input, and the payload that could not be delivered must
  // not spoil the pass.
  EXPECT_EQ(RunOne(Hook("PreToolUse", "exit 0"), big).decision, "pass");
  Outcome slow =
      RunOne(Hook("PreToolUse", "for i in 1 2 3 4; do head -c 262144 /dev/zero | tr '\\0' a; sleep 0.05; done"), Pre());
  // The loop writes four times the cap. The excess is read and discarded, so the hook finishes
  // normally and a quarter of its output is kept.
  EXPECT_EQ(slow.decision, "pass");
  EXPECT_TRUE(slow.truncated);
  EXPECT_EQ(slow.stdout_text.size(), kOutputCap);
  Outcome held = RunOne(Hook("PreToolUse", "sleep 2 & exit 3"), Pre());
  EXPECT_EQ(held.decision, "warn");
  Outcome killed = RunOne(Hook("PreToolUse", "kill -TERM $$"), Pre());
  EXPECT_EQ(killed.exit_code, -1);
  EXPECT_EQ(killed.decision, "warn");

  // Taken after the runs above, so descriptors that stay open after first use are part of the
  // baseline.
  const int fds = CountOpenFds();
  // Odd rounds read the payload and pass, even ones exit 2 without reading it, so both ways of
  // ending are checked for leaks.
  for (int i = 0; i < 200; ++i) {
    Outcome o = RunOne(Hook("PreToolUse", i % 2 ? "cat >/dev/null; echo x" : "exit 2"), Pre());
    ASSERT_EQ(o.decision, i % 2 ? "pass" : "block");
  }
  EXPECT_EQ(CountOpenFds(), fds);
  EXPECT_FALSE(HasZombieChild());

  // 8 threads x 50 hooks at once: every one ends well inside its own work
  // plus the output wait.
  std::atomic<int> slow_ones{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop goes on changing it; the counters are shared by reference and
    // read only after the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // With i below 50, t * 100 + i is different for each run, so output mixed up between hooks
        // shows as a wrong echo.
        Payload p = Pre("bash", "{\"i\":" + std::to_string(t * 100 + i) + "}");
        auto start = std::chrono::steady_clock::now();
        RunResult r = hook::Run(Background(), {Hook("PreToolUse", "cat")}, nullptr, p);
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) ++slow_ones;
        // cat returns the payload, and the decoder trims its final newline, so the expected text
        // is trimmed too.
        if (r.outcomes.size() != 1 || r.outcomes[0].stdout_text != TrimSpace(marshalPayload("", p))) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(slow_ones.load(), 0);
  EXPECT_EQ(CountOpenFds(), fds);
  EXPECT_FALSE(HasZombieChild());
}

TEST_F(RunTest, CancellationIsAnError) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(milliseconds(200));
    c();
  });
  // The default limit of 5 seconds is far off when the cancellation comes after 200 ms, so the
  // time-out cannot be what ends the hook.
  RunResult r = hook::Run(ctx, {Hook("PreToolUse", "sleep 20")}, nullptr, Pre());
  t.join();
  ASSERT_EQ(r.outcomes.size(), 1u);
  EXPECT_EQ(r.outcomes[0].decision, "error");
  // A time-out on this event would block; the caller's own cancellation does not.
  EXPECT_FALSE(r.blocked);
  EXPECT_EQ(r.outcomes[0].stderr_text, kErrCanceled.Message());
}

TEST(CommandFormsTest, PowerShellAndWindowsRules) {
  HookProcess p = powerShellCommand("/opt/pwsh", "Write-Output 'é'");
  ASSERT_EQ(p.args.size(), 5u);
  EXPECT_EQ(p.args[3], "-EncodedCommand");
  Result<std::string> raw = Base64Decode(p.args[4]);
  ASSERT_TRUE(raw.ok());
  std::string back;
  // The encoded script is UTF-16 with the low byte first, so each pair of bytes gives one unit.
  // That is enough here because é fits in a single unit.
  for (size_t i = 0; i + 1 < raw->size(); i += 2) {
    unsigned u = static_cast<unsigned char>((*raw)[i]) | (static_cast<unsigned char>((*raw)[i + 1]) << 8);
    AppendRune(back, static_cast<char32_t>(u));
  }
  EXPECT_EQ(back, powerShellHookScript("Write-Output 'é'"));
  EXPECT_EQ(powerShellHookScript("").size(), 200u);

  // Only bash, in any case, takes over the path, which is also trimmed.
  EXPECT_EQ(RuntimeOptionsForShell("zsh", "/bin/zsh").bash_path, "");
  EXPECT_EQ(RuntimeOptionsForShell("BASH", " /bin/bash ").bash_path, "/bin/bash");
  // The last two bytes begin a three-byte character. Marked as truncated, the decoder drops them
  // instead of returning a broken character.
  EXPECT_EQ(decodeHookOutput(" h\xC3\xA9llo\xE2\x82", true), "héllo");
  EXPECT_EQ(decodeHookOutput("  ok \n", false), "ok");

  // Text with shell operators is not a simple command and yields no fields; quotes, plain or
  // escaped, keep "a b" together.
  EXPECT_FALSE(parseSimpleHookCommandFields("a | b"));
  EXPECT_FALSE(parseSimpleHookCommandFields("a; b"));
  EXPECT_EQ(*parseSimpleHookCommandFields("'a b'"), std::vector<std::string>{"a b"});
  EXPECT_EQ(*parseSimpleHookCommandFields(R"(\"a b\")"), std::vector<std::string>{"a b"});
  EXPECT_TRUE(hasCommandStringFlag({"-c", "x"}));
  // The flag counts only when a command string follows it. It is also found inside a cluster such
  // as -lc, while a bare "c" is just an argument.
  EXPECT_FALSE(hasCommandStringFlag({"-c"}));
  EXPECT_TRUE(hasCommandStringFlag({"--rcfile", "f", "-lc", "x"}));
  EXPECT_FALSE(hasCommandStringFlag({"-o", "c", "x"}));
  EXPECT_TRUE(isBarePOSIXShellWord(" Bash.exe "));
  EXPECT_FALSE(isBarePOSIXShellWord("/bin/sh"));

  tw::testing::TempDir tmp;
  // The apostrophe in the name puts the quoting to the test: inside single quotes it must be
  // written as '\''.
  std::string script = JoinPath(tmp.path(), "it's.sh");
  WriteFile(script, "#!/usr/bin/env bash\necho\n");
  std::string batch = JoinPath(tmp.path(), "x.cmd");
  // It has the same first line as the script, but the .cmd ending keeps it from being taken for
  // one.
  WriteFile(batch, "#!/usr/bin/env bash\n");
  EXPECT_TRUE(isPOSIXShellScriptFile(script));
  EXPECT_FALSE(isPOSIXShellScriptFile(batch));
  WindowsSpawnInput in{script, std::nullopt, "", "", ""};
  // Only on "windows" is the script handed to bash by its quoted path; "linux" returns the command
  // unchanged.
  WindowsSpawnInput win = normalizeWindowsHookSpawnInputForPlatform(in, "windows");
  EXPECT_EQ(win.shell, "bash");
  EXPECT_EQ(win.command, singleQuoteShellPath(script));
  EXPECT_NE(win.command.find("'\\''"), std::string::npos);
  EXPECT_EQ(normalizeWindowsHookSpawnInputForPlatform(in, "linux").command, script);
  EXPECT_EQ(normalizeWindowsHookSpawnInputForPlatform({batch, std::nullopt, "", "", ""}, "windows").command, batch);

  HookConfig hc;
  hc.command = "sh";
  hc.execution_mode = "exec";
  hc.argv = std::vector<std::string>{"-c", "true"};
  int asked = 0;
  BashResolver resolver = [&](std::string_view) {
    ++asked;
    return Error::New("no bash");
  };
  EXPECT_TRUE(checkRuntimeForPlatform({}, "windows", resolver, hc));
  EXPECT_FALSE(checkRuntimeForPlatform({}, "linux", resolver, hc));
  // The resolver was asked for the Windows check alone; on Linux the same hook passes without
  // looking for bash.
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace tw::hook
