/*
 * Starts real child processes through newStdioTransport, mostly /bin/sh scripts, and checks what a
 * stdio plugin server is given and what it leaves behind: environment, resolved command, stderr
 * tail, confinement and end. The scripts report on stdout, which the tests read line by line from
 * the transport's connection. The login shell lookup, the code-graph slots, the remembered secrets
 * and the command wrapper are shared by the whole process. The fixture resets the lookup around a
 * test; a slot, secret or wrapper left in place would carry over into later tests.
 */
#include "plugin/stdio.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/context.h"
#include "base/strings.h"
#include "mcpwire/conn.h"
#include "plugin/overrides.h"
#include "sandbox/wrap.h"
#include "secrets/mask.h"
#include "secrets/redact.h"
#include "testing/child_process.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"

namespace tw::plugin {
namespace {

// Every test starts without a login shell to ask (a fixed PATH source).
class StdioEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    setStdioShellPATHLookupForTesting([](const Context&) { return std::string(); });
  }
  void TearDown() override { setStdioShellPATHLookupForTesting(nullptr); }

  // Scripts that end in "exec cat" turn the shell into cat, which ends at end of input, so such a
  // server stays up until its transport closes.
  static Spec shell(std::string script) {
    Spec s;
    s.Name = "t";
    s.Command = "/bin/sh";
    s.Args = {"-c", std::move(script)};
    return s;
  }
  // The lines the child prints, until it ends its output.
  static std::vector<std::string> lines(stdioTransport& t) {
    std::vector<std::string> out;
    for (;;) {
      // A failed read counts as the end of output, so the caller gets the lines so far and no
      // error; a child that keeps its output open blocks this loop.
      Result<std::string> l = t.conn()->Read();
      if (!l.ok()) return out;
      out.push_back(*l);
    }
  }
  // Signal 0 sends nothing and just checks that the pid exists. A zombie still exists, so false
  // for a child of this process means that it was reaped too.
  static bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }
  // Whether pid ends (or is left a zombie for its new parent to reap) within
  // a bound far above the kill's own time.
  static bool ends(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
      if (tw::testing::ProcessGone(pid)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

// The blank command comes first: if it took a slot, the loop below could not start kCodeGraphCap
// servers. The name has spaces and capitals, and the message quotes it unchanged.
TEST_F(StdioEndpoint, RefusesABlankCommandWithoutTakingACodeGraphSlot) {
  Spec s;
  s.Name = " CodeGraph ";
  s.Command = "  ";
  Result<std::shared_ptr<stdioTransport>> r = newStdioTransport(Background(), s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "stdio plugin \" CodeGraph \": command is required");

  // A running code-graph server holds its slot until it is closed.
  std::vector<std::shared_ptr<stdioTransport>> running;
  for (int i = 0; i < kCodeGraphCap; ++i) {
    Spec cg = shell("exec cat");
    cg.Name = "codegraph";
    Result<std::shared_ptr<stdioTransport>> t = newStdioTransport(Background(), cg);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    running.push_back(*t);
  }
  Spec fifth = shell("exec cat");
  fifth.Name = "codegraph";
  Result<std::shared_ptr<stdioTransport>> over = newStdioTransport(Background(), fifth);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(HasPrefix(over.error().Message(), "codegraph: 4 instances already running (cap 4)"));
  running[0]->close();
  Result<std::shared_ptr<stdioTransport>> again = newStdioTransport(Background(), fifth);
  EXPECT_TRUE(again.ok());
  // A failed start after the slot gives it back too.
  Spec missing = fifth;
  missing.Command = "no-such-mcp-server-anywhere";
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(newStdioTransport(Background(), missing).ok());
  // Three transports in running were not closed by hand, so dropping their last references has to
  // free their slots, or the loop below could not take the full number.
  running.clear();
  (*again)->close();
  std::vector<std::function<void()>> slots;
  for (int i = 0; i < kCodeGraphCap; ++i) {
    Result<std::function<void()>> slot = acquireCodeGraphSlot();
    ASSERT_TRUE(slot.ok());
    slots.push_back(*slot);
  }
  for (auto& release : slots) release();
}

TEST_F(StdioEndpoint, PrivateEnvironmentAndEnrichedPATH) {
  setStdioShellPATHLookupForTesting([](const Context&) { return std::string(" /opt/login/bin:/usr/bin "); });
  testing::TempDir dir;
  secrets::RegisterCredentialEnvKeys({"TW_STDIO_TEST_CREDENTIAL"});
  testing::ScopedEnv credential("TW_STDIO_TEST_CREDENTIAL", "hidden-value");
  // printf repeats its format for each argument, giving one line for each of the eight values.
  // "${VAR:-none}" prints none when the variable is unset or empty.
  Spec s = shell(R"sh(printf '%s\n' "$TMPDIR" "$TMP" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$npm_config_cache" )sh"
                 R"sh("$PATH" "${TW_STDIO_TEST_CREDENTIAL:-none}" "$(pwd)")sh");
  s.StateDir = dir.Join("state-dir");
  // Both entries are there to be changed: TMPDIR loses to the state directory's tmp, and PATH is
  // merged behind the login shell's entries. "/opt/login/bin:/usr/bin" and "/usr/bin::/bin" become
  // "/opt/login/bin:/usr/bin:/bin", with the repeated /usr/bin and the empty entry dropped.
  s.Env = {{"TMPDIR", "/elsewhere"}, {"PATH", "/usr/bin::/bin"}};
  s.Dir = dir.path();
  Result<std::shared_ptr<stdioTransport>> t = newStdioTransport(Background(), s);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  const std::string d = s.StateDir;
  EXPECT_EQ(lines(**t), (std::vector<std::string>{d + "/tmp", d + "/tmp", d + "/cache", d + "/state", d + "/cache/npm",
                                                  "/opt/login/bin:/usr/bin:/bin", "none", dir.path()}));
  (*t)->close();
  // The empty suffix checks the state directory itself. Mode 0700 keeps other users out of the
  // server's caches and temporary files.
  for (const char* sub : {"", "/cache", "/state", "/tmp"}) {
    struct stat st;
    ASSERT_EQ(::stat((d + sub).c_str(), &st), 0) << sub;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }

  // Without a state directory nothing is added and the write roots stay.
  Spec plain;
  plain.Sandbox.write_roots = {"/w"};
  Result<privateState> p = prepareMCPPrivateStateForOS({"A=1"}, "linux", plain);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->env, std::vector<std::string>{"A=1"});
  EXPECT_EQ(p->sandbox.write_roots, std::vector<std::string>{"/w"});
  plain.StateDir = d;
  p = prepareMCPPrivateStateForOS({"A=1"}, "linux", plain);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->sandbox.write_roots, (std::vector<std::string>{"/w", d}));
}

TEST_F(StdioEndpoint, ResolvesCommands) {
  testing::TempDir dir;
  dir.WriteFile("bin/tool", "#!/bin/sh\n", 0755);
  std::vector<std::string> env = {"PATH=" + dir.Join("bin") + ":relative:"};
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  struct caseT {
    std::string command, dir, root;
    bool approval;
    std::string want;
  };
  // A bare name is searched on PATH, an absolute path is taken as it is, and a relative path with
  // a slash is joined to Dir, to the workspace root when launch approval is required, or else to
  // the current directory. The test creates just bin/tool, so the other results come from path
  // handling alone. The last case also folds "bin/.." away.
  const caseT cases[] = {
      {"tool", "", "", false, dir.Join("bin/tool")},
      {"/abs/server", "", "", false, "/abs/server"},
      {"bin/server", "/w", "", false, "/w/bin/server"},
      {"bin/server", "", "/r", true, "/r/bin/server"},
      {"bin/../server", "", "/r", false, std::string(cwd) + "/server"},
  };
  for (const caseT& c : cases) {
    Spec s;
    s.Name = "t";
    s.Command = c.command;
    s.Dir = c.dir;
    s.WorkspaceRoot = c.root;
    s.RequireLaunchApproval = c.approval;
    Result<resolvedExecutable> r = resolveStdioExecutable(Background(), env, s);
    ASSERT_TRUE(r.ok()) << c.command << ": " << r.error().Message();
    EXPECT_EQ(r->path, c.want) << c.command;
  }
  Spec missing;
  missing.Name = "docs";
  missing.Command = "no-such-tool";
  Result<resolvedExecutable> r = resolveStdioExecutable(Background(), env, missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "stdio plugin \"docs\": command \"no-such-tool\" not found on PATH; GUI launches and non-interactive "
            "sessions may not inherit your shell PATH. Use an absolute command path or set PATH in the MCP server "
            "env. PATH=\"" +
                dir.Join("bin") + ":relative:\"");
}

TEST_F(StdioEndpoint, StderrTailIsMaskedAndBounded) {
  secrets::RememberValues({{"stdio-test", "tail-secret-0123456789"}});
  // 20,000 bytes: a 2-byte character straddling the cut, then the secret.
  Spec s = shell(
      "head -c 3615 /dev/zero | tr '\\0' a >&2; printf '\\303\\251' >&2; head -c 16359 /dev/zero | tr '\\0' b >&2;"
      " printf ' tail-secret-0123456789 end' >&2");
  Result<std::shared_ptr<stdioTransport>> t = newStdioTransport(Background(), s);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  (*t)->wait();
  const std::string tail = (*t)->startupStderr();
  // Masked on the way in (credential redaction then also hides the label).
  EXPECT_TRUE(HasSuffix(tail, "b [secret:[redacted] end")) << tail.substr(tail.size() - 60);
  EXPECT_EQ(tail.find("tail-secret"), std::string::npos);
  EXPECT_TRUE(HasPrefix(tail, "bbb")) << tail.substr(0, 10);  // the cut character is dropped
  EXPECT_LE(tail.size(), static_cast<size_t>(kStdioStderrTail));
  (*t)->close();
  secrets::ForgetValues({{"stdio-test", "tail-secret-0123456789"}});

  // Six bytes go into a buffer of four: the last four stay and cut() reports that earlier bytes
  // were lost.
  tailBuffer b(4);
  b.Write("abcdef");
  EXPECT_TRUE(b.cut());
  EXPECT_EQ(b.String(), "cdef");
}

// The shell and, by inheritance, its sleep ignore TERM and HUP, so neither the end of input nor a
// polite signal ends them. What remains is a kill that cannot be ignored, sent to the whole group.
TEST_F(StdioEndpoint, CloseEndsAChildThatIgnoresEndOfInputAndItsGroup) {
  // The server ignores the end of its input; a grandchild holds its output.
  Spec s = shell("trap '' TERM HUP; sleep 1000 & echo $!; while :; do sleep 1; done");
  Result<std::shared_ptr<stdioTransport>> t = newStdioTransport(Background(), s);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  Result<std::string> grandchild = (*t)->conn()->Read();
  ASSERT_TRUE(grandchild.ok());
  const pid_t child = (*t)->pid();
  const pid_t sleeper = std::stoi(*grandchild);
  ASSERT_TRUE(alive(sleeper));
  const auto start = std::chrono::steady_clock::now();
  (*t)->close();
  const auto took = std::chrono::steady_clock::now() - start;
  // 750 ms of grace, then the group kill; generous for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(3));
  // The child has to be reaped by close() itself. The sleep is not this process's child, so its
  // end is polled for and a zombie counts as gone.
  EXPECT_FALSE(alive(child));
  EXPECT_TRUE(ends(sleeper));

  // A child that ends with its input is reaped without the kill.
  Result<std::shared_ptr<stdioTransport>> cat = newStdioTransport(Background(), shell("exec cat"));
  ASSERT_TRUE(cat.ok());
  const pid_t cat_pid = (*cat)->pid();
  (*cat)->close();
  EXPECT_TRUE(ends(cat_pid));
}

TEST_F(StdioEndpoint, ConfinementNeverRunsUnconfinedUnderEnforce) {
  // Stands for a wrapper that cannot confine: it returns the command unchanged and says so with
  // false.
  const commandArgsFunc refuse = [](const std::vector<std::string>& argv, const sandbox::Confinement&) {
    return sandbox::WrappedArgs{argv, false, nullptr};
  };
  sandbox::Confinement enforce;
  enforce.mode = "enforce";
  Result<sandbox::WrappedArgs> r = wrapConfinedCommand("docs", {"/bin/true"}, refuse, enforce);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "stdio plugin \"docs\": confined process requires an available sandbox backend");
  sandbox::Confinement off;
  off.mode = "off";
  r = wrapConfinedCommand("docs", {"/bin/true"}, refuse, off);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->args, std::vector<std::string>{"/bin/true"});

  Spec s = shell("echo confined; exec cat");
  s.ProcessMode = "confined";
  s.Sandbox.mode = "enforce";
  testing::TempDir dir;
  s.StateDir = dir.Join("state");
  // The refusing wrapper is removed before the assertion, which returns from the test on failure
  // and would leave it in place for later tests.
  setStdioCommandArgsForTesting(refuse);
  Result<std::shared_ptr<stdioTransport>> t = newStdioTransport(Background(), s);
  setStdioCommandArgsForTesting(nullptr);
  ASSERT_FALSE(t.ok());
  if (!sandbox::Available()) GTEST_SKIP() << "bubblewrap cannot confine here";
  t = newStdioTransport(Background(), s);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  Result<std::string> line = (*t)->conn()->Read();
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "confined");
  (*t)->close();
}

TEST_F(StdioEndpoint, TheLoginShellIsAskedOnce) {
  std::atomic<int> calls{0};
  Notification release;
  setStdioShellPATHLookupForTesting([&](const Context&) {
    ++calls;
    // The lookup is held open until one caller is inside it, so the others either join that lookup
    // or find its stored answer. A second lookup would raise calls to 2.
    release.Wait();
    return std::string("/opt/x/bin");
  });
  std::vector<std::thread> callers;
  std::vector<std::string> got(6);
  for (int i = 0; i < 6; ++i) callers.emplace_back([&, i] { got[i] = cachedShellPATH(Background()); });
  while (calls.load() == 0) std::this_thread::yield();
  release.Notify();
  for (auto& c : callers) c.join();
  EXPECT_EQ(calls.load(), 1);
  for (const std::string& g : got) EXPECT_EQ(g, "/opt/x/bin");

  // A lookup cut short by its caller's context is asked again.
  int asked = 0;
  // Installing a lookup has to drop the answer stored above, or this one would not be asked at
  // all.
  setStdioShellPATHLookupForTesting([&](const Context&) {
    ++asked;
    return std::string();
  });
  auto [done, cancel] = WithCancel(Background());
  cancel();
  EXPECT_EQ(cachedShellPATH(done), "");
  EXPECT_EQ(cachedShellPATH(Background()), "");
  EXPECT_EQ(cachedShellPATH(Background()), "");
  // Two lookups serve three calls: the cancelled caller's answer is not kept, while the next one
  // is, even though it is empty, and it answers the third call.
  EXPECT_EQ(asked, 2);
}

// Calls the real lookup directly, past the fixture's stub. The fake shell prints text around the
// marker line, as login scripts may do, and just the trimmed rest of that line may come back.
TEST_F(StdioEndpoint, ReadsTheMarkerLineOfTheLoginShell) {
  testing::TempDir dir;
  dir.WriteFile("fake-shell", "#!/bin/sh\nprintf 'motd\\n\\n__TARNWICK_PATH__= /opt/homebrew/bin:/usr/bin \\nbye\\n'\n",
                0755);
  testing::ScopedEnv shell_env("SHELL", dir.Join("fake-shell"));
  EXPECT_EQ(defaultStdioShellPATH(Background()), "/opt/homebrew/bin:/usr/bin");
}

}  // namespace
}  // namespace tw::plugin
